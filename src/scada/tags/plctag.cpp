#include "plctag.h"

#include "guid.h"
#include "hsexception.h"
#include "hsstrings.h"
#include "protocoldriver.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

// ---- Conversion between protocol words and tag elements ------------------------------

namespace {

using TImage = std::vector<uint8_t>;

[[noreturn]] void RangeError() {
    throw Exception(SRangeError);
}

// Bytes one protocol word takes in the image (0 for bits: eight bits share a byte).
size_t ProtocolWordBytes(TProtocolTagType Kind) {
    switch (Kind) {
    case ptBit:
        return 0;
    case ptShortInt:
    case ptByte:
        return 1;
    case ptSmallInt:
    case ptWord:
        return 2;
    case ptLongInt:
    case ptDWord:
    case ptFloat:
        return 4;
    default:
        return 8;
    }
}

// The value rounded toward zero to a signed 64-bit integer; outside that range, or
// NaN, gives -2^63.
int64_t TruncatedInteger(double v) {
    constexpr double Limit = 9223372036854775808.0; // 2^63
    if (std::isnan(v) || v >= Limit || v < -Limit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// IEEE single nearest to v; values beyond the single's range become infinities.
float ToSingle(double v) {
    // Half a unit in the last place above FLT_MAX: from there on, rounding gives infinity.
    constexpr double Overflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::isfinite(v) && std::fabs(v) >= Overflow)
        return v > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

template <class T> void Put(TImage& image, size_t pos, T value) {
    std::memcpy(image.data() + pos, &value, sizeof(T));
}

template <class T> T Get(const TImage& image, size_t pos) {
    T value;
    std::memcpy(&value, image.data() + pos, sizeof(T));
    return value;
}

// Stores v at pos in the form of a protocol word (not ptBit).
void PackWord(TImage& image, size_t pos, TProtocolTagType kind, double v) {
    const uint64_t bits = static_cast<uint64_t>(TruncatedInteger(v));
    switch (kind) {
    case ptShortInt:
    case ptByte:
        Put(image, pos, static_cast<uint8_t>(bits));
        break;
    case ptSmallInt:
    case ptWord:
        Put(image, pos, static_cast<uint16_t>(bits));
        break;
    case ptLongInt:
    case ptDWord:
        Put(image, pos, static_cast<uint32_t>(bits));
        break;
    case ptFloat:
        Put(image, pos, ToSingle(v));
        break;
    case ptDouble:
        Put(image, pos, v);
        break;
    default: // ptInt64, ptQWord
        Put(image, pos, bits);
        break;
    }
}

double UnpackWord(const TImage& image, size_t pos, TProtocolTagType kind) {
    switch (kind) {
    case ptShortInt:
        return Get<int8_t>(image, pos);
    case ptByte:
        return Get<uint8_t>(image, pos);
    case ptSmallInt:
        return Get<int16_t>(image, pos);
    case ptWord:
        return Get<uint16_t>(image, pos);
    case ptLongInt:
        return Get<int32_t>(image, pos);
    case ptDWord:
        return Get<uint32_t>(image, pos);
    case ptFloat:
        return Get<float>(image, pos);
    case ptInt64:
        return static_cast<double>(Get<int64_t>(image, pos));
    case ptQWord:
        return static_cast<double>(Get<uint64_t>(image, pos));
    default: // ptDouble
        return Get<double>(image, pos);
    }
}

// Lays the protocol words First ... First + Count - 1 of Words into a new image.
TImage PackWords(const TArrayOfDouble& Words, size_t First, size_t Count, TProtocolTagType kind) {
    const size_t wordBytes = ProtocolWordBytes(kind);
    TImage image(kind == ptBit ? Count / 8 : Count * wordBytes, 0);
    for (size_t i = 0; i < Count; ++i) {
        const double v = Words[First + i];
        if (kind != ptBit)
            PackWord(image, i * wordBytes, kind, v);
        else if (i / 8 < image.size() && v != 0.0) // a NaN counts as not 0
            image[i / 8] = static_cast<uint8_t>(image[i / 8] | (1u << (i % 8)));
    }
    return image;
}

TArrayOfDouble UnpackWords(const TImage& image, size_t Count, TProtocolTagType kind) {
    TArrayOfDouble words;
    words.reserve(Count);
    const size_t wordBytes = ProtocolWordBytes(kind);
    for (size_t i = 0; i < Count; ++i) {
        if (kind == ptBit)
            words.push_back((image[i / 8] >> (i % 8)) & 1u ? 1.0 : 0.0);
        else
            words.push_back(UnpackWord(image, i * wordBytes, kind));
    }
    return words;
}

// Rearranges the bytes of the element at pos. Each step is its own inverse and the
// steps commute, so reading and writing use the same rearrangement.
void SwapElement(TImage& image, size_t pos, size_t bytes, const TTagConversion& c) {
    uint8_t* e = image.data() + pos;
    if (bytes == 8 && c.SwapDWords)
        std::swap_ranges(e, e + 4, e + 4);
    if ((bytes == 8 || bytes == 4) && c.SwapWords)
        for (size_t half = 0; half < bytes; half += 4)
            std::swap_ranges(e + half, e + half + 2, e + half + 2);
    if (bytes >= 2 && c.SwapBytes)
        for (size_t word = 0; word < bytes; word += 2)
            std::swap(e[word], e[word + 1]);
}

double ReadElement(const TImage& image, size_t pos, TTagType type) {
    switch (type) {
    case pttShortInt:
        return Get<int8_t>(image, pos);
    case pttByte:
        return Get<uint8_t>(image, pos);
    case pttSmallInt:
        return Get<int16_t>(image, pos);
    case pttWord:
        return Get<uint16_t>(image, pos);
    case pttLongInt:
        return Get<int32_t>(image, pos);
    case pttDWord:
        return Get<uint32_t>(image, pos);
    case pttFloat:
        return Get<float>(image, pos);
    case pttInt64:
        return static_cast<double>(Get<int64_t>(image, pos));
    case pttQWord:
        return static_cast<double>(Get<uint64_t>(image, pos));
    default: // pttDouble
        return Get<double>(image, pos);
    }
}

void WriteElement(TImage& image, size_t pos, TTagType type, double v) {
    const int64_t integer = TruncatedInteger(v);
    const uint64_t bits = static_cast<uint64_t>(integer);
    switch (type) {
    case pttShortInt:
    case pttByte:
        Put(image, pos, static_cast<uint8_t>(bits));
        break;
    case pttSmallInt:
    case pttWord:
        Put(image, pos, static_cast<uint16_t>(bits));
        break;
    case pttLongInt:
        if (integer < std::numeric_limits<int32_t>::min() ||
            integer > std::numeric_limits<int32_t>::max())
            RangeError();
        Put(image, pos, static_cast<int32_t>(integer));
        break;
    case pttDWord:
        Put(image, pos, static_cast<uint32_t>(bits));
        break;
    case pttFloat:
        Put(image, pos, ToSingle(v));
        break;
    case pttDouble:
        Put(image, pos, v);
        break;
    default: // pttInt64, pttQWord
        Put(image, pos, bits);
        break;
    }
}

// The element type and the protocol word kind carry the same numbers 1 ... 10.
bool SameKind(TTagType type, TProtocolTagType kind) {
    return type != pttDefault && static_cast<int32_t>(type) == static_cast<int32_t>(kind);
}

// Position of element Offset: its first protocol word and, inside that word, its
// index in elements.
struct TElementPosition {
    int64_t FirstWord;
    int64_t Skip;
};

TElementPosition ElementPosition(int64_t CW, int64_t PW, int64_t Offset) {
    if (CW >= PW)
        return {(CW / PW) * Offset, 0};
    return {(CW * Offset) / PW, ((CW * Offset) % PW) / CW};
}

} // namespace

uint8_t TagTypeWordSize(TTagType TagType, uint8_t ProtocolWordSize) {
    switch (TagType) {
    case pttShortInt:
    case pttByte:
        return 8;
    case pttSmallInt:
    case pttWord:
        return 16;
    case pttLongInt:
    case pttDWord:
    case pttFloat:
        return 32;
    case pttInt64:
    case pttQWord:
    case pttDouble:
        return 64;
    default:
        return ProtocolWordSize;
    }
}

TArrayOfDouble TTagConversion::PLCValuesToTagValues(const TArrayOfDouble& Values,
                                                    uint32_t Offset) const {
    if (TagType == pttDefault || SameKind(TagType, ProtocolTagType))
        return Values;
    const int64_t CW = TagTypeWordSize(TagType, ProtocolWordSize);
    const size_t B = static_cast<size_t>(CW / 8);
    const TImage image = PackWords(Values, 0, Values.size(), ProtocolTagType);
    const size_t start =
        static_cast<size_t>(
            ElementPosition(CW, std::max<int64_t>(ProtocolWordSize, 1), Offset).Skip) *
        B;
    TArrayOfDouble result;
    if (start < image.size())
        result.reserve((image.size() - start) / B);
    TImage element(B);
    for (size_t pos = start; pos + B <= image.size(); pos += B) {
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(pos), B, element.begin());
        SwapElement(element, 0, B, *this);
        result.push_back(ReadElement(element, 0, TagType));
    }
    return result;
}

TArrayOfDouble TTagConversion::TagValuesToPLCValues(const TArrayOfDouble& Values, uint32_t Offset,
                                                    const TArrayOfDouble& RawProtocolValues) const {
    const bool integer64 = (TagType == pttInt64 && ProtocolTagType == ptInt64) ||
                           (TagType == pttQWord && ProtocolTagType == ptQWord);
    if (TagType == pttDefault || (SameKind(TagType, ProtocolTagType) && !integer64))
        return Values;
    const int64_t CW = TagTypeWordSize(TagType, ProtocolWordSize);
    const int64_t PW = std::max<int64_t>(ProtocolWordSize, 1);
    const size_t B = static_cast<size_t>(CW / 8);
    const int64_t count = static_cast<int64_t>(Values.size());
    const TElementPosition at = ElementPosition(CW, PW, Offset);
    const int64_t N =
        CW >= PW ? (CW / PW) * count : (CW * (Offset + count) + PW - 1) / PW - at.FirstWord;

    TImage image;
    if (ProtocolTagType == ptBit) {
        image.assign(static_cast<size_t>((N + 7) / 8), 0);
    } else {
        // Words not wholly covered by the new elements keep their last known bytes.
        if (at.FirstWord + N > static_cast<int64_t>(RawProtocolValues.size()))
            RangeError();
        image = PackWords(RawProtocolValues, static_cast<size_t>(at.FirstWord),
                          static_cast<size_t>(N), ProtocolTagType);
    }
    size_t pos = static_cast<size_t>(at.Skip) * B;
    for (double v : Values) {
        if (pos + B > image.size())
            RangeError();
        WriteElement(image, pos, TagType, v);
        SwapElement(image, pos, B, *this);
        pos += B;
    }
    return UnpackWords(image, static_cast<size_t>(N), ProtocolTagType);
}

// ---- Tag manager -----------------------------------------------------------------------

TTagManager::~TTagManager() noexcept(false) {
    if (!FTags.empty())
        throw Exception(STagManagerInUse);
}

void TTagManager::AddTag(TTag* Tag) {
    for (TTag* registered : FTags) {
        if (registered == Tag)
            return;
        if (registered->TagGUID() == Tag->TagGUID()) {
            auto* managed = dynamic_cast<IManagedTagInterface*>(Tag);
            if (!managed)
                throw Exception(STagIDRebuildFailed);
            managed->RebuildTagGUID();
        }
    }
    FTags.push_back(Tag);
}

void TTagManager::RemoveTag(TTag* Tag) {
    auto it = std::find(FTags.begin(), FTags.end(), Tag);
    if (it == FTags.end())
        return;
    *it = FTags.back();
    FTags.pop_back();
}

TTagManager* GetTagManager() {
    // Lives for the whole process and is never destroyed: a tag still registered at
    // exit (one leaked by the application) must not turn the exit into a crash.
    static TTagManager* const manager = new TTagManager;
    return manager;
}

// ---- Device tag ------------------------------------------------------------------------

TPLCTag::TPLCTag(TComponent* AOwner)
    : TTag(AOwner), FRawProtocolValues(1, 0.0), FTagManager(GetTagManager()),
      PValueTimestamp(CrossNow()) {
    PAutoRead = true;
    PAutoWrite = true;
    PSize = 1;
    PRetries = 1;
}

TPLCTag::~TPLCTag() {
    Destroying();
    RemoveDriver();
    FTagManager->RemoveTag(this);
}

void TPLCTag::RemoveDriver() {
    RemoveFromDriver();
    if (PProtocolDriver)
        RemoveFreeNotification(PProtocolDriver);
    PProtocolDriver = nullptr;
}

void TPLCTag::Notification(TComponent* AComponent, TOperation Operation) {
    TTag::Notification(AComponent, Operation);
    // A driver going away without having told us: forget it, it can no longer be used.
    if (Operation == opRemove && AComponent != nullptr) {
        if (AComponent == PProtocolDriver)
            PProtocolDriver = nullptr;
        if (AComponent == FProtocoloOnLoading)
            FProtocoloOnLoading = nullptr;
    }
}

void TPLCTag::RemoveFromDriver() {
    if (PProtocolDriver && PAutoRead)
        PProtocolDriver->RemoveTag(this);
}

void TPLCTag::AddToDriver() {
    if (PProtocolDriver && PAutoRead)
        PProtocolDriver->AddTag(this);
}

TTagConversion TPLCTag::Conversion() const {
    TTagConversion c;
    c.TagType = FTagType;
    c.ProtocolTagType = FProtocolTagType;
    c.ProtocolWordSize = FProtocolWordSize;
    c.SwapBytes = FSwapBytes;
    c.SwapWords = FSwapWords;
    c.SwapDWords = FSwapDWords;
    return c;
}

TArrayOfDouble TPLCTag::PLCValuesToTagValues(const TArrayOfDouble& Values, uint32_t Offset) {
    return Conversion().PLCValuesToTagValues(Values, Offset);
}

TArrayOfDouble TPLCTag::TagValuesToPLCValues(const TArrayOfDouble& Values, uint32_t Offset) {
    return Conversion().TagValuesToPLCValues(Values, Offset, FRawProtocolValues);
}

int64_t TPLCTag::FirstProtocolWord(int64_t Offset) const {
    return ElementPosition(FCurrentWordSize, std::max<int64_t>(FProtocolWordSize, 1), Offset)
        .FirstWord;
}

void TPLCTag::ApplyTagSizeOnProtocol() {
    // Written only when it changes (see GetNewProtocolTagSize).
    const uint8_t wordSize = TagTypeWordSize(FTagType, FProtocolWordSize);
    if (FCurrentWordSize != wordSize)
        FCurrentWordSize = wordSize;
    const int64_t CW = FCurrentWordSize;
    const int64_t PW = std::max<int64_t>(FProtocolWordSize, 1);
    const int64_t n = PSize;
    const int64_t words = CW >= PW ? (CW / PW) * n : (n * CW + PW - 1) / PW;
    if (static_cast<int64_t>(FRawProtocolValues.size()) != words)
        FRawProtocolValues.resize(static_cast<size_t>(words), 0.0);
}

void TPLCTag::UpdateTagSizeOnProtocol() {
    if (!PProtocolDriver)
        return;
    ApplyTagSizeOnProtocol();
}

void TPLCTag::GetNewProtocolTagSize() {
    if (!PProtocolDriver) {
        FProtocolWordSize = 1;
        return;
    }
    // The rack, slot, station and file setters get here while the tag is registered,
    // and the driver's update thread reads these fields: write only what changes.
    TProtocolTagType kind = FProtocolTagType;
    // A driver reporting 0 bits would make every size computation divide by zero.
    const uint8_t wordSize = std::max<uint8_t>(PProtocolDriver->SizeOfTag(this, false, kind), 1);
    if (FProtocolTagType != kind)
        FProtocolTagType = kind;
    if (FProtocolWordSize != wordSize)
        FProtocolWordSize = wordSize;
    if (FTagType == pttDefault && FCurrentWordSize != wordSize)
        FCurrentWordSize = wordSize;
    UpdateTagSizeOnProtocol();
}

void TPLCTag::BuildTagRec(TTagRec& Tr, int32_t Count, int32_t Offset) {
    auto field = [](uint32_t v) {
        if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
            RangeError();
        return static_cast<int32_t>(v);
    };
    Tr.Rack = field(PRack);
    Tr.Slot = field(PSlot);
    Tr.Station = field(PStation);
    Tr.File_DB = field(PFile_DB);
    Tr.Address = field(PAddress);
    Tr.SubElement = field(PSubElement);
    const int64_t count = Count == 0 ? static_cast<int64_t>(PSize) : Count;
    const int64_t CW = FCurrentWordSize;
    const int64_t PW = std::max<int64_t>(FProtocolWordSize, 1);
    int64_t size, offset;
    if (CW >= PW) {
        size = (CW / PW) * count;
        offset = (CW / PW) * Offset;
    } else {
        offset = (CW * Offset) / PW;
        size = (CW * (Offset + count) + PW - 1) / PW - offset;
    }
    auto fits = [](int64_t v) {
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            RangeError();
        return static_cast<int32_t>(v);
    };
    Tr.Size = fits(size);
    Tr.Offset = fits(offset);
    Tr.RealOffset = Offset;
    Tr.Path = PPath.Get();
    Tr.ReadFunction = field(PReadFunction);
    Tr.WriteFunction = field(PWriteFunction);
    Tr.Retries = field(PRetries);
    Tr.UpdateTime = field(PUpdateTime);
    Tr.CallBack = MyTagCommandCallback();
}

TTagCommandCallBack TPLCTag::MyTagCommandCallback() {
    return TTagCommandCallBack::Bind<&TPLCTag::TagCommandCallback>(this);
}

double TPLCTag::GetAvgUpdateRate() const {
    if (FReadCount == 0)
        return -1.0;
    return static_cast<double>(FTotalTime) / static_cast<double>(FReadCount);
}

namespace {
int64_t MillisecondsBetween(TDateTime A, TDateTime B) {
    return std::llabs(MilliSecondsBetweenStamps(A, B));
}
} // namespace

int64_t TPLCTag::RemainingMiliseconds() {
    return static_cast<int64_t>(PUpdateTime) - MillisecondsBetween(CrossNow(), PValueTimestamp);
}

int64_t TPLCTag::RemainingMilisecondsForNextScan() {
    return static_cast<int64_t>(PUpdateTime) - MillisecondsBetween(CrossNow(), PLastScanTimestamp);
}

bool TPLCTag::IsValidTag() {
    return PValidTag;
}

void TPLCTag::SetTagValidity(bool TagValidity) {
    PValidTag = TagValidity;
}

bool TPLCTag::IsMyCallback(const TTagCommandCallBack& CBack) {
    return CBack.Data() == this;
}

void TPLCTag::RebuildTagGUID() {
    PGUID = CreateGUIDString();
    FGUIDPending = false;
}

void TPLCTag::SetTagGUID(const std::string& Value) {
    if (IsReading()) {
        PGUID = Value;
        FGUIDPending = false;
    }
}

void TPLCTag::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                 TTagCommand TagCommand, TProtocolIOResult LastResult,
                                 int32_t Offset) {
    if (!FFirtsRead && TagCommand == tcScanRead && LastResult == ioOk &&
        ValuesTimeStamp != PValueTimestamp) {
        FTotalTime += MillisecondsBetween(PValueTimestamp, ValuesTimeStamp);
        FReadCount += 1;
    }
    if (TagCommand == tcScanRead)
        PLastScanTimestamp = CrossNow();
    if (LastResult == ioOk)
        FFirtsRead = false;
    if (ResultCarriesValues(LastResult)) {
        const int64_t first = FirstProtocolWord(Offset);
        const int64_t size = static_cast<int64_t>(FRawProtocolValues.size());
        for (size_t i = 0; i < Values.size(); ++i) {
            const int64_t at = first + static_cast<int64_t>(i);
            if (at >= 0 && at < size)
                FRawProtocolValues[static_cast<size_t>(at)] = Values[i];
        }
    }
}

