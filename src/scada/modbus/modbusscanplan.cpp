#include "modbusscanplan.h"

int32_t SortGenericTagListAt(const TReqItem& A, const TReqItem& B, TDateTime Now) {
    if (A.NeedUpdate && !B.NeedUpdate)
        return -1;
    if (B.NeedUpdate && !A.NeedUpdate)
        return 1;
    auto ratio = [Now](const TReqItem& item) {
        if (item.UpdateRate == 0)
            return 0.0;
        return static_cast<double>(MilliSecondsBetweenStamps(item.LastUpdate, Now)) /
               item.UpdateRate;
    };
    const double ra = ratio(A);
    const double rb = ratio(B);
    if (ra == rb)
        return 0;
    return ra > rb ? -1 : 1;
}

int32_t SortGenericTagList(const TReqItem& A, const TReqItem& B) {
    return SortGenericTagListAt(A, B, CrossNow());
}

TReqPicker::TReqPicker(TDateTime Now, bool ReadSomethingAlways)
    : FNow(Now), FReadSomethingAlways(ReadSomethingAlways) {}

void TReqPicker::Offer(const TReqItem& Item) {
    // A due block comes before every block that is not; among the due ones, and among
    // those that may be read ahead, the order of the sort decides.
    if (Item.NeedUpdate) {
        if (!FHasDue || SortGenericTagListAt(Item, FDue, FNow) < 0) {
            FDue = Item;
            FHasDue = true;
        }
    } else if (FReadSomethingAlways && !Item.BackedOff) {
        if (!FHasAhead || SortGenericTagListAt(Item, FAhead, FNow) < 0) {
            FAhead = Item;
            FHasAhead = true;
        }
    }
}

const TReqItem* TReqPicker::Choice() const {
    if (FHasDue)
        return &FDue;
    return FHasAhead ? &FAhead : nullptr;
}
