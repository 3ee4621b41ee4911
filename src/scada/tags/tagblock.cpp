/*
 * Implements the block tag: reads always ask for the whole block, writes with a non-zero Count go
 * either to the queued path (ScanWrite) or the direct one (Write), and element storage and
 * resizing keep FSize and the FValues array in step.
 */
#include "tagblock.h"

TTagBlock::TTagBlock(TComponent* AOwner) : TScanableTag<TPLCTag>(AOwner) {}

TTagBlock::~TTagBlock() {
    Destroying();
    // Unregister first, then release the elements.
    RemoveDriver();
    FValues.clear();
}

void TTagBlock::ScanRead() {
    ScanReadWholeTag();
}

void TTagBlock::Read() {
    ReadWholeTag();
}

void TTagBlock::ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    // A zero Count returns before any request is made, whether queued or direct.
    if (Count == 0)
        return;
    QueueWrite(Values, static_cast<int32_t>(Count), static_cast<int32_t>(Offset), false);
}

void TTagBlock::Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
    if (Count == 0)
        return;
    DirectWrite(Values, static_cast<int32_t>(Count), static_cast<int32_t>(Offset), false);
}

bool TTagBlock::StoreElements(const TArrayOfDouble& Values, int32_t Offset) {
    bool changed = false;
    for (size_t c = 0; c < Values.size(); ++c) {
        // The position is summed in 64 bits so Offset + c cannot wrap; a negative Offset skips the
        // leading values. With Offset -2 and three values, only the third is stored, at element 0.
        const int64_t at = static_cast<int64_t>(Offset) + static_cast<int64_t>(c);
        if (at < 0 || at >= static_cast<int64_t>(FValues.size()))
            continue;
        double& element = FValues[static_cast<size_t>(at)];
        // Once changed is true, the short-circuit skips the remaining comparisons, but every
        // in-range element is still stored.
        changed = changed || TagValuesDiffer(element, Values[c]);
        element = Values[c];
    }
    return changed;
}

void TTagBlock::ResizeBlock(uint32_t n, bool RecomputeProtocolSize) {
    // Size and elements change between RemoveFromDriver and AddToDriver, so the new registration
    // is made with the new size.
    RemoveFromDriver();
    SetElementCount(n);
    if (RecomputeProtocolSize)
        GetNewProtocolTagSize();
    AddToDriver();
}

void TTagBlock::SetElementCount(uint32_t n) {
    FSize = n;
    // Growing keeps the existing elements and appends zeros; shrinking drops the elements past n.
    FValues.resize(n, 0.0);
}