void TPLCTag::RebuildValues() {
    // The callback stores the words it is given into the very array; hand it a copy.
    const TArrayOfDouble raw = FRawProtocolValues;
    TagCommandCallback(raw, PValueTimestamp, tcInternalUpdate, ioOk, 0);
}

bool TagValuesDiffer(double A, double B) {
    return std::isnan(A) || std::isnan(B) || A != B;
}

void TPLCTag::ScanReadWholeTag() {
    if (!PProtocolDriver || !PAutoRead)
        return;
    TTagRec tr;
    BuildTagRec(tr, 0, 0);
    PProtocolDriver->ScanRead(tr);
}

void TPLCTag::ReadWholeTag() {
    if (!PProtocolDriver)
        return;
    TTagRec tr;
    BuildTagRec(tr, 0, 0);
    PProtocolDriver->Read(tr);
}

void TPLCTag::QueueWrite(const TArrayOfDouble& Words, int32_t Count, int32_t Offset,
                         bool WholeTag) {
    if (!PProtocolDriver) {
        TagCommandCallback(Words, CrossNow(), tcScanWrite, ioNullDriver, Offset);
        return;
    }
    if (PAutoWrite) {
        TTagRec tr;
        BuildTagRec(tr, WholeTag ? 0 : Count, WholeTag ? 0 : Offset);
        PProtocolDriver->ScanWrite(tr, Words);
        return;
    }
    // Applied locally only: neither a success nor a fault of the device link.
    TagCommandCallback(Words, CrossNow(), tcScanWrite, ioOk, WholeTag ? 0 : Offset);
    PCommWriteOk -= 1;
}

