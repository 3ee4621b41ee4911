// Records, enumerations and callback types shared by tags, protocol drivers, the
// driver's background threads and the device memory manager. Every request a tag
// makes to a driver travels as a TTagRec; every answer comes back as values plus a
// TProtocolIOResult through the tag's TTagCommandCallBack.
#pragma once

#include "component.h"
#include "crossdatetime.h"
#include "handler.h"

#include <cstdint>
#include <string>
#include <vector>

// One element per device memory unit: a coil or input as 0.0/1.0, a 16-bit
// register as its unsigned value 0 ... 65535.
using TArrayOfDouble = std::vector<double>;

// Outcome of one driver operation.
enum TProtocolIOResult : int32_t {
    ioNone = 0,
    ioDriverError = 1,
    ioCommError = 2,
    ioOk = 3,
    ioTimeOut = 4,
    ioIllegalFunction = 5,
    ioIllegalRegAddress = 6,
    ioIllegalValue = 7,
    ioPLCError = 8,
    ioTagError = 9,
    ioNullDriver = 10,
    ioIllegalRequest = 11,
    ioIllegalStationAddress = 12,
    ioObjectNotExists = 13,
    ioObjectAccessNotAllowed = 14,
    ioIllegalMemoryAddress = 15,
    ioUnknownError = 16,
    ioEmptyPacket = 17,
    ioPartialOk = 18,
    ioAcknowledge = 19,
    ioBusy = 20,
    ioNACK = 21,
    ioMemoryParityError = 22,
    ioGatewayUnavailable = 23,
    ioDeviceGatewayFailedToRespond = 24,
    ioReadOnlyProtocol = 25
};

// The kind of operation a result belongs to.
enum TTagCommand : int32_t {
    tcScanRead = 0,
    tcScanWrite = 1,
    tcRead = 2,
    tcWrite = 3,
    tcInternalUpdate = 4
};

// The kind of device memory unit a driver uses for a tag.
enum TProtocolTagType : int32_t {
    ptBit = 0,
    ptShortInt = 1,
    ptByte = 2,
    ptSmallInt = 3,
    ptWord = 4,
    ptLongInt = 5,
    ptDWord = 6,
    ptFloat = 7,
    ptInt64 = 8,
    ptQWord = 9,
    ptDouble = 10
};

// A tag's result callback: Values, ValuesTimeStamp, TagCommand, LastResult, OffSet
// (where the values start inside the tag, in the tag's own elements). The driver
// never owns the object behind it.
using TTagCommandCallBack =
    THandler<const TArrayOfDouble&, TDateTime, TTagCommand, TProtocolIOResult, int32_t>;

// The description of one request.
struct TTagRec {
    int32_t Rack = 0;
    int32_t Slot = 0;
    int32_t Station = 0;
    int32_t File_DB = 0;
    int32_t Address = 0;
    int32_t SubElement = 0;
    int32_t Size = 0;
    int32_t Offset = 0;
    int32_t RealOffset = 0;
    std::string Path;
    int32_t ReadFunction = 0;
    int32_t WriteFunction = 0;
    int32_t Retries = 0;
    int32_t UpdateTime = 0;
    TTagCommandCallBack CallBack;
    // Set by the driver when it queues the request: the number of the registration
    // the tag had then (0: none). A result is handed only to that registration, so
    // it never reaches a tag that registered later, even one that took the freed
    // tag's memory and so has the same callback.
    uint64_t RegistrationID = 0;
};

// Values served to a tag from a driver's cache.
struct TScanReadRec {
    TArrayOfDouble Values;
    TDateTime ValuesTimeStamp = 0;
    uint32_t ReadsOK = 0;
    uint32_t ReadFaults = 0;
    TProtocolIOResult LastQueryResult = ioNone;
    int32_t Offset = 0;
    int32_t RealOffset = 0;
    // Set by a driver whose cache stamps its results: ResultStamp then changes with
    // every result stored for the range (0: none stored yet), so that a periodic
    // update hands a tag only what is new to it.
    bool Stamped = false;
    uint64_t ResultStamp = 0;
};

