#include "modbusdriver.h"

#include "crc16utils.h"
#include "crossthread.h"
#include "debugout.h"
#include "hsexception.h"
#include "hsstrings.h"
#include "modbuscodes.h"
#include "plcblock.h"
#include "plcstring.h"
#include "plctagnumber.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <limits>
#include <utility>

namespace {

constexpr int32_t kBitBlockSize = 2000;     // coils or inputs one read may ask for
constexpr int32_t kRegisterBlockSize = 125; // registers one read may ask for
// Frames of other exchanges skipped while waiting for an answer, at most.
constexpr int kMaxForeignFrames = 8;
// A line out of step is given up after this much input or time without a pause.
constexpr uint32_t kDiscardBytes = 512;
constexpr uint32_t kDiscardMs = 1000;
constexpr int64_t kTableSize = 65536; // addresses of every Modbus table

// Count addresses from First lie in a Modbus table: a request for them can be framed
// without cutting an address down to 16 bits (70000 would become 4464).
bool FitsTable(int64_t First, int64_t Count) {
    return First >= 0 && Count >= 0 && First + Count <= kTableSize;
}

// The addresses a request touches lie in a Modbus table. A write of several units
// starts at Address + Offset; a single coil or register is written at Address.
bool RequestFitsTable(const TTagRec& TagRec, bool Write) {
    if (!Write)
        return FitsTable(TagRec.Address, TagRec.Size);
    if (TagRec.WriteFunction == mfWriteSingleCoil || TagRec.WriteFunction == mfWriteSingleRegister)
        return FitsTable(TagRec.Address, 1);
    return FitsTable(int64_t(TagRec.Address) + TagRec.Offset, TagRec.Size);
}

uint8_t ByteAt(const BYTES& Buf, size_t Index) {
    return Index < Buf.size() ? Buf[Index] : 0;
}

uint32_t WordAt(const BYTES& Buf, size_t Index) {
    return static_cast<uint32_t>(ByteAt(Buf, Index)) * 256 + ByteAt(Buf, Index + 1);
}

void PutWord(BYTES& Buf, uint32_t Value) {
    Buf.push_back(static_cast<uint8_t>((Value >> 8) & 0xFF));
    Buf.push_back(static_cast<uint8_t>(Value & 0xFF));
}

// A register value: the low 16 bits of the value truncated towards zero.
uint32_t RegisterValue(double Value) {
    if (!std::isfinite(Value))
        throw Exception(SModbusValueNotANumber);
    double low = std::fmod(std::trunc(Value), 65536.0);
    if (low < 0)
        low += 65536.0;
    return static_cast<uint32_t>(low);
}

// A coil is on for every value that is not zero, a value that is not a number included.
bool CoilValue(double Value) {
    return Value != 0.0;
}

int32_t Saturate(int64_t Value) {
    if (Value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (Value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(Value);
}

// ⌈Size/8⌉, the data bytes of Size packed bits (no bytes for a size below 1).
int64_t PackedBytes(int64_t Size) {
    return Size > 0 ? (Size + 7) / 8 : 0;
}

// Outcome of the transport: the write half first, then the read half.
TProtocolIOResult TransportResult(const TIOPacket& Pkg) {
    auto map = [](TIOResult r) {
        switch (r) {
        case iorOK:
            return ioOk;
        case iorTimeOut:
            return ioTimeOut;
        case iorPortError:
            return ioCommError;
        case iorNotReady:
        case iorNone:
        default:
            return ioDriverError;
        }
    };
    TProtocolIOResult result = map(Pkg.WriteIOResult);
    if (result == ioOk)
        result = map(Pkg.ReadIOResult);
    return result;
}

// Outcome of a broadcast, which awaits no answer.
TProtocolIOResult BroadcastResult(TIOResult r) {
    switch (r) {
    case iorOK:
        return ioOk;
    case iorTimeOut:
        return ioTimeOut;
    case iorNone:
        return ioNone;
    case iorNotReady:
    case iorPortError:
    default:
        return ioDriverError;
    }
}

// Values = Qty packed bits starting at byte First of Buf, least significant bit first;
// bits whose byte lies at or beyond End stay 0. Values keeps its storage.
void UnpackBits(const BYTES& Buf, size_t First, size_t End, uint32_t Qty, TArrayOfDouble& Values) {
    Values.assign(Qty, 0.0);
    const size_t available = End > First ? (End - First) * 8 : 0;
    const size_t n = std::min<size_t>(Qty, available);
    for (size_t i = 0; i < n; i++)
        Values[i] = (Buf[First + i / 8] >> (i % 8)) & 1;
}

// The registers of an answer (high byte first) read as values, one byte pair per
// step: handed to vector::assign, each value is written once, straight into storage
// the vector already has, instead of zeros first and the values after.
class TRegisterValues {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    explicit TRegisterValues(const uint8_t* At) : FAt(At) {}
    double operator*() const { return static_cast<double>((FAt[0] << 8) | FAt[1]); }
    double operator[](difference_type N) const { return *(*this + N); }
    TRegisterValues& operator++() { return *this += 1; }
    TRegisterValues operator++(int) { return std::exchange(*this, *this + 1); }
    TRegisterValues& operator--() { return *this -= 1; }
    TRegisterValues operator--(int) { return std::exchange(*this, *this - 1); }
    TRegisterValues& operator+=(difference_type N) {
        FAt += 2 * N;
        return *this;
    }
    TRegisterValues& operator-=(difference_type N) { return *this += -N; }
    friend TRegisterValues operator+(TRegisterValues I, difference_type N) { return I += N; }
    // Needed for a random-access iterator, though nothing here calls them.
    [[maybe_unused]] friend TRegisterValues operator+(difference_type N, TRegisterValues I) {
        return I += N;
    }
    friend TRegisterValues operator-(TRegisterValues I, difference_type N) { return I -= N; }
    friend difference_type operator-(TRegisterValues A, TRegisterValues B) {
        return (A.FAt - B.FAt) / 2;
    }
    [[maybe_unused]] friend auto operator<=>(TRegisterValues A, TRegisterValues B) = default;

private:
    const uint8_t* FAt;
};

// Values = Qty registers (high byte first) starting at byte First of Buf; a register
// whose two bytes do not both lie before End stays 0. Values keeps its storage.
void UnpackRegisters(const BYTES& Buf, size_t First, size_t End, uint32_t Qty,
                     TArrayOfDouble& Values) {
    const size_t available = End > First ? (End - First) / 2 : 0;
    const size_t n = std::min<size_t>(Qty, available);
    const TRegisterValues data(Buf.data() + (n > 0 ? First : 0));
    Values.assign(data, data + static_cast<std::ptrdiff_t>(n));
    Values.resize(Qty, 0.0);
}

// The memory area of PLC (null: none) a read function (1 ... 4) uses, or null.
TPLCMemoryManager* AreaFor(TModBusPLC* PLC, int32_t Func) {
    if (PLC == nullptr)
        return nullptr;
    switch (Func) {
    case mfReadCoils:
        return PLC->Outputs.get();
    case mfReadDiscreteInputs:
        return PLC->Inputs.get();
    case mfReadHoldingRegisters:
        return PLC->Registers.get();
    case mfReadInputRegisters:
        return PLC->AnalogReg.get();
    default:
        return nullptr;
    }
}

} // namespace

TModBusTagBuilderEditorProc ModBusTagBuilderEditor = nullptr;

TModBusDriver::TModBusDriver(TComponent* AOwner) : TProtocolDriver(AOwner) {
    FProtocolReady = false;
    POutputMaxHole = 50;
    PInputMaxHole = 50;
    PRegistersMaxHole = 10;
    PReadSomethingAlways = true;
    PInternalDelayBetweenCmds = 5;
}

TModBusDriver::~TModBusDriver() {
    ShutdownDriver();
    PModbusPLC.clear();
}

namespace {

// The device tags this driver serves: numeric, block and string tags.
TPLCTag* DeviceTag(TComponent* TagObj) {
    if (auto* number = dynamic_cast<TPLCTagNumber*>(TagObj))
        return number;
    if (auto* block = dynamic_cast<TPLCBlock*>(TagObj))
        return block;
    if (auto* text = dynamic_cast<TPLCString*>(TagObj))
        return text;
    return nullptr;
}

} // namespace

bool TModBusDriver::GetTagProperts(TComponent* TagObj, int32_t& Station, int32_t& Address,
                                   int32_t& Size, int32_t& RegType, int32_t& ScanTime) {
    TPLCTag* tag = DeviceTag(TagObj);
    if (tag == nullptr)
        return false;
    Station = static_cast<int32_t>(tag->GetPLCStation());
    Address = static_cast<int32_t>(tag->GetMemAddress());
    // A string tag occupies its Size property; the others their size on the protocol.
    if (dynamic_cast<TPLCString*>(tag) != nullptr)
        Size = static_cast<int32_t>(tag->GetSize());
    else
        Size = tag->GetTagSizeOnProtocol();
    RegType = static_cast<int32_t>(tag->GetMemReadFunction());
    ScanTime = static_cast<int32_t>(tag->GetRefreshTime());
    return true;
}

TModBusPLC* TModBusDriver::FindPLC(int32_t Station) {
    for (auto& plc : PModbusPLC)
        if (plc.Station == Station)
            return &plc;
    return nullptr;
}

TModBusPLC& TModBusDriver::AddPLC(int32_t Station) {
    TModBusPLC plc;
    plc.Station = Station;
    auto make = [](int32_t blockSize, uint32_t hole) {
        auto area = std::make_unique<TPLCMemoryManager>();
        area->SetBlockSize(blockSize);
        area->SetHoleSize(static_cast<int32_t>(hole));
        return area;
    };
    plc.Inputs = make(kBitBlockSize, PInputMaxHole);
    plc.Outputs = make(kBitBlockSize, POutputMaxHole);
    plc.Registers = make(kRegisterBlockSize, PRegistersMaxHole);
    plc.AnalogReg = make(kRegisterBlockSize, PRegistersMaxHole);
    PModbusPLC.push_back(std::move(plc));
    return PModbusPLC.back();
}

TPLCMemoryManager* TModBusDriver::AreaOf(TModBusPLC& PLC, int32_t Func) {
    return AreaFor(&PLC, Func);
}

void TModBusDriver::DoAddTag(TComponent* TagObj, bool /*TagValid*/) {
    // A tag registered twice is refused before anything is reserved again.
    if (IsMyTag(TagObj))
        throw Exception(STagAlreadyLinked);
    bool valid = false;
    TDriverData reserved; // the area is the read function (1 ... 4)
    int32_t station, address, size, regType, scanTime;
    if (GetTagProperts(TagObj, station, address, size, regType, scanTime) && station >= 1 &&
        station <= 255) {
        TModBusPLC* plc = FindPLC(station);
        if (plc == nullptr)
            plc = &AddPLC(station);
        valid = regType >= 1 && regType <= 4;
        // A tag reaching past the table stays registered but invalid, as one of an
        // unknown station does: reading it would mean reading other addresses.
        if (valid && size >= 1 && !FitsTable(address, size)) {
            DebugOutput(SModbusTagOutOfRange + std::to_string(uint32_t(address)) +
                        SModbusTagRangeTo + std::to_string(int64_t(uint32_t(address)) + size - 1));
            RegisterTag(TagObj, false, {});
            return;
        }
        if (TPLCMemoryManager* area = AreaOf(*plc, regType)) {
            DeferRegrouping(area);
            area->AddAddress(address, size, 1, scanTime);
            reserved = {station, address, size, regType};
        }
    }
    RegisterTag(TagObj, valid, reserved);
}

void TModBusDriver::DoDelTag(TComponent* TagObj) {
    // The addresses go back exactly as they were reserved: a tag being destroyed may no
    // longer be recognisable as the kind of tag it was.
    const TDriverData* reserved = DriverDataOf(TagObj);
    if (reserved && reserved->Area != 0) {
        const TDriverData r = *reserved;
        if (TModBusPLC* plc = FindPLC(r.Station))
            if (TPLCMemoryManager* area = AreaOf(*plc, r.Area)) {
                DeferRegrouping(area);
                area->RemoveAddress(r.Address, r.Size, 1);
            }
    }
    TProtocolDriver::DoDelTag(TagObj);
}

void TModBusDriver::DeferRegrouping(TPLCMemoryManager* Area) {
    if (!TagBatchOpen() ||
        std::find(FBatchedAreas.begin(), FBatchedAreas.end(), Area) != FBatchedAreas.end())
        return;
    Area->BeginUpdate();
    FBatchedAreas.push_back(Area);
}

void TModBusDriver::TagBatchClosed() {
    for (TPLCMemoryManager* area : FBatchedAreas)
        area->EndUpdate();
    FBatchedAreas.clear();
}

uint8_t TModBusDriver::SizeOfTag(TComponent* ATag, bool IsWrite,
                                 TProtocolTagType& ProtocolTagType) {
    uint32_t func = 0;
    if (TPLCTag* tag = DeviceTag(ATag))
        func = IsWrite ? tag->GetMemWriteFunction() : tag->GetMemReadFunction();
    switch (func) {
    case mfReadCoils:
    case mfReadDiscreteInputs:
    case mfWriteSingleCoil:
    case mfWriteMultipleCoils:
        ProtocolTagType = ptBit;
        return 1;
    case mfReadHoldingRegisters:
    case mfReadInputRegisters:
    case mfWriteSingleRegister:
    case mfWriteMultipleRegisters:
        ProtocolTagType = ptWord;
        return 16;
    default:
        return 16;
    }
}

void TModBusDriver::ApplyHoleSize(uint32_t& Field, uint32_t V, std::initializer_list<TArea> Areas) {
    if (V == Field)
        return;
    TPauseSection section(*this);
    Field = V;
    for (auto& plc : PModbusPLC)
        for (TArea area : Areas)
            (plc.*area)->SetHoleSize(static_cast<int32_t>(V));
}

void TModBusDriver::SetOutputMaxHole(uint32_t V) {
    ApplyHoleSize(POutputMaxHole, V, {&TModBusPLC::Outputs});
}

void TModBusDriver::SetInputMaxHole(uint32_t V) {
    ApplyHoleSize(PInputMaxHole, V, {&TModBusPLC::Inputs});
}

void TModBusDriver::SetRegisterMaxHole(uint32_t V) {
    ApplyHoleSize(PRegistersMaxHole, V, {&TModBusPLC::Registers, &TModBusPLC::AnalogReg});
}

void TModBusDriver::BuildTagRec(int32_t PLC, int32_t Func, int32_t StartAddress, int32_t Size,
                                TTagRec& TR) {
    TR = TTagRec();
    TR.Station = PLC;
    TR.Address = StartAddress;
    TR.ReadFunction = Func;
    TR.Size = Size;
}

void TModBusDriver::DoScanRead(TObject* /*Sender*/, int32_t& NeedSleep) {
    if (DriverDestroying()) {
        CrossThreadSwitch();
        return;
    }
    // Whatever happens in the step: the driver is ready afterwards.
    struct TStepEnd {
        TModBusDriver& Driver;
        ~TStepEnd() {
            Driver.FMustReleaseResources = false;
            Driver.FProtocolReady = true;
        }
    } stepEnd{*this};
    if (PCommPort == nullptr || !PCommPort->ReallyActive()) {
        // Nothing can be read until the port says its link changed, which ends the
        // pause at once, as a queued write does (answered at once that the port is not
        // active).
        NeedSleep = NoLinkWaitMs();
        return;
    }
    // After a reconnection every block is planned as never read.
    ForgetOtherLinks();

    // Blocks are planned by when the scanner last read them, whatever the outcome:
    // a block whose reads fail takes its turn like the others (and, backed off, a
    // longer one) instead of staying the most overdue for ever. The most overdue
    // block that is due is read; with none due, ReadSomethingAlways reads ahead the
    // one closest to being due, but never a failing one.
    const TDateTime now = CrossNow();
    TReqPicker picker(now, PReadSomethingAlways);
    for (auto& plc : PModbusPLC) {
        for (int32_t func = mfReadCoils; func <= mfReadInputRegisters; func++) {
            for (const TRegisterRange* block : AreaOf(plc, func)->GetBlocks()) {
                TReqItem item;
                item.LastUpdate = block->GetLastAttempt();
                item.Station = plc.Station;
                item.Func = func;
                item.StartAddress = block->GetAddressStart();
                item.Size = block->GetSize();
                item.UpdateRate = static_cast<int32_t>(block->RetryInterval());
                item.Read = false;
                item.NeedUpdate = block->NeedReadAt(now);
                item.BackedOff = block->GetFailures() > 0;
                picker.Offer(item);
            }
        }
    }
    const TReqItem* pick = picker.Choice();
    if (pick == nullptr) {
        NeedSleep = 1;
        return;
    }
    TTagRec tr;
    BuildTagRec(pick->Station, pick->Func, pick->StartAddress, pick->Size, tr);
    // The blocks stay as they are during the step (regrouping needs the write lock).
    TRegisterRange* block = BlockOf(*pick);
    const uint64_t stamp = block ? block->GetResultStamp() : 0;
    FMustReleaseResources = true;
    const TProtocolIOResult result = DoRead(tr, FStepValues, false);
    // A port that is not active says nothing about the block. The read ended when its
    // result was stored.
    if (block && result != ioNullDriver)
        block->MarkAttempt(result,
                           block->GetResultStamp() != stamp ? block->GetResultTime() : CrossNow());
}

TRegisterRange* TModBusDriver::BlockOf(const TReqItem& Item) {
    TModBusPLC* plc = FindPLC(Item.Station);
    TPLCMemoryManager* area = plc ? AreaOf(*plc, Item.Func) : nullptr;
    return area ? area->BlockAt(static_cast<uint32_t>(Item.StartAddress)) : nullptr;
}

void TModBusDriver::OpenTagEditor(void* InsertHook, void* CreateProc) {
    if (ModBusTagBuilderEditor != nullptr)
        ModBusTagBuilderEditor(this, GetOwner(), InsertHook, CreateProc);
    else
        TProtocolDriver::OpenTagEditor(InsertHook, CreateProc);
}

namespace {

// A coil's value, a register's or a count after the function code and first address:
// the data unit of every table request but the multiple writes' data.
void PutRequestHead(BYTES& Out, uint8_t Function, uint32_t Address, uint32_t Word) {
    Out.push_back(Function);
    PutWord(Out, Address);
    PutWord(Out, Word);
}

// The answer of every write: its function code, address and value or count echoed.
constexpr int32_t kWriteAnswerLen = 5;

// Functions 1 to 4. The answer: function code, byte count and the packed bits or the
// registers.
int32_t EncodeReadTable(const TTagRec& R, BYTES& Out) {
    const int32_t func = R.ReadFunction;
    PutRequestHead(Out, static_cast<uint8_t>(func), static_cast<uint32_t>(R.Address),
                   static_cast<uint32_t>(R.Size));
    const int64_t size = R.Size;
    return Saturate(2 + (ReadsBits(func) ? PackedBytes(size) : 2 * size));
}

// Function 7: no data; the answer holds the status byte.
int32_t EncodeReadExceptionStatus(BYTES& Out) {
    Out.push_back(mfReadExceptionStatus);
    return 2;
}

// Function 8, sub-function 0 (return the query data) with data 0: a line check.
int32_t EncodeDiagnostics(BYTES& Out) {
    Out.insert(Out.end(), {mfDiagnostics, 0, 0, 0, 0});
    return 5;
}

int32_t EncodeWriteSingleCoil(const TTagRec& R, const TArrayOfDouble& V, BYTES& Out) {
    PutRequestHead(Out, mfWriteSingleCoil, static_cast<uint32_t>(R.Address),
                   CoilValue(V[0]) ? kModbusCoilOn : kModbusCoilOff);
    return kWriteAnswerLen;
}

int32_t EncodeWriteSingleRegister(const TTagRec& R, const TArrayOfDouble& V, BYTES& Out) {
    const uint32_t address = static_cast<uint32_t>(R.Address);
    PutRequestHead(Out, mfWriteSingleRegister, address, RegisterValue(V[0]));
    return kWriteAnswerLen;
}

// A write of several units writes at least one, and its byte count fits its byte.
void CheckWriteCount(int64_t Size, int64_t ByteCount) {
    if (Size < 1)
        throw Exception(SSizeAtLeastOne);
    if (ByteCount > 255)
        throw Exception(SModbusTooManyValues);
}

// The head of a write of several units, which starts at Address + Offset: function
// code, first address, count and byte count; the data follows.
void PutMultipleWriteHead(BYTES& Out, uint8_t Function, const TTagRec& R, int64_t Count,
                          int64_t ByteCount) {
    const uint32_t address = static_cast<uint32_t>(int64_t(R.Address) + R.Offset);
    PutRequestHead(Out, Function, address, static_cast<uint32_t>(Count));
    Out.push_back(static_cast<uint8_t>(ByteCount));
}

// Function 15: the coils given (at most Size), packed least significant bit first;
// coils beyond the values given are written off.
int32_t EncodeWriteMultipleCoils(const TTagRec& R, const TArrayOfDouble& V, BYTES& Out) {
    const int64_t size = R.Size;
    const int64_t byteCount = PackedBytes(size);
    CheckWriteCount(size, byteCount);
    const int64_t qty = std::min<int64_t>(size, static_cast<int64_t>(V.size()));
    PutMultipleWriteHead(Out, mfWriteMultipleCoils, R, qty, byteCount);
    const size_t data = Out.size();
    Out.resize(data + byteCount, 0);
    for (int64_t i = 0; i < qty; i++)
        if (CoilValue(V[i]))
            Out[data + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return kWriteAnswerLen;
}

// Function 16: Size registers, each of them given.
int32_t EncodeWriteMultipleRegisters(const TTagRec& R, const TArrayOfDouble& V, BYTES& Out) {
    const int64_t size = R.Size;
    CheckWriteCount(size, 2 * size);
    if (static_cast<int64_t>(V.size()) < size)
        throw Exception(SModbusNotEnoughValues);
    PutMultipleWriteHead(Out, mfWriteMultipleRegisters, R, size, 2 * size);
    for (int64_t i = 0; i < size; i++)
        PutWord(Out, RegisterValue(V[i]));
    return kWriteAnswerLen;
}

// The data unit of a read request; the answer's data unit length, 0 for a function
// this driver does not read with.
int32_t EncodeRead(const TTagRec& R, BYTES& Out) {
    switch (R.ReadFunction) {
    case mfReadCoils:
    case mfReadDiscreteInputs:
    case mfReadHoldingRegisters:
    case mfReadInputRegisters:
        return EncodeReadTable(R, Out);
    case mfReadExceptionStatus:
        return EncodeReadExceptionStatus(Out);
    case mfDiagnostics:
        return EncodeDiagnostics(Out);
    default:
        return 0;
    }
}

// The data unit of a write request, likewise.
int32_t EncodeWrite(const TTagRec& R, const TArrayOfDouble& V, BYTES& Out) {
    switch (R.WriteFunction) {
    case mfWriteSingleCoil:
        return EncodeWriteSingleCoil(R, V, Out);
    case mfWriteSingleRegister:
        return EncodeWriteSingleRegister(R, V, Out);
    case mfWriteMultipleCoils:
        return EncodeWriteMultipleCoils(R, V, Out);
    case mfWriteMultipleRegisters:
        return EncodeWriteMultipleRegisters(R, V, Out);
    default:
        return 0;
    }
}

} // namespace

void TModBusDriver::EncodePDU(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                              int32_t& AnswerLen, BYTES& Out) {
    AnswerLen = 0; // stays so when a write is refused
    AnswerLen = ToWrite.empty() ? EncodeRead(TagObj, Out) : EncodeWrite(TagObj, ToWrite, Out);
}

void TModBusDriver::EncodeFrame(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                                int32_t& ResultLen, BYTES& Frame) {
    const size_t station = static_cast<size_t>(PFuncByteOffset - 1);
    ResultLen = 0;
    Frame.assign(station, 0);
    Frame.push_back(static_cast<uint8_t>(TagObj.Station & 0xFF));
    int32_t answerLen = 0;
    EncodePDU(TagObj, ToWrite, answerLen, Frame);
    if (Frame.size() == station + 1) {
        Frame.clear(); // no data unit: no request
        return;
    }
    Frame.resize(Frame.size() + static_cast<size_t>(PCRCLen), 0);
    // The answer has the same header and check sequence around its data unit.
    ResultLen = Saturate(int64_t(PFuncByteOffset) + answerLen + PCRCLen);
}

BYTES TModBusDriver::EncodePkg(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                               int32_t& ResultLen) {
    BYTES frame;
    EncodeRequest(TagObj, ToWrite, ResultLen, frame);
    return frame;
}

void TModBusDriver::EncodeRequest(const TTagRec& /*TagObj*/, const TArrayOfDouble& /*ToWrite*/,
                                  int32_t& ResultLen, BYTES& Frame) {
    ResultLen = 0;
    Frame.clear();
}

TProtocolIOResult TModBusDriver::DecodePkg(const TIOPacket& /*Pkg*/, TArrayOfDouble& Values) {
    Values.clear();
    return ioDriverError;
}

int32_t TModBusDriver::RemainingBytes(const BYTES& /*Buffer*/) {
    return 0;
}

TProtocolIOResult TModBusDriver::ExceptionCodeToResult(uint8_t Code) {
    switch (Code) {
    case meIllegalFunction:
        return ioIllegalFunction;
    case meIllegalDataAddress:
        return ioIllegalRegAddress;
    case meIllegalDataValue:
        return ioIllegalValue;
    case meServerDeviceFailure:
        return ioPLCError;
    case meAcknowledge:
        return ioAcknowledge;
    case meServerDeviceBusy:
        return ioBusy;
    case meNegativeAcknowledge:
        return ioNACK;
    case meMemoryParityError:
        return ioMemoryParityError;
    case meGatewayPathUnavailable:
        return ioGatewayUnavailable;
    case meGatewayTargetFailedToRespond:
        return ioDeviceGatewayFailedToRespond;
    default:
        return ioCommError;
    }
}

bool TModBusDriver::SameStationAndFunction(const BYTES& Request, const BYTES& Answer) const {
    const size_t f = static_cast<size_t>(PFuncByteOffset);
    const uint8_t requestFunc = ByteAt(Request, f);
    const uint8_t answerFunc = ByteAt(Answer, f);
    // A device refuses any request, reads and writes alike, with the request's own
    // function code with bit 7 set.
    const bool exceptionAnswer = (answerFunc & kModbusExceptionBit) != 0 &&
                                 answerFunc == (requestFunc | kModbusExceptionBit);
    return ByteAt(Answer, f - 1) == ByteAt(Request, f - 1) &&
           (answerFunc == requestFunc || exceptionAnswer);
}

bool TModBusDriver::FromStationNeverAsked(const BYTES& Request, const BYTES& Bytes) {
    const size_t st = static_cast<size_t>(PFuncByteOffset - 1);
    const uint8_t station = ByteAt(Bytes, st);
    return StartsWithSoundFrame(Bytes) && station != ByteAt(Request, st) &&
           FindPLC(station) == nullptr;
}

TModBusDriver::TAnswerStart TModBusDriver::CheckAnswerStart(const BYTES& Request,
                                                            const BYTES& Start) {
    // The serial line has no frame boundary to go by: anything else than the start of
    // the answer means someone else's bytes.
    return SameStationAndFunction(Request, Start) ? asAnswer : asOutOfStep;
}

bool TModBusDriver::FrameIntact(const TIOPacket& Pkg) {
    return Test_CRC(Pkg.BufferToWrite) && Test_CRC(Pkg.BufferToRead);
}

namespace {

// An answer with the request it answers, as DecodeAnswer has checked them, for the
// decoder of the answer's function.
struct TAnswerParts {
    const BYTES& Sent;
    const BYTES& Received;
    size_t Station;   // index of the station (unit) byte in both frames
    size_t DataStart; // the answer's data bytes, after its byte count ...
    size_t DataEnd;   // ... and before its check sequence
    uint32_t Address; // the request's first address
    uint32_t Count;   // the request's count (or the written value)
    int32_t RequestFunc;
    TModBusPLC* PLC;          // the station's cache, or null
    TProtocolIOResult Result; // ioOk while the answer is sound so far
};

using TAreaField = std::unique_ptr<TPLCMemoryManager> TModBusPLC::*;

TPLCMemoryManager* AreaIn(TModBusPLC* PLC, TAreaField Field) {
    return PLC != nullptr ? (PLC->*Field).get() : nullptr;
}

// Records Fault on the range the request asks for, in the area its function reads.
TProtocolIOResult FaultRequestArea(const TAnswerParts& A, TProtocolIOResult Fault) {
    if (TPLCMemoryManager* area = AreaFor(A.PLC, A.RequestFunc))
        area->SetFault(A.Address, A.Count, 1, Fault);
    return Fault;
}

// Stores what a decoder made of the answer: Values at Count addresses of Area when it
// is sound, else its fault.
TProtocolIOResult Store(const TAnswerParts& A, TPLCMemoryManager* Area, uint32_t Count,
                        const TArrayOfDouble& Values) {
    if (Area == nullptr)
        return A.Result;
    if (A.Result == ioOk)
        Area->SetValues(A.Address, Count, 1, Values, A.Result);
    else
        Area->SetFault(A.Address, Count, 1, A.Result);
    return A.Result;
}

// A read answer carries exactly what was asked for: a short (or long) one is not the
// requested range, and never pads the range with zeros.
bool CarriesRequestedCount(const TAnswerParts& A, uint8_t AnswerFunc) {
    const size_t expected = ReadsBits(AnswerFunc) ? (A.Count + 7) / 8 : 2 * size_t(A.Count);
    return AnswerFunc == A.RequestFunc && A.Received[A.Station + 2] == expected &&
           A.DataEnd - A.DataStart == expected;
}

// Function 5: the coil is now what the request wrote.
TProtocolIOResult DecodeWriteSingleCoil(const TAnswerParts& A, TArrayOfDouble& Values) {
    if (A.Result == ioOk)
        Values = {A.Count != kModbusCoilOff ? 1.0 : 0.0};
    return Store(A, AreaIn(A.PLC, &TModBusPLC::Outputs), 1, Values);
}

// Function 6: the register is now what the request wrote.
TProtocolIOResult DecodeWriteSingleRegister(const TAnswerParts& A, TArrayOfDouble& Values) {
    if (A.Result == ioOk)
        Values = {static_cast<double>(A.Count)};
    return Store(A, AreaIn(A.PLC, &TModBusPLC::Registers), 1, Values);
}

// Function 7: the status byte, kept with the station; no table changes.
TProtocolIOResult DecodeReadExceptionStatus(const TAnswerParts& A) {
    if (A.PLC != nullptr) {
        if (A.Result == ioOk) {
            A.PLC->Status07Value = A.Received[A.Station + 2];
            A.PLC->Status07TimeStamp = CrossNow();
        }
        A.PLC->Status07LastError = A.Result;
    }
    return A.Result;
}

// How the units of a request or an answer are read into values.
using TUnpack = void (*)(const BYTES& Buf, size_t First, size_t End, uint32_t Qty,
                         TArrayOfDouble& Values);

// The coils or registers of Field now hold the units of Buf between First and End, as
// Unpack reads them.
TProtocolIOResult DecodeUnits(const TAnswerParts& A, const BYTES& Buf, size_t First, size_t End,
                              TUnpack Unpack, TAreaField Field, TArrayOfDouble& Values) {
    if (A.Result == ioOk)
        Unpack(Buf, First, End, A.Count, Values);
    return Store(A, AreaIn(A.PLC, Field), A.Count, Values);
}

// Functions 1 to 4: the units the answer carries. They go to the area of the request's
// function (an answer of another read function has been found faulty already).
TProtocolIOResult DecodeRead(const TAnswerParts& A, TUnpack Unpack, TAreaField Field,
                             TArrayOfDouble& Values) {
    return DecodeUnits(A, A.Received, A.DataStart, A.DataEnd, Unpack, Field, Values);
}

// Functions 15 and 16: the units the request wrote, after its byte count.
TProtocolIOResult DecodeWriteMultiple(const TAnswerParts& A, TUnpack Unpack, TAreaField Field,
                                      TArrayOfDouble& Values) {
    return DecodeUnits(A, A.Sent, A.Station + 7, A.Sent.size(), Unpack, Field, Values);
}

// Exception answers and codes this driver does not decode; an exception answer to
// another function than the request's is no answer to it.
TProtocolIOResult DecodeRefusal(const TAnswerParts& A, uint8_t AnswerFunc) {
    const bool foreign = (AnswerFunc & kModbusExceptionBit) != 0 &&
                         (AnswerFunc & kModbusFunctionMask) != A.RequestFunc;
    return FaultRequestArea(
        A, foreign ? ioCommError : TModBusDriver::ExceptionCodeToResult(A.Received[A.Station + 2]));
}

// The answer decoded by its function's decoder.
TProtocolIOResult DecodeFunction(const TAnswerParts& A, uint8_t AnswerFunc,
                                 TArrayOfDouble& Values) {
    switch (AnswerFunc) {
    case mfReadCoils:
    case mfReadDiscreteInputs:
        return DecodeRead(A, UnpackBits,
                          A.RequestFunc == mfReadCoils ? &TModBusPLC::Outputs : &TModBusPLC::Inputs,
                          Values);
    case mfReadHoldingRegisters:
    case mfReadInputRegisters:
        return DecodeRead(A, UnpackRegisters,
                          A.RequestFunc == mfReadHoldingRegisters ? &TModBusPLC::Registers
                                                                  : &TModBusPLC::AnalogReg,
                          Values);
    case mfWriteSingleCoil:
        return DecodeWriteSingleCoil(A, Values);
    case mfWriteSingleRegister:
        return DecodeWriteSingleRegister(A, Values);
    case mfReadExceptionStatus:
        return DecodeReadExceptionStatus(A);
    case mfWriteMultipleCoils:
        return DecodeWriteMultiple(A, UnpackBits, &TModBusPLC::Outputs, Values);
    case mfWriteMultipleRegisters:
        return DecodeWriteMultiple(A, UnpackRegisters, &TModBusPLC::Registers, Values);
    default:
        return DecodeRefusal(A, AnswerFunc);
    }
}

} // namespace

TProtocolIOResult TModBusDriver::DecodeAnswer(const TIOPacket& Pkg, TArrayOfDouble& Values) {
    const BYTES& sent = Pkg.BufferToWrite;
    const BYTES& received = Pkg.BufferToRead;
    // Index of the station (unit) byte; the data unit follows it.
    const size_t st = static_cast<size_t>(PFuncByteOffset - 1);

    Values.clear();
    // A request without a function code identifies nothing to store.
    if (sent.size() < st + 2)
        return ioDriverError;

    TAnswerParts a{.Sent = sent,
                   .Received = received,
                   .Station = st,
                   .DataStart = st + 3,
                   .DataEnd = st + 3,
                   .Address = WordAt(sent, st + 2),
                   .Count = WordAt(sent, st + 4),
                   .RequestFunc = sent[st + 1],
                   .PLC = FindPLC(sent[st]),
                   .Result = TransportResult(Pkg)};

    // An answer too short to hold station, function code and one data byte.
    if (received.size() < st + 3)
        return FaultRequestArea(a, ioDriverError);

    if (a.Result == ioOk && received[st] != sent[st])
        a.Result = ioCommError;
    // A broken frame is no answer: what was asked for is marked as not read.
    if (a.Result == ioOk && !FrameIntact(Pkg))
        return FaultRequestArea(a, ioCommError);

    const size_t crcLen = static_cast<size_t>(PCRCLen);
    if (received.size() >= a.DataStart + crcLen)
        a.DataEnd = received.size() - crcLen;
    const uint8_t answerFunc = received[st + 1];
    if (a.Result == ioOk && ReadsTable(answerFunc) && !CarriesRequestedCount(a, answerFunc))
        a.Result = ioCommError;
    return DecodeFunction(a, answerFunc, Values);
}

void TModBusDriver::ForgetOtherLinks() {
    const uint64_t link = PCommPort ? PCommPort->GetLinkNumber() : 0;
    if (link == FCacheLink)
        return;
    // A cache that holds nothing read over a link yet has nothing to forget.
    if (FCacheLink != 0)
        for (auto& plc : PModbusPLC)
            for (int32_t func = 1; func <= 4; func++)
                AreaOf(plc, func)->Distrust();
    FCacheLink = link;
}

void TModBusDriver::MarkRequestFault(const BYTES& Request, TProtocolIOResult Fault) {
    const size_t st = static_cast<size_t>(PFuncByteOffset - 1);
    if (Request.size() < st + 6)
        return;
    if (TModBusPLC* plc = FindPLC(Request[st]))
        if (TPLCMemoryManager* area = AreaOf(*plc, Request[st + 1]))
            area->SetFault(WordAt(Request, st + 2), WordAt(Request, st + 4), 1, Fault);
}

bool TModBusDriver::ReadMore(TIOPacket& P1, int32_t Count, const TNotifyEvent& OnBegin,
                             const TNotifyEvent& OnEnd) {
    TIOPacket& p2 = FAnswerRest;
    if (PCommPort->IOCommandSync(iocRead, 0, BYTES(), static_cast<uint32_t>(Count), GetDriverID(),
                                 0, &p2, OnBegin, OnEnd) == 0) {
        // The port closed between the two parts: the rest of the answer never came.
        P1.ReadIOResult = iorNotReady;
        return false;
    }
    P1.BufferToRead.insert(P1.BufferToRead.end(), p2.BufferToRead.begin(), p2.BufferToRead.end());
    P1.Received += p2.Received;
    P1.ReadWaitUs += p2.ReadWaitUs;
    if (p2.ReadIOResult != iorOK)
        P1.ReadIOResult = p2.ReadIOResult;
    return true;
}

void TModBusDriver::TExchangeTrace::Hear(const TIOPacket& P) {
    if (Keep)
        Heard.insert(Heard.end(), P.BufferToRead.begin(),
                     P.BufferToRead.begin() + std::min<size_t>(P.Received, P.BufferToRead.size()));
}

void TModBusDriver::TExchangeTrace::Hear(const BYTES& Bytes) {
    if (Keep)
        Heard.insert(Heard.end(), Bytes.begin(), Bytes.end());
}

bool TModBusDriver::StartsWithSoundFrame(const BYTES& Bytes) {
    if (Bytes.size() < static_cast<size_t>(PFirstRequestLen))
        return false;
    const int32_t rest = RemainingBytes(Bytes);
    const size_t length = static_cast<size_t>(PFirstRequestLen) + static_cast<size_t>(rest);
    return rest > 0 && Bytes.size() >= length &&
           Test_CRC(BYTES(Bytes.begin(), Bytes.begin() + static_cast<ptrdiff_t>(length)));
}

TProtocolIOResult TModBusDriver::OutOfStep(const BYTES& Request, const BYTES& Start,
                                           const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                           TExchangeTrace& Trace) {
    // Whatever is still arriving is discarded until the line is quiet, but a line that
    // never goes quiet (a device that streams, a second master) is given up on after
    // a bound, so the port is free again in any case.
    BYTES discarded;
    PCommPort->PurgeInput(GetDriverID(), kDiscardBytes, kDiscardMs, OnBegin, OnEnd, &discarded);
    Trace.Hear(discarded);
    // A sound frame that is not the answer came from another station or for another
    // function; anything else is no frame at all.
    Trace.Note.Outcome =
        StartsWithSoundFrame(ConcatenateBytes(Start, discarded)) ? loForeign : loBroken;
    MarkRequestFault(Request, ioCommError);
    return ioCommError;
}

namespace {

// A half that ended because the link went away or the port closes.
bool LinkGone(TIOResult Result) {
    return Result == iorNotReady || Result == iorPortError;
}

} // namespace

void TModBusDriver::NoteAnswer(const TIOPacket& P1, TProtocolIOResult Result,
                               TExchangeTrace& Trace) {
    const size_t f = static_cast<size_t>(PFuncByteOffset);
    const uint8_t answerFunc = ByteAt(P1.BufferToRead, f);
    TLinkOutcome& outcome = Trace.Note.Outcome;
    if (LinkGone(P1.WriteIOResult) || LinkGone(P1.ReadIOResult))
        outcome = loLost;
    else if (P1.ReadIOResult != iorOK || !FrameIntact(P1))
        outcome = loBroken; // cut short, or no sound frame
    else if (answerFunc & kModbusExceptionBit) {
        outcome = loException;
        Trace.Note.ExceptionCode = ByteAt(P1.BufferToRead, f + 1);
    } else
        outcome = Result == ioOk ? loGood : loBroken;
}

TProtocolIOResult TModBusDriver::ExchangeLocked(const BYTES& Request, TArrayOfDouble& Values,
                                                const TNotifyEvent& OnBegin,
                                                const TNotifyEvent& OnEnd, TExchangeTrace& Trace) {
    const uint32_t id = GetDriverID();
    TIOPacket& p1 = FAnswer;
    // What OnBegin gave up for the request (the driver's read lock) is taken back only
    // where this thread next touches the cached values: a sound answer's start goes
    // straight on to the read of its rest, and the lock is not taken and given up
    // again in between. OnEnd does nothing when there is nothing to take back.
    uint32_t done =
        PCommPort->IOCommandSync(iocWriteRead, static_cast<uint32_t>(Request.size()), Request,
                                 static_cast<uint32_t>(PFirstRequestLen), id,
                                 PInternalDelayBetweenCmds, &p1, OnBegin, TNotifyEvent());
    // The port closed before the request could go out: nothing was sent.
    if (done == 0)
        return ioNullDriver;
    Trace.Sent = true;
    // Input waiting before the request: the answer to an exchange that had ended, or,
    // a sound frame of a station this driver never asks, someone else's traffic.
    if (!p1.Discarded.empty()) {
        if (FromStationNeverAsked(Request, p1.Discarded))
            ++Trace.Note.ForeignFrames;
        else
            ++Trace.Note.LateAnswers;
        if (Trace.Keep)
            Trace.Stale = p1.Discarded;
    }
    // How the request went out, for the frames read after a skipped one.
    const uint32_t toWrite = p1.ToWrite, written = p1.Written;
    const TIOResult writeResult = p1.WriteIOResult;
    for (int skipped = 0;; ++skipped) {
        if (done == 0 || p1.ReadIOResult != iorOK) {
            OnEnd(PCommPort);
            Trace.Hear(p1);
            TLinkOutcome& outcome = Trace.Note.Outcome;
            if (done == 0 || LinkGone(p1.ReadIOResult) || LinkGone(p1.WriteIOResult))
                outcome = loLost;
            else // a frame that stopped short is broken; nothing at all a time-out
                outcome = p1.Received > 0 ? loBroken : loTimeout;
            MarkRequestFault(Request, ioEmptyPacket);
            return ioEmptyPacket;
        }
        const TAnswerStart start = CheckAnswerStart(Request, p1.BufferToRead);
        Trace.WaitedUs += p1.ReadWaitUs; // the wait for this frame (and its rest)
        if (start == asAnswer)
            break;
        OnEnd(PCommPort); // the request's area may be marked faulty below
        if (start == asOutOfStep || skipped >= kMaxForeignFrames) {
            Trace.Hear(p1);
            // Too many frames of other exchanges: what follows decides.
            return OutOfStep(Request, start == asOutOfStep ? p1.BufferToRead : BYTES(), OnBegin,
                             OnEnd, Trace);
        }
        // A whole frame that is not the answer (late, of another transaction, or from
        // another unit): its rest is read and dropped.
        const uint32_t waitedBefore = p1.ReadWaitUs;
        const int32_t rest = RemainingBytes(p1.BufferToRead);
        if (rest > 0 && (!ReadMore(p1, rest, OnBegin, OnEnd) || p1.ReadIOResult != iorOK)) {
            Trace.Hear(p1);
            return OutOfStep(Request, BYTES(), OnBegin, OnEnd, Trace);
        }
        Trace.Hear(p1);
        Trace.WaitedUs += p1.ReadWaitUs - waitedBefore;
        if (start == asWrong) {
            Trace.Note.Outcome = loForeign;
            MarkRequestFault(Request, ioCommError);
            return ioCommError;
        }
        ++Trace.Note.LateAnswers;
        p1 = TIOPacket();
        done =
            PCommPort->IOCommandSync(iocRead, 0, BYTES(), static_cast<uint32_t>(PFirstRequestLen),
                                     id, 0, &p1, OnBegin, OnEnd);
        p1.BufferToWrite = Request;
        p1.ToWrite = toWrite;
        p1.Written = written;
        p1.WriteIOResult = writeResult;
    }
    // The start of the answer has come.
    Trace.Note.LatencyUs = Trace.WaitedUs;

    const int32_t rem = RemainingBytes(p1.BufferToRead);
    if (rem > 0)
        ReadMore(p1, rem, OnBegin, OnEnd);
    // The read of the rest took the lock back, unless the port refused that read.
    OnEnd(PCommPort);
    Trace.Hear(p1);
    const TProtocolIOResult result = DecodePkg(p1, Values);
    NoteAnswer(p1, result, Trace);
    return result;
}

void TModBusDriver::FinishExchange(const BYTES& Request, TExchangeTrace& Trace,
                                   std::chrono::system_clock::time_point Start) {
    if (!Trace.Sent)
        return;
    Trace.Note.Station = ByteAt(Request, static_cast<size_t>(PFuncByteOffset - 1));
    FLinkStats.Record(Trace.Note);
    if (!Trace.Keep)
        return;
    std::shared_ptr<TModbusCapture> capture;
    TCaptureRecord record;
    {
        std::lock_guard<std::mutex> guard(FCaptureCS);
        capture = FCapture;
        record.Port = FLinkName;
    }
    if (!capture)
        return;
    record.Time = Start;
    record.Station = Trace.Note.Station;
    record.Request = Request;
    record.Answer = std::move(Trace.Heard);
    record.Stale = std::move(Trace.Stale);
    record.LatencyUs = Trace.Note.LatencyUs;
    record.Outcome = LinkOutcomeText(Trace.Note.Outcome, Trace.Note.ExceptionCode);
    capture->Write(record);
}

TProtocolIOResult TModBusDriver::Exchange(const BYTES& Request, TArrayOfDouble& Values,
                                          const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                          bool Write) {
    const uint32_t id = GetDriverID();
    TExchangeTrace trace;
    trace.Note.Write = Write;
    trace.Keep = FCapturing.load(std::memory_order_relaxed);
    const auto start =
        trace.Keep ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point();
    PCommPort->Lock(id);
    TProtocolIOResult result;
    try {
        result = ExchangeLocked(Request, Values, OnBegin, OnEnd, trace);
        PCommPort->Unlock(id);
    } catch (...) {
        PCommPort->Unlock(id);
        throw;
    }
    FinishExchange(Request, trace, start);
    return result;
}

uint32_t TModBusDriver::AnswerTimeLimitMs() {
    return PCommPort ? PCommPort->AnswerTimeLimitMs(static_cast<uint32_t>(PFirstRequestLen)) : 0;
}

void TModBusDriver::SetLinkName(const std::string& Name) {
    std::lock_guard<std::mutex> guard(FCaptureCS);
    FLinkName = Name;
}

std::string TModBusDriver::GetLinkName() const {
    std::lock_guard<std::mutex> guard(FCaptureCS);
    return FLinkName;
}

void TModBusDriver::SetCapture(std::shared_ptr<TModbusCapture> Capture) {
    std::lock_guard<std::mutex> guard(FCaptureCS);
    FCapturing.store(Capture != nullptr);
    FCapture = std::move(Capture);
}

TProtocolIOResult TModBusDriver::DoRead(const TTagRec& TagRec, TArrayOfDouble& Values,
                                        bool /*Sync*/) {
    Values.clear();
    TNotifyEvent onBegin, onEnd;
    if (FMustReleaseResources) {
        onBegin = MakeHandler<&TProtocolDriver::HighLatencyOperationWillBegin>(
            static_cast<TProtocolDriver*>(this));
        onEnd = MakeHandler<&TProtocolDriver::HighLatencyOperationWasEnded>(
            static_cast<TProtocolDriver*>(this));
    }
    if (!RequestFitsTable(TagRec, false))
        return ioIllegalMemoryAddress;
    int32_t resultLen = 0;
    EncodeRequest(TagRec, TArrayOfDouble(), resultLen, FRequest);
    if (PCommPort == nullptr || !PCommPort->ReallyActive())
        return ioNullDriver;
    ForgetOtherLinks();
    const TProtocolIOResult result = Exchange(FRequest, Values, onBegin, onEnd, false);
    ForgetOtherLinks();
    NewResultsStored();
    return result;
}

TProtocolIOResult TModBusDriver::DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                                         bool /*Sync*/) {
    if (!RequestFitsTable(TagRec, true))
        return ioIllegalMemoryAddress;
    int32_t resultLen = 0;
    EncodeRequest(TagRec, Values, resultLen, FRequest);
    const BYTES& request = FRequest;
    if (PCommPort == nullptr || !PCommPort->ReallyActive()) {
        FLinkStats.RecordWriteNotSent(static_cast<uint8_t>(TagRec.Station & 0xFF));
        return ioNullDriver;
    }
    if (AllowBroadcast() && TagRec.Station == 0) {
        const uint32_t id = GetDriverID();
        PCommPort->Lock(id);
        try {
            TIOPacket p1;
            PCommPort->IOCommandSync(iocWrite, static_cast<uint32_t>(request.size()), request, 0,
                                     id, 0, &p1);
            PCommPort->Unlock(id);
            return BroadcastResult(p1.WriteIOResult);
        } catch (...) {
            PCommPort->Unlock(id);
            throw;
        }
    }
    TArrayOfDouble discarded;
    ForgetOtherLinks();
    const TProtocolIOResult result =
        Exchange(request, discarded, TNotifyEvent(), TNotifyEvent(), true);
    ForgetOtherLinks();
    if (result == ioNullDriver)
        FLinkStats.RecordWriteNotSent(static_cast<uint8_t>(TagRec.Station & 0xFF));
    NewResultsStored();
    return result;
}

void TModBusDriver::DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) {
    ForgetOtherLinks();
    if (static_cast<int64_t>(Values.Values.size()) < TagRec.Size)
        Values.Values.resize(static_cast<size_t>(TagRec.Size));
    std::fill(Values.Values.begin(), Values.Values.end(), 0.0);

    TModBusPLC* plc = FindPLC(TagRec.Station);
    if (plc == nullptr) {
        Values.ValuesTimeStamp = CrossNow();
        Values.ReadsOK = 0;
        Values.ReadFaults = 1;
        Values.LastQueryResult = ioDriverError;
        Values.Values.clear();
        return;
    }
    if (TPLCMemoryManager* area = AreaOf(*plc, TagRec.ReadFunction)) {
        const auto address = static_cast<uint32_t>(TagRec.Address);
        const auto size = static_cast<uint32_t>(TagRec.Size);
        TRangeState state;
        area->GetRangeState(address, size, state);
        Values.Stamped = true;
        Values.ResultStamp = state.ResultStamp;
        if (state.HasValues) {
            area->GetValues(address, size, 1, Values.Values, Values.LastQueryResult,
                            Values.ValuesTimeStamp);
            Values.LastQueryResult = state.LastResult;
        } else {
            // Never read (or not all of it): no values, only the failure if there was
            // one. Zeros here would look like the device's.
            const bool failed = state.LastResult != ioOk && state.LastResult != ioNone;
            Values.Values.clear();
            Values.LastQueryResult = failed ? state.LastResult : ioNone;
            Values.ResultStamp = failed ? state.ResultStamp : 0;
            Values.ValuesTimeStamp = state.ResultTime;
        }
    }
    const bool ok = Values.LastQueryResult == ioOk;
    Values.ReadsOK = ok ? 1 : 0;
    Values.ReadFaults = ok ? 0 : 1;
}