void TPLCTag::DirectWrite(const TArrayOfDouble& Words, int32_t Count, int32_t Offset,
                          bool WholeTag) {
    if (!PProtocolDriver) {
        TagCommandCallback(Words, CrossNow(), tcWrite, ioNullDriver, Offset);
        return;
    }
    TTagRec tr;
    BuildTagRec(tr, WholeTag ? 0 : Count, WholeTag ? 0 : Offset);
    PProtocolDriver->Write(tr, Words);
}

bool TPLCTag::ApplyResult(TTagCommand TagCommand, TProtocolIOResult LastResult, bool Accepted,
                          TDateTime ValuesTimeStamp, const std::function<bool()>& Store,
                          const TResultRules& Rules) {
    // Recorded first, so that the result events below can tell which outcome fired them.
    RecordStatus(TagCommand, LastResult);
    const bool isWrite = TagCommand == tcScanWrite || TagCommand == tcWrite;
    const bool counted = TagCommand != tcInternalUpdate;
    if (!Accepted) {
        if (isWrite)
            IncCommWriteFaults(1);
        else if (counted)
            IncCommReadFaults(1);
        return false;
    }
    bool changed = false;
    if (!isWrite) {
        changed = Store();
        PValueTimestamp = ValuesTimeStamp;
    }
    if (counted && LastResult == ioOk) {
        if (Rules.TracksModified && Rules.ModifiedBeforeCount)
            PModified = false;
        if (isWrite)
            IncCommWriteOK(1);
        else
            IncCommReadOK(1);
        if (Rules.TracksModified && !Rules.ModifiedBeforeCount)
            PModified = false;
    }
    if (isWrite) {
        changed = Store();
        if (Rules.WriteMovesTimestamp)
            PValueTimestamp = ValuesTimeStamp;
    }
    return changed;
}

