// A tag that lives at an address in a device and is served by a protocol driver:
// address settings, registration with the driver, the tag's size in protocol words,
// the request record, the last raw protocol words, scan timing and the validity flag.
// The conversion between protocol words and tag elements is in tagconversion.h, the
// tag manager that keeps tag identifications unique in tagmanager.h.
#pragma once

#include "protocoltypes.h"
#include "tag.h"
#include "tagconversion.h"
#include "tagmanager.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TProtocolDriver;

// Two values differ; a NaN on either side counts as different.
bool TagValuesDiffer(double A, double B);

class TPLCTag : public TTag, public IManagedTagInterface, public ITagDriverLink {
public:
    explicit TPLCTag(TComponent* AOwner);
    ~TPLCTag() override;

    // Fills a request for Count elements (0 = Size) from element Offset.
    virtual void BuildTagRec(TTagRec& Tr, int32_t Count, int32_t Offset);
    int32_t GetTagSizeOnProtocol() const { return static_cast<int32_t>(FRawProtocolValues.size()); }
    // Average milliseconds between scanned values, or -1.0 before the first interval.
    double GetAvgUpdateRate() const;

    // The device memory the tag occupies: its station, address, read and write
    // functions, scan time and its size in protocol words.
    virtual TDeviceNeeds GetDeviceNeeds();
    virtual bool IsMyCallback(const TTagCommandCallBack& CBack);
    virtual int64_t RemainingMiliseconds();
    virtual int64_t RemainingMilisecondsForNextScan();
    virtual bool IsValidTag();
    virtual void SetTagValidity(bool TagValidity);
    virtual TArrayOfDouble PLCValuesToTagValues(const TArrayOfDouble& Values, uint32_t Offset);
    virtual TArrayOfDouble TagValuesToPLCValues(const TArrayOfDouble& Values, uint32_t Offset);
    // The bits of the tag's first element as last held (TTagConversion::ElementBits):
    // exact for 64-bit integers, which its value as a double is not.
    uint64_t GetElementBits() const;
    // Starts a queued write of the first element given by its bits (the swaps applied,
    // TTagConversion::ElementBitsToPLCValues): the whole tag in one request. Fails with
    // a range error when the tag is narrower than its element.
    void ScanWriteElementBits(uint64_t Bits);

    void RebuildTagGUID() override;
    // Unregisters from the driver (when AutoRead) and forgets it.
    void RemoveDriver() override;

    virtual void SetSwapDWords(bool Value);
    virtual void SetSwapWords(bool Value);
    virtual void SetSwapBytes(bool Value);
    virtual void SetAutoRead(bool Value);
    virtual void SetAutoWrite(bool Value);
    virtual void SetMemAddress(uint32_t Value);
    virtual void SetMemFileDB(uint32_t Value);
    virtual void SetMemReadFunction(uint32_t Value);
    virtual void SetMemWriteFunction(uint32_t Value);
    virtual void SetMemSubElement(uint32_t Value);
    virtual void SetPath(const std::string& Value);
    virtual void SetPLCStation(uint32_t Value);
    virtual void SetPLCHack(uint32_t Value);
    virtual void SetPLCSlot(uint32_t Value);
    // 1 ... 2147483647 ms; other values fail with a range error.
    virtual void SetRefreshTime(TRefreshTime Value);
    void SetUpdateTime(TRefreshTime Value) { SetRefreshTime(Value); }
    virtual void SetProtocolDriver(TProtocolDriver* Value);
    virtual void SetTagType(TTagType Value);
    // The element type and the three swaps at once: the stored words are replayed once
    // (not once per setting that changes), as a tag made for a known layout wants.
    void SetLayout(TTagType Type, bool SwapBytes, bool SwapWords, bool SwapDWords);
    // The retry setting travels in every request: unregister, store, register.
    void SetRetries(uint32_t Value);

