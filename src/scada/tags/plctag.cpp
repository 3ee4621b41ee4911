/*
 * Forms the base of device tags: it holds the device address, registers the tag with a protocol
 * driver and keeps the tag's raw device words. Address setters unregister the tag, change the
 * field, ask the driver for its word width through GetNewProtocolTagSize and register again. The
 * raw word array is sized from the element count and the tag and protocol word sizes. Reads and
 * writes reach the driver as a TTagRec from BuildTagRec, and results return through the virtual
 * TagCommandCallback, whose overrides use ApplyResult and CompleteResult to count, store and
 * announce. A driver set while loading is only remembered, and Loaded attaches it.
 */
#include "plctag.h"

#include "exception.h"
#include "guid.h"
#include "protocoldriver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Raised when a setting does not fit the int32_t fields of a TTagRec.
[[noreturn]] void RangeError() {
    throw Exception(SRangeError);
}

} // namespace

// ---- Device tag ------------------------------------------------------------------------

TPLCTag::TPLCTag(TComponent* AOwner)
    : TTag(AOwner), FRawProtocolValues(1, 0.0), FTagManager(GetTagManager()),
      FValueTimestamp(CrossNow()) {
    // Registration with the tag manager waits for Loaded; the destructor removes it.
    FAutoRead = true;
    FAutoWrite = true;
    FSize = 1;
    FRetries = 1;
}

TPLCTag::~TPLCTag() {
    Destroying();
    RemoveDriver();
    FTagManager->RemoveTag(this);
}

void TPLCTag::RemoveDriver() {
    // Unregisters only when auto read put the tag in the driver, matching AddToDriver.
    RemoveFromDriver();
    if (FProtocolDriver)
        RemoveFreeNotification(FProtocolDriver);
    FProtocolDriver = nullptr;
}

void TPLCTag::Notification(TComponent* AComponent, TOperation Operation) {
    TTag::Notification(AComponent, Operation);
    // A driver going away without having told us: forget it, it can no longer be used.
    if (Operation == opRemove && AComponent != nullptr) {
        if (AComponent == FProtocolDriver)
            FProtocolDriver = nullptr;
        // The loading driver is forgotten too, so Loaded never attaches a removed component.
        if (AComponent == FProtocoloOnLoading)
            FProtocoloOnLoading = nullptr;
    }
}

void TPLCTag::RemoveFromDriver() {
    if (FProtocolDriver && FAutoRead)
        FProtocolDriver->RemoveTag(this);
}

void TPLCTag::AddToDriver() {
    if (FProtocolDriver && FAutoRead)
        FProtocolDriver->AddTag(this);
}

// Built fresh on every call, so type and swap changes apply to the next conversion without further
// steps.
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

uint64_t TPLCTag::GetElementBits() const {
    return Conversion().ElementBits(FRawProtocolValues);
}

void TPLCTag::ScanWriteElementBits(uint64_t Bits) {
    const TArrayOfDouble words = Conversion().ElementBitsToPLCValues(Bits, FRawProtocolValues);
    // The bits go out as a queued write of the whole tag, with FModified set beforehand.
    FModified = true;
    QueueWrite(words, 0, 0, true);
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
    const int64_t n = FSize;
    // An element of CW bits takes CW / PW words when it is at least one protocol word; smaller
    // elements are packed, ceil(n * CW / PW). For example, 32-bit values on 16-bit words with n =
    // 4 give 8 words, and 1-bit values on 16-bit words with n = 20 give (20 + 15) / 16 = 2 words.
    const int64_t words = CW >= PW ? (CW / PW) * n : (n * CW + PW - 1) / PW;
    // resize keeps the words already held and fills new ones with 0.
    if (static_cast<int64_t>(FRawProtocolValues.size()) != words)
        FRawProtocolValues.resize(static_cast<size_t>(words), 0.0);
}

void TPLCTag::UpdateTagSizeOnProtocol() {
    // Without a driver, only Loaded sizes the array, by calling ApplyTagSizeOnProtocol directly.
    if (!FProtocolDriver)
        return;
    ApplyTagSizeOnProtocol();
}

