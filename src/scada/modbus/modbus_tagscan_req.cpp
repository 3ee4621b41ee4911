/*
 * Bounds-checked access to the planner's candidate list, and a sort that turns the three-way
 * Compare into the strict less-than that std::sort needs.
 */
#include "modbus_tagscan_req.h"

#include "hsexception.h"
#include "hsstrings.h"

#include <algorithm>

const TReqItem& TReqList::GetItem(int32_t Index) const {
    if (Index < 0 || Index >= GetCount())
        throw Exception(SOutOfBounds);
    return FItems[Index];
}

void TReqList::Sort(const TReqItemCompare& Compare) {
    std::sort(FItems.begin(), FItems.end(),
              [&Compare](const TReqItem& A, const TReqItem& B) { return Compare(A, B) < 0; });
}
