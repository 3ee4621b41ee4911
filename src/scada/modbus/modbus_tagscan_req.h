// The candidate list of the Modbus scan planner: one TReqItem per block of every
// station, rebuilt and sorted at every scan step so that the most overdue block comes
// first.
#pragma once

#include "protocoltypes.h"

#include <cstdint>
#include <functional>
#include <vector>

// Order of two candidates: negative = A first, 0 = no preference, positive = B first.
using TReqItemCompare = std::function<int32_t(const TReqItem& A, const TReqItem& B)>;

class TReqList {
public:
    void Add(const TReqItem& Item) { FItems.push_back(Item); }
    void Clear() { FItems.clear(); }
    int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
    bool IsEmpty() const { return FItems.empty(); }
    // The item at Index; raises "Out of bounds!" for an index outside the list.
    const TReqItem& GetItem(int32_t Index) const;
    const TReqItem& First() const { return GetItem(0); }
    // Sorts by Compare, which must be a consistent order while the sort runs. Items
    // that compare equal may end in any order.
    void Sort(const TReqItemCompare& Compare);
    // Room for Count items without reallocating while the list is filled.
    void Reserve(int32_t Count) { FItems.reserve(Count > 0 ? Count : 0); }

private:
    std::vector<TReqItem> FItems;
};