void TPLCTag::RecordStatus(TTagCommand TagCommand, TProtocolIOResult LastResult) {
    switch (TagCommand) {
    case tcScanRead:
        PLastASyncReadCmdResult = LastResult;
        break;
    case tcScanWrite:
        PLastASyncWriteCmdResult = LastResult;
        break;
    case tcRead:
        PLastSyncReadCmdResult = LastResult;
        break;
    case tcWrite:
        PLastSyncWriteCmdResult = LastResult;
        break;
    case tcInternalUpdate:
        break;
    }
}

void TPLCTag::CompleteResult(TTagCommand TagCommand, TProtocolIOResult LastResult, bool Accepted,
                             bool Notify, bool NotifyUpdates, TDateTime PreviousTimestamp) {
    const bool isRead = TagCommand == tcScanRead || TagCommand == tcRead;
    // The first value is announced even when it equals the initial one; a failure
    // carries no value, so there is nothing to announce (the tag's initial 0 would
    // reach the page as if the device held it).
    if (Notify || (PFirstUpdate && Accepted)) {
        if (isRead)
            PFirstUpdate = false;
        NotifyChange();
    }
    if (NotifyUpdates && isRead && LastResult == ioOk && PValueTimestamp != PreviousTimestamp)
        NotifyUpdate();
}

