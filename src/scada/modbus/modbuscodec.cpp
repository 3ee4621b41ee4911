#include "modbuscodec.h"

#include "exception.h"
#include "plcmemorymanager.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <limits>
#include <utility>

namespace {

void PutWord(TBytes& Buf, uint32_t Value) {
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

// A coil's value, a register's or a count after the function code and first address:
// the data unit of every table request but the multiple writes' data.
void PutRequestHead(TBytes& Out, uint8_t Function, uint32_t Address, uint32_t Word) {
    Out.push_back(Function);
    PutWord(Out, Address);
    PutWord(Out, Word);
}

// The answer of every write: its function code, address and value or count echoed.
constexpr int32_t kWriteAnswerLen = 5;

// Functions 1 to 4. The answer: function code, byte count and the packed bits or the
// registers.
int32_t EncodeReadTable(TModbusFunction Function, uint32_t Address, int64_t Count, TBytes& Out) {
    PutRequestHead(Out, Function, Address, static_cast<uint32_t>(Count));
    return Saturate(2 + (ReadsBits(Function) ? PackedBytes(Count) : 2 * Count));
}

// A write of several units writes at least one, and its byte count fits its byte.
void CheckWriteCount(int64_t Size, int64_t ByteCount) {
    if (Size < 1)
        throw Exception(SSizeAtLeastOne);
    if (ByteCount > 255)
        throw Exception(SModbusTooManyValues);
}

// The head of a write of several units: function code, first address, count and
// byte count; the data follows.
void PutMultipleWriteHead(TBytes& Out, uint8_t Function, uint32_t Address, int64_t Count,
                          int64_t ByteCount) {
    PutRequestHead(Out, Function, Address, static_cast<uint32_t>(Count));
    Out.push_back(static_cast<uint8_t>(ByteCount));
}

// The data unit of a read request; the answer's data unit length, 0 for a function
// the driver does not read with.
int32_t EncodeRead(const TTagRec& R, TBytes& Out) {
    const auto address = static_cast<uint32_t>(R.Address);
    switch (R.ReadFunction) {
    case mfReadCoils:
        return EncodeReadCoils(address, R.Size, Out);
    case mfReadDiscreteInputs:
        return EncodeReadDiscreteInputs(address, R.Size, Out);
    case mfReadHoldingRegisters:
        return EncodeReadHoldingRegisters(address, R.Size, Out);
    case mfReadInputRegisters:
        return EncodeReadInputRegisters(address, R.Size, Out);
    case mfReadExceptionStatus:
        return EncodeReadExceptionStatus(Out);
    case mfDiagnostics:
        return EncodeDiagnostics(Out);
    default:
        return 0;
    }
}

// The data unit of a write request, likewise. A write of several units starts at
// Address + Offset.
int32_t EncodeWrite(const TTagRec& R, std::span<const double> V, TBytes& Out) {
    const auto address = static_cast<uint32_t>(R.Address);
    const auto first = static_cast<uint32_t>(int64_t(R.Address) + R.Offset);
    switch (R.WriteFunction) {
    case mfWriteSingleCoil:
        return EncodeWriteSingleCoil(address, V[0], Out);
    case mfWriteSingleRegister:
        return EncodeWriteSingleRegister(address, V[0], Out);
    case mfWriteMultipleCoils:
        return EncodeWriteMultipleCoils(first, R.Size, V, Out);
    case mfWriteMultipleRegisters:
        return EncodeWriteMultipleRegisters(first, R.Size, V, Out);
    default:
        return 0;
    }
}

// Values = Qty packed bits starting at byte First of Buf, least significant bit first;
// bits whose byte lies at or beyond End stay 0. Values keeps its storage.
void UnpackBits(std::span<const uint8_t> Buf, size_t First, size_t End, uint32_t Qty,
                TArrayOfDouble& Values) {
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
void UnpackRegisters(std::span<const uint8_t> Buf, size_t First, size_t End, uint32_t Qty,
                     TArrayOfDouble& Values) {
    const size_t available = End > First ? (End - First) / 2 : 0;
    const size_t n = std::min<size_t>(Qty, available);
    const TRegisterValues data(Buf.data() + (n > 0 ? First : 0));
    Values.assign(data, data + static_cast<std::ptrdiff_t>(n));
    Values.resize(Qty, 0.0);
}

// How the units of a request or an answer are read into values.
using TUnpack = void (*)(std::span<const uint8_t> Buf, size_t First, size_t End, uint32_t Qty,
                         TArrayOfDouble& Values);

// An answer with the request it answers, as DecodeAnswer has checked them so far, for
// the decoder of the answer's function.
struct TAnswerParts {
    std::span<const uint8_t> Sent;
    std::span<const uint8_t> Received;
    size_t Station;           // index of the station (unit) byte in both frames
    size_t DataStart;         // the answer's data bytes, after its byte count ...
    size_t DataEnd;           // ... and before its check sequence
    uint8_t RequestFunc;      // the request's function code
    TProtocolIOResult Result; // ioOk while the answer is sound so far
};

// Result as the fault of the range the request asks for, in the table its function
// reads (none for other functions).
void Fault(TDecodedAnswer& D, uint8_t RequestFunc, TProtocolIOResult Result) {
    D.Result = Result;
    if (ReadsTable(RequestFunc)) {
        D.Store = TAnswerStore::Fault;
        D.Table = RequestFunc;
    }
}

// The units of Table the answer stands for: Count of them from the request's address
// when it is sound (Values holds them), else its fault there.
void Stored(TDecodedAnswer& D, const TAnswerParts& A, uint8_t Table, uint32_t Count) {
    D.Result = A.Result;
    D.Store = A.Result == ioOk ? TAnswerStore::Values : TAnswerStore::Fault;
    D.Table = Table;
    D.Count = Count;
}

// A read answer carries exactly what was asked for: a short (or long) one is not the
// requested range, and never pads the range with zeros.
bool CarriesRequestedCount(const TAnswerParts& A, uint32_t Count, uint8_t AnswerFunc) {
    const size_t expected = ReadsBits(AnswerFunc) ? (Count + 7) / 8 : 2 * size_t(Count);
    return AnswerFunc == A.RequestFunc && A.Received[A.Station + 2] == expected &&
           A.DataEnd - A.DataStart == expected;
}

// The coils or registers of Table now hold the D.Count units of Buf between First and
// End, as Unpack reads them.
void DecodeUnits(TDecodedAnswer& D, const TAnswerParts& A, std::span<const uint8_t> Buf,
                 size_t First, size_t End, TUnpack Unpack, uint8_t Table, TArrayOfDouble& Values) {
    if (A.Result == ioOk)
        Unpack(Buf, First, End, D.Count, Values);
    Stored(D, A, Table, D.Count);
}

// Functions 1 to 4: the units the answer carries. They go to the table of the
// request's function (an answer of another read function has been found faulty
// already).
void DecodeReadAnswer(TDecodedAnswer& D, const TAnswerParts& A, TUnpack Unpack, uint8_t Table,
                      TArrayOfDouble& Values) {
    DecodeUnits(D, A, A.Received, A.DataStart, A.DataEnd, Unpack, Table, Values);
}

// Functions 15 and 16: the units the request wrote, after its byte count.
void DecodeWriteMultipleAnswer(TDecodedAnswer& D, const TAnswerParts& A, TUnpack Unpack,
                               uint8_t Table, TArrayOfDouble& Values) {
    DecodeUnits(D, A, A.Sent, A.Station + 7, A.Sent.size(), Unpack, Table, Values);
}

// Functions 5 and 6: the unit is now Value, what the request wrote.
void DecodeWriteSingleAnswer(TDecodedAnswer& D, const TAnswerParts& A, double Value, uint8_t Table,
                             TArrayOfDouble& Values) {
    if (A.Result == ioOk)
        Values.assign(1, Value);
    Stored(D, A, Table, 1);
}

// Function 7: the status byte, kept with the station; no table changes.
void DecodeReadExceptionStatusAnswer(TDecodedAnswer& D, const TAnswerParts& A) {
    D.Result = A.Result;
    D.Store = TAnswerStore::ExceptionStatus;
    if (A.Result == ioOk)
        D.Status = A.Received[A.Station + 2];
}

// Exception answers and codes the driver does not decode; an exception answer to
// another function than the request's is no answer to it.
void DecodeRefusal(TDecodedAnswer& D, const TAnswerParts& A, uint8_t AnswerFunc) {
    const bool foreign = (AnswerFunc & kModbusExceptionBit) != 0 &&
                         (AnswerFunc & kModbusFunctionMask) != A.RequestFunc;
    Fault(D, A.RequestFunc,
          foreign ? ioCommError : ExceptionCodeToResult(A.Received[A.Station + 2]));
}

// The answer decoded by its function's decoder, into D.
void DecodeFunction(TDecodedAnswer& D, const TAnswerParts& A, uint8_t AnswerFunc,
                    TArrayOfDouble& Values) {
    switch (AnswerFunc) {
    case mfReadCoils:
    case mfReadDiscreteInputs:
        DecodeReadAnswer(D, A, UnpackBits,
                         A.RequestFunc == mfReadCoils ? mfReadCoils : mfReadDiscreteInputs, Values);
        return;
    case mfReadHoldingRegisters:
    case mfReadInputRegisters:
        DecodeReadAnswer(D, A, UnpackRegisters,
                         A.RequestFunc == mfReadHoldingRegisters ? mfReadHoldingRegisters
                                                                 : mfReadInputRegisters,
                         Values);
        return;
    case mfWriteSingleCoil:
        DecodeWriteSingleAnswer(D, A, D.Count != kModbusCoilOff ? 1.0 : 0.0, mfReadCoils, Values);
        return;
    case mfWriteSingleRegister:
        DecodeWriteSingleAnswer(D, A, static_cast<double>(D.Count), mfReadHoldingRegisters, Values);
        return;
    case mfReadExceptionStatus:
        DecodeReadExceptionStatusAnswer(D, A);
        return;
    case mfWriteMultipleCoils:
        DecodeWriteMultipleAnswer(D, A, UnpackBits, mfReadCoils, Values);
        return;
    case mfWriteMultipleRegisters:
        DecodeWriteMultipleAnswer(D, A, UnpackRegisters, mfReadHoldingRegisters, Values);
        return;
    default:
        DecodeRefusal(D, A, AnswerFunc);
        return;
    }
}

} // namespace

int32_t EncodeReadCoils(uint32_t Address, int64_t Count, TBytes& Out) {
    return EncodeReadTable(mfReadCoils, Address, Count, Out);
}

int32_t EncodeReadDiscreteInputs(uint32_t Address, int64_t Count, TBytes& Out) {
    return EncodeReadTable(mfReadDiscreteInputs, Address, Count, Out);
}

int32_t EncodeReadHoldingRegisters(uint32_t Address, int64_t Count, TBytes& Out) {
    return EncodeReadTable(mfReadHoldingRegisters, Address, Count, Out);
}

int32_t EncodeReadInputRegisters(uint32_t Address, int64_t Count, TBytes& Out) {
    return EncodeReadTable(mfReadInputRegisters, Address, Count, Out);
}

int32_t EncodeReadExceptionStatus(TBytes& Out) {
    Out.push_back(mfReadExceptionStatus);
    return 2;
}

int32_t EncodeDiagnostics(TBytes& Out) {
    Out.insert(Out.end(), {mfDiagnostics, 0, 0, 0, 0});
    return 5;
}

int32_t EncodeWriteSingleCoil(uint32_t Address, double Value, TBytes& Out) {
    PutRequestHead(Out, mfWriteSingleCoil, Address,
                   CoilValue(Value) ? kModbusCoilOn : kModbusCoilOff);
    return kWriteAnswerLen;
}

int32_t EncodeWriteSingleRegister(uint32_t Address, double Value, TBytes& Out) {
    PutRequestHead(Out, mfWriteSingleRegister, Address, RegisterValue(Value));
    return kWriteAnswerLen;
}

int32_t EncodeWriteMultipleCoils(uint32_t Address, int64_t Size, std::span<const double> Values,
                                 TBytes& Out) {
    const int64_t byteCount = PackedBytes(Size);
    CheckWriteCount(Size, byteCount);
    const int64_t qty = std::min<int64_t>(Size, static_cast<int64_t>(Values.size()));
    PutMultipleWriteHead(Out, mfWriteMultipleCoils, Address, qty, byteCount);
    const size_t data = Out.size();
    // CheckWriteCount let through 1 .. 255 bytes: every count below is small and positive.
    Out.resize(data + static_cast<size_t>(byteCount), 0);
    for (size_t i = 0; i < static_cast<size_t>(qty); i++)
        if (CoilValue(Values[i]))
            Out[data + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return kWriteAnswerLen;
}

int32_t EncodeWriteMultipleRegisters(uint32_t Address, int64_t Size, std::span<const double> Values,
                                     TBytes& Out) {
    CheckWriteCount(Size, 2 * Size);
    if (static_cast<int64_t>(Values.size()) < Size)
        throw Exception(SModbusNotEnoughValues);
    PutMultipleWriteHead(Out, mfWriteMultipleRegisters, Address, Size, 2 * Size);
    // Size is 1 .. 127 here (CheckWriteCount) and no more than Values holds.
    for (const double value : Values.first(static_cast<size_t>(Size)))
        PutWord(Out, RegisterValue(value));
    return kWriteAnswerLen;
}

int32_t EncodeRequestUnit(const TTagRec& Rec, std::span<const double> ToWrite, TBytes& Out) {
    return ToWrite.empty() ? EncodeRead(Rec, Out) : EncodeWrite(Rec, ToWrite, Out);
}

int32_t EncodeRequestFrame(const TTagRec& Rec, std::span<const double> ToWrite,
                           const TModbusFrameLayout& Layout, TBytes& Frame) {
    const size_t station = Layout.StationAt();
    Frame.assign(station, 0);
    Frame.push_back(static_cast<uint8_t>(Rec.Station & 0xFF));
    const int32_t answerLen = EncodeRequestUnit(Rec, ToWrite, Frame);
    if (Frame.size() == station + 1) {
        Frame.clear(); // no data unit: no request
        return 0;
    }
    Frame.resize(Frame.size() + static_cast<size_t>(Layout.CheckLen), 0);
    // The answer has the same header and check sequence around its data unit.
    return Saturate(int64_t(Layout.FuncAt) + answerLen + Layout.CheckLen);
}

TDecodedAnswer DecodeAnswer(std::span<const uint8_t> Request, std::span<const uint8_t> Answer,
                            const TModbusFrameLayout& Layout, TProtocolIOResult Transport,
                            bool Intact, TArrayOfDouble& Values) {
    // Index of the station (unit) byte; the data unit follows it.
    const size_t st = Layout.StationAt();
    Values.clear();
    TDecodedAnswer d;
    // A request without a function code identifies nothing to store.
    if (Request.size() < st + 2)
        return d;
    d.Station = Request[st];
    d.Address = WordAt(Request, st + 2);
    d.Count = WordAt(Request, st + 4); // the request's count (or the written value)
    TAnswerParts a{.Sent = Request,
                   .Received = Answer,
                   .Station = st,
                   .DataStart = st + 3,
                   .DataEnd = st + 3,
                   .RequestFunc = Request[st + 1],
                   .Result = Transport};

    // An answer too short to hold station, function code and one data byte.
    if (Answer.size() < st + 3) {
        Fault(d, a.RequestFunc, ioDriverError);
        return d;
    }

    if (a.Result == ioOk && Answer[st] != Request[st])
        a.Result = ioCommError;
    // A broken frame is no answer: what was asked for is marked as not read.
    if (a.Result == ioOk && !Intact) {
        Fault(d, a.RequestFunc, ioCommError);
        return d;
    }

    const size_t checkLen = static_cast<size_t>(Layout.CheckLen);
    if (Answer.size() >= a.DataStart + checkLen)
        a.DataEnd = Answer.size() - checkLen;
    const uint8_t answerFunc = Answer[st + 1];
    if (a.Result == ioOk && ReadsTable(answerFunc) &&
        !CarriesRequestedCount(a, d.Count, answerFunc))
        a.Result = ioCommError;
    DecodeFunction(d, a, answerFunc, Values);
    return d;
}

TProtocolIOResult ExceptionCodeToResult(uint8_t Code) {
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

bool SameStationAndFunction(std::span<const uint8_t> Request, std::span<const uint8_t> Answer,
                            const TModbusFrameLayout& Layout) {
    const size_t f = static_cast<size_t>(Layout.FuncAt);
    const uint8_t requestFunc = ByteAt(Request, f);
    const uint8_t answerFunc = ByteAt(Answer, f);
    // A device refuses any request, reads and writes alike, with the request's own
    // function code with bit 7 set.
    const bool exceptionAnswer = (answerFunc & kModbusExceptionBit) != 0 &&
                                 answerFunc == (requestFunc | kModbusExceptionBit);
    return ByteAt(Answer, f - 1) == ByteAt(Request, f - 1) &&
           (answerFunc == requestFunc || exceptionAnswer);
}

bool ReadRequestRange(std::span<const uint8_t> Request, const TModbusFrameLayout& Layout,
                      TRequestRange& Range) {
    const size_t st = Layout.StationAt();
    if (Request.size() < st + 6)
        return false;
    Range.Station = Request[st];
    Range.Function = Request[st + 1];
    Range.Address = WordAt(Request, st + 2);
    Range.Count = WordAt(Request, st + 4);
    return true;
}