void TPLCTag::GetNewProtocolTagSize() {
    if (!FProtocolDriver) {
        FProtocolWordSize = 1;
        return;
    }
    // The rack, slot, station and file setters get here while the tag is registered,
    // and the driver's update thread reads these fields: write only what changes.
    TProtocolTagType kind = FProtocolTagType;
    // A driver reporting 0 bits would make every size computation divide by zero.
    const uint8_t wordSize = std::max<uint8_t>(FProtocolDriver->SizeOfTag(this, false, kind), 1);
    // SizeOfTag may report a protocol tag type back through kind.
    if (FProtocolTagType != kind)
        FProtocolTagType = kind;
    if (FProtocolWordSize != wordSize)
        FProtocolWordSize = wordSize;
    // Only the default tag type follows the driver's word; other types keep their own width from
    // TagTypeWordSize.
    if (FTagType == pttDefault && FCurrentWordSize != wordSize)
        FCurrentWordSize = wordSize;
    UpdateTagSizeOnProtocol();
}

void TPLCTag::BuildTagRec(TTagRec& Tr, int32_t Count, int32_t Offset) {
    // Unsigned settings above INT32_MAX throw rather than wrap in the record's int32_t fields.
    auto field = [](uint32_t v) {
        if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
            RangeError();
        return static_cast<int32_t>(v);
    };
    Tr.Rack = field(FRack);
    Tr.Slot = field(FSlot);
    Tr.Station = field(FStation);
    Tr.File_DB = field(PFile_DB);
    Tr.Address = field(FAddress);
    Tr.SubElement = field(FSubElement);
    // A count of 0 asks for the whole tag.
    const int64_t count = Count == 0 ? static_cast<int64_t>(FSize) : Count;
    const int64_t CW = FCurrentWordSize;
    const int64_t PW = std::max<int64_t>(FProtocolWordSize, 1);
    int64_t size, offset;
    if (CW >= PW) {
        size = (CW / PW) * count;
        offset = (CW / PW) * Offset;
    } else {
        // Packed elements start at the word holding the first bit and run through the word holding
        // the last. With 1-bit elements on 16-bit words, Offset 14 and count 4 give offset 14 / 16
        // = 0 and end (18 + 15) / 16 = 2, so size 2.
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
    // RealOffset keeps the element offset that the word offset was computed from.
    Tr.RealOffset = Offset;
    Tr.Path = FPath.Get();
    Tr.ReadFunction = field(FReadFunction);
    Tr.WriteFunction = field(FWriteFunction);
    Tr.Retries = field(FRetries);
    Tr.UpdateTime = field(FUpdateTime);
    // Virtual, so the subclass's callback is the one bound into the record.
    Tr.CallBack = MyTagCommandCallback();
}

TDeviceNeeds TPLCTag::GetDeviceNeeds() {
    TDeviceNeeds needs;
    needs.Station = static_cast<int32_t>(GetPLCStation());
    needs.Address = static_cast<int32_t>(GetMemAddress());
    needs.Size = GetTagSizeOnProtocol();
    // A value of several protocol words must come from one answer.
    const int64_t perValue = FCurrentWordSize / std::max<int64_t>(FProtocolWordSize, 1);
    // 32-bit values on 16-bit words give perValue 2, and ValueSize 2 when Size is even; otherwise
    // ValueSize keeps its default.
    if (perValue > 1 && needs.Size % perValue == 0)
        needs.ValueSize = static_cast<int32_t>(perValue);
    needs.ReadFunction = static_cast<int32_t>(GetMemReadFunction());
    needs.WriteFunction = static_cast<int32_t>(GetMemWriteFunction());
    needs.ScanTime = static_cast<int32_t>(GetRefreshTime());
    return needs;
}

TTagCommandCallBack TPLCTag::MyTagCommandCallback() {
    return TTagCommandCallBack::Bind<&TPLCTag::TagCommandCallback>(this);
}

double TPLCTag::GetAvgUpdateRate() const {
    // -1 means no read interval has been counted yet.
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
    // Negative once the value is overdue: an update time of 1000 with a value 1200 ms old gives
    // -200.
    return static_cast<int64_t>(FUpdateTime) - MillisecondsBetween(CrossNow(), FValueTimestamp);
}

int64_t TPLCTag::RemainingMilisecondsForNextScan() {
    return static_cast<int64_t>(FUpdateTime) - MillisecondsBetween(CrossNow(), FLastScanTimestamp);
}

bool TPLCTag::IsValidTag() {
    return FValidTag;
}

void TPLCTag::SetTagValidity(bool TagValidity) {
    FValidTag = TagValidity;
}

bool TPLCTag::IsMyCallback(const TTagCommandCallBack& CBack) {
    // Any callback bound to this object matches, whatever member it calls.
    return CBack.Data() == this;
}

void TPLCTag::RebuildTagGUID() {
    FGUID = CreateGUIDString();
    FGUIDPending = false;
}

void TPLCTag::SetTagGUID(const std::string& Value) {
    // Outside of reading the value is ignored; RebuildTagGUID is the way to get a new one.
    if (IsReading()) {
        FGUID = Value;
        FGUIDPending = false;
    }
}

void TPLCTag::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                 TTagCommand TagCommand, TProtocolIOResult LastResult,
                                 int32_t Offset) {
    // Intervals are counted only for successful scan reads after the first one that carry a new
    // timestamp. Each interval runs from the previous value's timestamp, which this base callback
    // does not move.
    if (!FFirtsRead && TagCommand == tcScanRead && LastResult == ioOk &&
        ValuesTimeStamp != FValueTimestamp) {
        FTotalTime += MillisecondsBetween(FValueTimestamp, ValuesTimeStamp);
        FReadCount += 1;
    }
    if (TagCommand == tcScanRead)
        FLastScanTimestamp = CrossNow();
    // Cleared after the statistics test, so the first successful read never counts as an interval.
    if (LastResult == ioOk)
        FFirtsRead = false;
    if (ResultCarriesValues(LastResult)) {
        // Words land from the protocol word of element Offset onward; any that fall outside the
        // raw array are dropped.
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
    // Replayed as tcInternalUpdate, which ApplyResult counts neither as a read nor as a fault.
    TagCommandCallback(raw, FValueTimestamp, tcInternalUpdate, ioOk, 0);
}

bool TagValuesDiffer(double A, double B) {
    // NaN never equals itself, so a NaN on either side always counts as a difference.
    return std::isnan(A) || std::isnan(B) || A != B;
}

void TPLCTag::ScanReadWholeTag() {
    // Whole-tag scan reads need auto read; ReadWholeTag below does not.
    if (!FProtocolDriver || !FAutoRead)
        return;
    TTagRec tr;
    BuildTagRec(tr, 0, 0);
    FProtocolDriver->ScanRead(tr);
}

void TPLCTag::ReadWholeTag() {
    if (!FProtocolDriver)
        return;
    TTagRec tr;
    BuildTagRec(tr, 0, 0);
    FProtocolDriver->Read(tr);
}

void TPLCTag::QueueWrite(const TArrayOfDouble& Words, int32_t Count, int32_t Offset,
                         bool WholeTag) {
    if (!FProtocolDriver) {
        // Without a driver, the result comes back at once as ioNullDriver.
        TagCommandCallback(Words, CrossNow(), tcScanWrite, ioNullDriver, Offset);
        return;
    }
    if (FAutoWrite) {
        TTagRec tr;
        BuildTagRec(tr, WholeTag ? 0 : Count, WholeTag ? 0 : Offset);
        FProtocolDriver->ScanWrite(tr, Words);
        return;
    }
    // Applied locally only: neither a success nor a fault of the device link.
    TagCommandCallback(Words, CrossNow(), tcScanWrite, ioOk, WholeTag ? 0 : Offset);
    // Offsets the write-OK count that an override going through ApplyResult adds for an ioOk
    // write.
    FCommWriteOk -= 1;
}

void TPLCTag::DirectWrite(const TArrayOfDouble& Words, int32_t Count, int32_t Offset,
                          bool WholeTag) {
    if (!FProtocolDriver) {
        TagCommandCallback(Words, CrossNow(), tcWrite, ioNullDriver, Offset);
        return;
    }
    // Sent directly, whatever FAutoWrite holds.
    TTagRec tr;
    BuildTagRec(tr, WholeTag ? 0 : Count, WholeTag ? 0 : Offset);
    FProtocolDriver->Write(tr, Words);
}

bool TPLCTag::ApplyResult(TTagCommand TagCommand, TProtocolIOResult LastResult, bool Accepted,
                          TDateTime ValuesTimeStamp, const std::function<bool()>& Store,
                          const TResultRules& Rules) {
    // Recorded first, so that the result events below can tell which outcome fired them.
    RecordStatus(TagCommand, LastResult);
    const bool isWrite = TagCommand == tcScanWrite || TagCommand == tcWrite;
    const bool counted = TagCommand != tcInternalUpdate;
    // A refused result stores nothing and counts a fault, except tcInternalUpdate, which counts
    // nothing.
    if (!Accepted) {
        if (isWrite)
            IncCommWriteFaults(1);
        else if (counted)
            IncCommReadFaults(1);
        return false;
    }
    bool changed = false;
    // Reads store before the counters move and writes after, so counter events see the new value
    // on a read and the old one on a write.
    if (!isWrite) {
        changed = Store();
        FValueTimestamp = ValuesTimeStamp;
    }
    if (counted && LastResult == ioOk) {
        // Only ioOk results of counted commands clear FModified, before or after the OK counter as
        // the rules ask.
        if (Rules.TracksModified && Rules.ModifiedBeforeCount)
            FModified = false;
        if (isWrite)
            IncCommWriteOK(1);
        else
            IncCommReadOK(1);
        if (Rules.TracksModified && !Rules.ModifiedBeforeCount)
            FModified = false;
    }
    if (isWrite) {
        changed = Store();
        // A write moves the timestamp only when the rules ask; a read always takes the result's
        // timestamp.
        if (Rules.WriteMovesTimestamp)
            FValueTimestamp = ValuesTimeStamp;
    }
    return changed;
}

void TPLCTag::RecordStatus(TTagCommand TagCommand, TProtocolIOResult LastResult) {
    switch (TagCommand) {
    case tcScanRead:
        FLastASyncReadCmdResult = LastResult;
        break;
    case tcScanWrite:
        FLastASyncWriteCmdResult = LastResult;
        break;
    case tcRead:
        FLastSyncReadCmdResult = LastResult;
        break;
    case tcWrite:
        FLastSyncWriteCmdResult = LastResult;
        break;
    // Leaves every recorded result as it was.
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
    if (Notify || (FFirstUpdate && Accepted)) {
        // Only reads end the first-update state, so an accepted write announces but leaves
        // FFirstUpdate set for the next read.
        if (isRead)
            FFirstUpdate = false;
        NotifyChange();
    }
    // Update events come only when asked, for successful reads whose timestamp moved past
    // PreviousTimestamp.
    if (NotifyUpdates && isRead && LastResult == ioOk && FValueTimestamp != PreviousTimestamp)
        NotifyUpdate();
}

// The base operations do nothing; subclasses that move values override them.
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
    // SizeBeforeRegister chooses whether the driver's word width is asked before or after the tag
    // registers again. The address, sub-element and function setters size first; the rack, slot,
    // station and file setters size after. While restoring no size is computed; Loaded does it.
    if (SizeBeforeRegister && !IsRestoring())
        GetNewProtocolTagSize();
    AddToDriver();
    if (!SizeBeforeRegister && !IsRestoring())
        GetNewProtocolTagSize();
}

void TPLCTag::SetPLCHack(uint32_t Value) {
    ChangeAddressField(FRack, Value, false);
}
void TPLCTag::SetPLCSlot(uint32_t Value) {
    ChangeAddressField(FSlot, Value, false);
}
void TPLCTag::SetPLCStation(uint32_t Value) {
    ChangeAddressField(FStation, Value, false);
}
void TPLCTag::SetMemFileDB(uint32_t Value) {
    ChangeAddressField(PFile_DB, Value, false);
}
void TPLCTag::SetMemAddress(uint32_t Value) {
    ChangeAddressField(FAddress, Value, true);
}
void TPLCTag::SetMemSubElement(uint32_t Value) {
    ChangeAddressField(FSubElement, Value, true);
}
void TPLCTag::SetMemReadFunction(uint32_t Value) {
    ChangeAddressField(FReadFunction, Value, true);
}
void TPLCTag::SetMemWriteFunction(uint32_t Value) {
    ChangeAddressField(FWriteFunction, Value, true);
}

void TPLCTag::SetPath(const std::string& Value) {
    if (FPath == Value)
        return;
    RemoveFromDriver();
    FPath = Value;
    // The path is sized before registering, like the address.
    if (!IsRestoring())
        GetNewProtocolTagSize();
    AddToDriver();
}

void TPLCTag::SetRefreshTime(TRefreshTime Value) {
    // Checked before the equality test; the upper bound matches the int32_t UpdateTime field that
    // BuildTagRec fills.
    if (Value < 1 || Value > static_cast<TRefreshTime>(std::numeric_limits<int32_t>::max()))
        RangeError();
    if (FUpdateTime == Value)
        return;
    RemoveFromDriver();
    FUpdateTime = Value;
    AddToDriver();
}

void TPLCTag::SetRetries(uint32_t Value) {
    if (FRetries == Value)
        return;
    RemoveFromDriver();
    FRetries = Value;
    AddToDriver();
}

void TPLCTag::SetTagType(TTagType Value) {
    if (FTagType == Value)
        return;
    RemoveFromDriver();
    FTagType = Value;
    // The raw words are resized and replayed under the new type while the tag is unregistered;
    // while restoring, neither step runs.
    if (!IsRestoring()) {
        UpdateTagSizeOnProtocol();
        RebuildValues();
    }
    AddToDriver();
}

void TPLCTag::SetLayout(TTagType Type, bool SwapBytes, bool SwapWords, bool SwapDWords) {
    // Swaps are stored first so that the single replay, by SetTagType or RebuildValues, uses them.
    const bool swapsChange =
        FSwapBytes != SwapBytes || FSwapWords != SwapWords || FSwapDWords != SwapDWords;
    FSwapBytes = SwapBytes;
    FSwapWords = SwapWords;
    FSwapDWords = SwapDWords;
    if (FTagType != Type)
        SetTagType(Type); // replays the words with the new swaps too
    else if (swapsChange)
        RebuildValues();
}

void TPLCTag::SetSwapBytes(bool Value) {
    if (FSwapBytes == Value)
        return;
    // Swap changes replay the words without re-registering.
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
    if (FAutoRead == Value)
        return;
    FAutoRead = Value;
    if (!FProtocolDriver)
        return;
    if (Value) {
        // Restarting the scan clock makes RemainingMilisecondsForNextScan count from registration.
        FLastScanTimestamp = CrossNow();
        FProtocolDriver->AddTag(this);
    } else {
        FProtocolDriver->RemoveTag(this);
    }
}

void TPLCTag::SetAutoWrite(bool Value) {
    // Only QueueWrite reads this; registration is unaffected.
    FAutoWrite = Value;
}

void TPLCTag::SetProtocolDriver(TProtocolDriver* Value) {
    // While loading, the driver is only remembered, with a free notification so its removal clears
    // the field; Loaded attaches it.
    if (IsRestoring()) {
        if (FProtocoloOnLoading)
            RemoveFreeNotification(FProtocoloOnLoading);
        FProtocoloOnLoading = Value;
        if (Value)
            FreeNotification(Value);
        return;
    }
    if (Value == FProtocolDriver)
        return;
    RemoveDriver();
    if (Value) {
        FProtocolDriver = Value;
        FreeNotification(Value);
        // DriverAttaching comes first so a subclass can size itself before AddToDriver registers
        // the tag.
        DriverAttaching();
        GetNewProtocolTagSize();
        AddToDriver();
    }
}

void TPLCTag::Loaded() {
    TTag::Loaded();
    TProtocolDriver* remembered = FProtocoloOnLoading;
    // Cleared before the call so the remembered pointer does not outlive loading.
    FProtocoloOnLoading = nullptr;
    SetProtocolDriver(remembered);
    // Without a driver the size is computed all the same, on the protocol word size
    // the tag has, so that the raw words get their length.
    if (!FProtocolDriver)
        ApplyTagSizeOnProtocol();
    else
        UpdateTagSizeOnProtocol();
    // Registration with the tag manager comes last, after the driver and sizes are set.
    FTagManager->AddTag(this);
}