// One queued write. Allocated by the driver's ScanWrite; whoever removes the last
// queue message that carries it frees it.
struct TScanWriteRec {
    uint32_t SWID = 0;
    TTagRec Tag;
    TArrayOfDouble ValuesToWrite;
    TProtocolIOResult WriteResult = ioNone;
    TDateTime ValueTimeStamp = 0;
};

// One periodic update ready for delivery to a tag.
struct TTagUpdate {
    TTagCommandCallBack CallBack;
    uint64_t RegistrationID = 0; // of the tag the values were collected for
    TDateTime ValueTimeStamp = 0;
    TProtocolIOResult LastResult = ioNone;
    TArrayOfDouble Values;
};
using TArrayOfTagUpdate = std::vector<TTagUpdate>;

// Hooks through which the driver's threads call back into the driver.
// Scan step: Sender (the calling thread), NeedSleep (in/out): > 0 sleep that many
// milliseconds before the next cycle, 0 continue at once, < 0 yield once.
using TScanReadProc = THandler<TObject*, int32_t&>;
// One queued write: the request and the units to write; returns the outcome.
using TScanWriteProc = TResultHandler<TProtocolIOResult, const TTagRec&, const TArrayOfDouble&>;
// Serve one queued read from the cache.
using TGetValues = THandler<const TTagRec&, TScanReadRec&>;
// Collect the due periodic updates; returns milliseconds until the next is due.
using TGetMultipleValues = TResultHandler<int32_t, TArrayOfTagUpdate&>;
// Average time (ms) the main thread spends delivering one batch of updates.
using TUserUpdateTimeProc = THandler<double>;

// Queue message identifiers of the driver threads.
constexpr uint32_t kMsgTagScanRead = static_cast<uint8_t>(204);  // carries a heap TTagRec
constexpr uint32_t kMsgTagScanWrite = static_cast<uint8_t>(205); // carries a TScanWriteRec*

// One candidate block read of a scan planner.
struct TReqItem {
    TDateTime LastUpdate = 0;
    int32_t Station = 0;
    int32_t Func = 0;
    int32_t StartAddress = 0;
    int32_t Size = 0;
    int32_t UpdateRate = 0;
    bool Read = false;
    bool NeedUpdate = false;
    // Reads of the block keep failing: it is read when due, never ahead of time.
    bool BackedOff = false;

    friend bool operator==(const TReqItem&, const TReqItem&) = default;
};

// The device memory a tag occupies, as it tells the driver that serves it.
struct TDeviceNeeds {
    int32_t Station = 0;
    int32_t Address = 0; // the first address
    int32_t Size = 0;    // in the driver's units (protocol words)
    // Units of one value (Size is a multiple of it): the driver reads each value's
    // units in one request, so a value never mixes two answers.
    int32_t ValueSize = 1;
    int32_t ReadFunction = 0;
    int32_t WriteFunction = 0;
    int32_t ScanTime = 0; // ms
};

// What a driver needs of a tag it scans. Offered by the scannable tags; the driver
// finds it with dynamic_cast and never owns the object behind it.
class IScanableTagInterface {
public:
    // The device memory the tag occupies with its current settings; the driver goes
    // by it, never by the tag's class (main thread, at registration).
    virtual TDeviceNeeds GetDeviceNeeds() = 0;
    // Milliseconds until the tag's value is due (0 or less = due).
    virtual int64_t RemainingMiliseconds() = 0;
    // The same, measured from the tag's last scan.
    virtual int64_t RemainingMilisecondsForNextScan() = 0;
    virtual bool IsValidTag() = 0;
    // True when CBack is this tag's result callback.
    virtual bool IsMyCallback(const TTagCommandCallBack& CBack) = 0;
    virtual void SetTagValidity(bool TagValidity) = 0;
    // Fills a request for Count elements (0 = the whole tag) from element Offset.
    virtual void BuildTagRec(TTagRec& Tr, int32_t Count, int32_t Offset) = 0;

protected:
    virtual ~IScanableTagInterface() = default;
};

// What a driver being destroyed needs of a tag still registered with it: the tag
// forgets its driver (unregistering itself through the driver's RemoveTag).
class ITagDriverLink {
public:
    virtual void RemoveDriver() = 0;

protected:
    virtual ~ITagDriverLink() = default;
};

// The scannable interface of a tag object, or null when it offers none.
IScanableTagInterface* GetScanableTagInterface(TComponent* Tag);