void TPLCTag::ScanRead() {}

void TPLCTag::ScanWrite(const TArrayOfDouble&, uint32_t, uint32_t) {}

void TPLCTag::Read() {}

void TPLCTag::Write(const TArrayOfDouble&, uint32_t, uint32_t) {}

// ---- Settings ---------------------------------------------------------------------------

void TPLCTag::ChangeAddressField(uint32_t& Field, uint32_t Value, bool SizeBeforeRegister) {
    if (Field == Value)
        return;
    RemoveFromDriver();
    Field = Value;
    if (SizeBeforeRegister && !IsRestoring())
        GetNewProtocolTagSize();
    AddToDriver();
    if (!SizeBeforeRegister && !IsRestoring())
        GetNewProtocolTagSize();
}

void TPLCTag::SetPLCHack(uint32_t Value) {
    ChangeAddressField(PRack, Value, false);
}
void TPLCTag::SetPLCSlot(uint32_t Value) {
    ChangeAddressField(PSlot, Value, false);
}
void TPLCTag::SetPLCStation(uint32_t Value) {
    ChangeAddressField(PStation, Value, false);
}
void TPLCTag::SetMemFileDB(uint32_t Value) {
    ChangeAddressField(PFile_DB, Value, false);
}
void TPLCTag::SetMemAddress(uint32_t Value) {
    ChangeAddressField(PAddress, Value, true);
}
void TPLCTag::SetMemSubElement(uint32_t Value) {
    ChangeAddressField(PSubElement, Value, true);
}
void TPLCTag::SetMemReadFunction(uint32_t Value) {
    ChangeAddressField(PReadFunction, Value, true);
}
void TPLCTag::SetMemWriteFunction(uint32_t Value) {
    ChangeAddressField(PWriteFunction, Value, true);
}