    // The result callback of requests; Values are protocol words, Offset in elements.
    virtual void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                    TTagCommand TagCommand, TProtocolIOResult LastResult,
                                    int32_t Offset);
    virtual void ScanRead();
    virtual void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset);
    virtual void Read();
    virtual void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset);

    TProtocolDriver* GetProtocolDriver() const { return FProtocolDriver; }
    // Whether a result carries values the tag takes over: ioOk, or ioNullDriver when
    // the tag has no driver (its own local result). A driver answers ioNullDriver
    // when its port is not active: nothing reached the device, so that is a fault.
    bool ResultCarriesValues(TProtocolIOResult LastResult) const {
        return LastResult == ioOk || (LastResult == ioNullDriver && !FProtocolDriver);
    }
    TTagType GetTagType() const { return FTagType; }
    bool GetSwapBytes() const { return FSwapBytes; }
    bool GetSwapWords() const { return FSwapWords; }
    bool GetSwapDWords() const { return FSwapDWords; }
    bool GetSyncWrites() const { return FSyncWrites; }
    void SetSyncWrites(bool Value) { FSyncWrites = Value; }
    bool GetModified() const { return FModified; }
    TDateTime GetValueTimestamp() const { return FValueTimestamp; }
    TProtocolIOResult GetLastSyncReadStatus() const { return FLastSyncReadCmdResult; }
    TProtocolIOResult GetLastSyncWriteStatus() const { return FLastSyncWriteCmdResult; }
    TProtocolIOResult GetLastASyncReadStatus() const { return FLastASyncReadCmdResult; }
    TProtocolIOResult GetLastASyncWriteStatus() const { return FLastASyncWriteCmdResult; }
    const std::string& GetTagGUID() const { return TagGUID(); }
    // Accepted only while the tag is being restored; ignored otherwise.
    void SetTagGUID(const std::string& Value);
    TProtocolTagType GetProtocolTagType() const { return FProtocolTagType; }
    uint8_t GetProtocolWordSize() const { return FProtocolWordSize; }
    uint8_t GetCurrentWordSize() const { return FCurrentWordSize; }
    const TArrayOfDouble& GetRawProtocolValues() const { return FRawProtocolValues; }

