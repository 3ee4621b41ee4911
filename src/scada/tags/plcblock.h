// A block of Size numeric elements of one element type, converted between device
// words and element values.
#pragma once

#include "tagblock.h"

#include <cstdint>

// The text of MapElements' refusal (tests compare it).
inline constexpr const char* SNoElementMapperTool = "None element mapper tool has been assigned!";

class TPLCBlock : public TTagBlock {
public:
    explicit TPLCBlock(TComponent* AOwner);
    ~TPLCBlock() override;

    // Number of elements; 0 and the current size are ignored.
    void SetSize(uint32_t n);

    bool IsMyCallback(const TTagCommandCallBack& CBack) override;
    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;
    void ScanRead() override;
    void Read() override;
    // Values are elements; they are converted to device words (the words around a
    // partial range keep their last read contents) and sent for Count elements from
    // Offset.
    void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
    void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

    // Fails with "None element mapper tool has been assigned!": no tool is installed.
    virtual void MapElements(void* InsertHook, void* CreateProc);

protected:
    // The deferred event sees the block's elements as they are when it runs.
    void AsyncNotifyChange(void* Data) override;
    void* GetValueChangeData() override;
    void ReleaseChangeData(void* Data) override;
    TTagCommandCallBack MyTagCommandCallback() override;
};