void TPLCTag::SetPath(const std::string& Value) {
    if (PPath == Value)
        return;
    RemoveFromDriver();
    PPath = Value;
    if (!IsRestoring())
        GetNewProtocolTagSize();
    AddToDriver();
}

void TPLCTag::SetRefreshTime(TRefreshTime Value) {
    if (Value < 1 || Value > static_cast<TRefreshTime>(std::numeric_limits<int32_t>::max()))
        RangeError();
    if (PUpdateTime == Value)
        return;
    RemoveFromDriver();
    PUpdateTime = Value;
    AddToDriver();
}

void TPLCTag::SetRetries(uint32_t Value) {
    if (PRetries == Value)
        return;
    RemoveFromDriver();
    PRetries = Value;
    AddToDriver();
}

void TPLCTag::SetTagType(TTagType Value) {
    if (FTagType == Value)
        return;
    RemoveFromDriver();
    FTagType = Value;
    if (!IsRestoring()) {
        UpdateTagSizeOnProtocol();
        RebuildValues();
    }
    AddToDriver();
}

void TPLCTag::SetSwapBytes(bool Value) {
    if (FSwapBytes == Value)
        return;
    FSwapBytes = Value;
    RebuildValues();
}

void TPLCTag::SetSwapWords(bool Value) {
    if (FSwapWords == Value)
        return;
    FSwapWords = Value;
    RebuildValues();
}