protected:
    void Loaded() override;
    void Notification(TComponent* AComponent, TOperation Operation) override;

    virtual void UpdateTagSizeOnProtocol();
    // Called when a new driver is set, before the size on it is asked and the tag
    // registers: a tag whose element count depends on the driver's word sets it here,
    // so that it registers once with its right size.
    virtual void DriverAttaching() {}
    // Replays the stored words through the result callback (tcInternalUpdate).
    virtual void RebuildValues();
    // The most derived result callback, bound to this tag.
    virtual TTagCommandCallBack MyTagCommandCallback();

    bool IsRestoring() const { return IsLoading() || IsReading(); }
    // Asks the driver for the protocol word size and recomputes the size on it.
    void GetNewProtocolTagSize();
    // Unregister / register with the driver, each only with a driver and AutoRead.
    void RemoveFromDriver();
    void AddToDriver();
    // The setters of the address fields: unregister, store, (recompute the size), register.
    void ChangeAddressField(uint32_t& Field, uint32_t Value, bool SizeBeforeRegister);
    TTagConversion Conversion() const;
    // Request paths shared by the concrete tags. Words go to the driver in a request
    // for Count elements from Offset, or for the whole tag when WholeTag is set. A
    // queued write with AutoWrite off is applied at once through the callback (at
    // Offset, or 0 for WholeTag) and counted neither as success nor as fault. Without
    // a driver the words come back at once with ioNullDriver at Offset.
    void ScanReadWholeTag();
    void ReadWholeTag();
    void QueueWrite(const TArrayOfDouble& Words, int32_t Count, int32_t Offset, bool WholeTag);
    void DirectWrite(const TArrayOfDouble& Words, int32_t Count, int32_t Offset, bool WholeTag);
    // How a kind of tag keeps its books on a result.
    struct TResultRules {
        bool ModifiedBeforeCount; // Modified is cleared before the success counter fires
        bool TracksModified;      // a confirmed result clears Modified
        bool WriteMovesTimestamp; // a confirmed write moves ValueTimestamp too
    };
    // The bookkeeping of a value result. LastResult goes to the last-status property of
    // TagCommand first, so the result events see it. Reads and internal updates: an Accepted
    // result is stored (Store answers whether a value changed) and moves
    // ValueTimestamp; a successful device read counts as read ok, any other device
    // read as a read fault (internal updates never count). Writes: an Accepted result
    // counts as write ok when it is ioOk, then is stored; any other as a write fault.
    // Returns whether a stored value changed.
    bool ApplyResult(TTagCommand TagCommand, TProtocolIOResult LastResult, bool Accepted,
                     TDateTime ValuesTimeStamp, const std::function<bool()>& Store,
                     const TResultRules& Rules);
    // The steps that end every value result (its status is recorded already): when
    // Notify is set, or the first update is still pending
    // and the result was Accepted (it carried values), the change sequence runs (a
    // read ends the pending first update); with NotifyUpdates, a successful read that
    // moved the time stamp from PreviousTimestamp fires OnUpdate.
    void CompleteResult(TTagCommand TagCommand, TProtocolIOResult LastResult, bool Accepted,
                        bool Notify, bool NotifyUpdates, TDateTime PreviousTimestamp);
    // LastResult into the last-status property of TagCommand (internal updates: none).
    void RecordStatus(TTagCommand TagCommand, TProtocolIOResult LastResult);
    // First protocol word of element Offset.
    int64_t FirstProtocolWord(int64_t Offset) const;
    // Takes the element width from TagType (pttDefault: the protocol word size) and
    // resizes the raw words to the count that it, PW and Size give.
    void ApplyTagSizeOnProtocol();

    TArrayOfDouble FRawProtocolValues;
    int64_t FTotalTime = 0;
    int64_t FReadCount = 0;
    bool FFirtsRead = true;
    TProtocolDriver* FProtocoloOnLoading = nullptr;
    bool FValidTag = false;
    bool FModified = false;
    TTagManager* FTagManager = nullptr;
    bool FSyncWrites = false;
    TProtocolDriver* FProtocolDriver = nullptr;
    // Read by the driver's update thread while it looks for due tags (the tag's other
    // settings only change while it is unregistered).
    std::atomic<TDateTime> FLastScanTimestamp{0};
    std::atomic<TDateTime> FValueTimestamp{0};
    TProtocolIOResult FLastSyncReadCmdResult = ioNone;
    TProtocolIOResult FLastSyncWriteCmdResult = ioNone;
    TProtocolIOResult FLastASyncReadCmdResult = ioNone;
    TProtocolIOResult FLastASyncWriteCmdResult = ioNone;
    TProtocolTagType FProtocolTagType = ptBit;
    TTagType FTagType = pttDefault;
    bool FSwapDWords = false;
    bool FSwapWords = false;
    bool FSwapBytes = false;
    uint8_t FProtocolWordSize = 1;
    uint8_t FCurrentWordSize = 1;
};

// A device tag that offers IScanableTagInterface through its own operations.
// The driver's update thread calls a registered tag's virtual operations at any
// time, so the destructor of the most derived class must unregister the tag first
// (RemoveDriver), before any base destructor changes the object's type; this base
// unregisters too, for classes that do not.
template <class TBase> class TScanableTag : public TBase, public IScanableTagInterface {
public:
    explicit TScanableTag(TComponent* AOwner) : TBase(AOwner) {}
    ~TScanableTag() override {
        this->Destroying();
        this->RemoveDriver();
    }

    TDeviceNeeds GetDeviceNeeds() override { return TBase::GetDeviceNeeds(); }
    int64_t RemainingMiliseconds() override { return TBase::RemainingMiliseconds(); }
    int64_t RemainingMilisecondsForNextScan() override {
        return TBase::RemainingMilisecondsForNextScan();
    }
    bool IsValidTag() override { return TBase::IsValidTag(); }
    bool IsMyCallback(const TTagCommandCallBack& CBack) override {
        return TBase::IsMyCallback(CBack);
    }
    void SetTagValidity(bool TagValidity) override { TBase::SetTagValidity(TagValidity); }
    void BuildTagRec(TTagRec& Tr, int32_t Count, int32_t Offset) override {
        TBase::BuildTagRec(Tr, Count, Offset);
    }
};
