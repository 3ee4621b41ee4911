// The base of multi-word tags: a device tag that owns an array of element values
// and reads or writes a range of them (an element count and offset) in one request.
#pragma once

#include "plctag.h"

#include <cstdint>

class TTagBlock : public TScanableTag<TPLCTag> {
public:
    explicit TTagBlock(TComponent* AOwner);
    ~TTagBlock() override;

    // Requests for the whole block (reads) or for Count elements from Offset (writes,
    // nothing when Count is 0). Values are device words.
    void ScanRead() override;
    void Read() override;
    void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

    const TArrayOfDouble& GetValues() const { return FValues; }

protected:
    // Stores Values at element Offset on (elements past the end are dropped); true
    // when an element changed (a NaN on either side counts as a change).
    bool StoreElements(const TArrayOfDouble& Values, int32_t Offset);
    // Unregisters, sets Size and the element count to n (kept elements unchanged, new
    // ones 0), optionally recomputes the protocol size, and registers again.
    void ResizeBlock(uint32_t n, bool RecomputeProtocolSize);
    // Sets Size and the element count to n as ResizeBlock does, for a tag that is not
    // registered: nothing is unregistered or registered.
    void SetElementCount(uint32_t n);

    TArrayOfDouble FValues;
};
