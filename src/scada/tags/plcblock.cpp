/*
 * Holds a block of elements and converts between tag elements and device words in both directions:
 * writes turn the given elements into device words before the base block sends them, and read
 * answers are turned back into elements and stored by the shared result rules. The deferred change
 * event gets a pointer to the block's own element array rather than a copy, so it sees the
 * elements as they are when it runs, and nothing has to be freed afterwards.
 */
#include "plcblock.h"

#include "exception.h"

#include <algorithm>

TPLCBlock::TPLCBlock(TComponent* AOwner) : TTagBlock(AOwner) {
    // The element array starts with one zero element.
    FValues.assign(1, 0.0);
}

TPLCBlock::~TPLCBlock() {
    Destroying();
    RemoveDriver();
    CancelPendingNotifications();
}

void TPLCBlock::SetSize(uint32_t n) {
    if (n == 0 || n == FSize)
        return;
    // While the block is being restored, ResizeBlock is called with false as its second argument.
    ResizeBlock(n, !IsRestoring());
}

TTagCommandCallBack TPLCBlock::MyTagCommandCallback() {
    return TTagCommandCallBack::Bind<&TPLCBlock::TagCommandCallback>(this);
}

bool TPLCBlock::IsMyCallback(const TTagCommandCallBack& CBack) {
    return CBack == TTagCommandCallBack::Bind<&TPLCBlock::TagCommandCallback>(this);
}

void TPLCBlock::ScanRead() {
    TTagBlock::ScanRead();
}

void TPLCBlock::Read() {
    TTagBlock::Read();
}

void TPLCBlock::ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    TTagBlock::ScanWrite(TagValuesToPLCValues(Values, Offset), Count, Offset);
}

void TPLCBlock::Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    TTagBlock::Write(TagValuesToPLCValues(Values, Offset), Count, Offset);
}

void TPLCBlock::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                   TTagCommand TagCommand, TProtocolIOResult LastResult,
                                   int32_t Offset) {
    if (IsDestroying())
        return;
    // Taken before the base callback, which may move FValueTimestamp; CompleteResult compares
    // against this earlier stamp.
    const TDateTime previousTimestamp = FValueTimestamp;
    TPLCTag::TagCommandCallback(Values, ValuesTimeStamp, TagCommand, LastResult, Offset);
    // A negative Offset is clamped to 0 for the conversion only; StoreElements still receives the
    // unclamped Offset.
    const TArrayOfDouble tagValues =
        PLCValuesToTagValues(Values, static_cast<uint32_t>(std::max<int32_t>(Offset, 0)));
    const bool accepted = ResultCarriesValues(LastResult);
    // StoreElements runs only inside ApplyResult, as the lambda, so the elements change only when
    // ApplyResult decides to store.
    const bool notify = ApplyResult(
        TagCommand, LastResult, accepted, ValuesTimeStamp,
        [&] { return StoreElements(tagValues, Offset); }, TResultRules{false, true, true});
    CompleteResult(TagCommand, LastResult, accepted, notify, true, previousTimestamp);
}

void* TPLCBlock::GetValueChangeData() {
    return &FValues;
}

void TPLCBlock::AsyncNotifyChange(void* Data) {
    if (FOnAsyncValueChange && Data)
        FOnAsyncValueChange(this, *static_cast<const TArrayOfDouble*>(Data));
}

// The data is the block's own element array; there is nothing to free.
void TPLCBlock::ReleaseChangeData(void*) {}

void TPLCBlock::MapElements(void*, void*) {
    throw Exception(SNoElementMapperTool);
}