void TPLCTag::SetSwapDWords(bool Value) {
    if (FSwapDWords == Value)
        return;
    FSwapDWords = Value;
    RebuildValues();
}

void TPLCTag::SetAutoRead(bool Value) {
    if (PAutoRead == Value)
        return;
    PAutoRead = Value;
    if (!PProtocolDriver)
        return;
    if (Value) {
        PLastScanTimestamp = CrossNow();
        PProtocolDriver->AddTag(this);
    } else {
        PProtocolDriver->RemoveTag(this);
    }
}

void TPLCTag::SetAutoWrite(bool Value) {
    PAutoWrite = Value;
}

void TPLCTag::SetProtocolDriver(TProtocolDriver* Value) {
    if (IsRestoring()) {
        if (FProtocoloOnLoading)
            RemoveFreeNotification(FProtocoloOnLoading);
        FProtocoloOnLoading = Value;
        if (Value)
            FreeNotification(Value);
        return;
    }
    if (Value == PProtocolDriver)
        return;
    RemoveDriver();
    if (Value) {
        PProtocolDriver = Value;
        FreeNotification(Value);
        GetNewProtocolTagSize();
        AddToDriver();
    }
}

void TPLCTag::Loaded() {
    TTag::Loaded();
    TProtocolDriver* remembered = FProtocoloOnLoading;
    FProtocoloOnLoading = nullptr;
    SetProtocolDriver(remembered);
    // Without a driver the size is computed all the same, on the protocol word size
    // the tag has, so that the raw words get their length.
    if (!PProtocolDriver)
        ApplyTagSizeOnProtocol();
    else
        UpdateTagSizeOnProtocol();
    FTagManager->AddTag(this);
}
