// The Modbus scan planner's order and its choice of the block to read next. Every scan
// step offers each block of every station once, as a TReqItem; TReqPicker keeps, in
// that one pass, the candidate that sorting all of them by SortGenericTagListAt would
// put first among those the step may read, so a step costs one look at each block and
// no sort. Among candidates the order ranks alike, the first offered is kept.
#pragma once

#include "protocoltypes.h"

#include <cstdint>

// Order of the scan planner (negative = A first): blocks that need an update first,
// then the larger overdue ratio (milliseconds since the last update ÷ update rate, 0
// for an update rate of 0).
int32_t SortGenericTagList(const TReqItem& A, const TReqItem& B);
// The same order measured at the time stamp Now, so that a whole plan sees one clock.
int32_t SortGenericTagListAt(const TReqItem& A, const TReqItem& B, TDateTime Now);

class TReqPicker {
public:
    // Now: the clock of the whole plan. ReadSomethingAlways: with no block due, the
    // block closest to being due is read ahead, but never one whose reads keep
    // failing (it waits for its turn); without it, nothing is read then.
    TReqPicker(TDateTime Now, bool ReadSomethingAlways);

    void Offer(const TReqItem& Item);
    // The block to read, or null when the step reads nothing.
    const TReqItem* Choice() const;

private:
    TDateTime FNow;
    bool FReadSomethingAlways;
    // The first-ranked due candidate, and the first-ranked one that may be read ahead.
    TReqItem FDue, FAhead;
    bool FHasDue = false;
    bool FHasAhead = false;
};
