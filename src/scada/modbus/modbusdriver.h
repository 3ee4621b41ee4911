// The Modbus protocol driver: a cache of the device memory of every station its tags
// use (coils, discrete inputs, holding and input registers), the scan planner that
// reads the most overdue block at every scan step, and the request/answer exchange
// with the communication port. The bytes on the wire are left to the framing
// variants (RTU on a serial line, Modbus TCP on a network connection), which
// implement EncodeRequest, RemainingBytes and DecodePkg; the protocol data unit they
// wrap is shared and built here.
//
// What a tag is handed is either the device's current value or visibly not: a block
// never read holds no values (its tags get none), an answer that does not match its
// request (another unit, function or transaction, a short answer, a broken frame) is
// a fault of the requested range, a block whose reads fail is read again later and
// later without holding up the others, and what was read over a link that has been
// lost since (the port's link number moved on) is handed to no tag. Every wait of an exchange is
// bounded: foreign frames are skipped a few at a time, a line that keeps talking is given up.
//
// Every exchange is also counted in the link statistics of its station (what it came
// to, late answers met on the way, its answer latency) and, while a capture runs,
// written to the capture as one line with its bytes.
//
// Threads: the scan thread runs scan steps and queued writes, the main thread
// synchronous reads and writes, both under the driver's write lock (so the framing
// and the port's exclusive lock are used by one exchange at a time); the update
// thread serves the cache under the read lock. The link statistics, the link's name
// and the capture have small locks of their own and may be used from any thread.
#pragma once

#include "commport.h"
#include "modbus_tagscan_req.h"
#include "modbuscapture.h"
#include "modbuslinkstats.h"
#include "plcmemorymanager.h"
#include "protocoldriver.h"
#include "protocoltypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The cache of one station.
struct TModBusPLC {
    int32_t Station = 0;
    std::unique_ptr<TPLCMemoryManager> Inputs;    // discrete inputs (read function 2)
    std::unique_ptr<TPLCMemoryManager> Outputs;   // coils (read function 1)
    std::unique_ptr<TPLCMemoryManager> Registers; // holding registers (read function 3)
    std::unique_ptr<TPLCMemoryManager> AnalogReg; // input registers (read function 4)
    // Last answer to a read-exception-status request (function 7).
    double Status07Value = 0;
    TDateTime Status07TimeStamp = 0;
    TProtocolIOResult Status07LastError = ioNone;
};

class TModBusDriver;
// Process-wide tag editor hook: (driver, the driver's owner, insert hook, create
// procedure). None is installed in this program.
using TModBusTagBuilderEditorProc = void (*)(TModBusDriver* Driver, TComponent* Owner,
                                             void* InsertHook, void* CreateProc);
extern TModBusTagBuilderEditorProc ModBusTagBuilderEditor;

class TModBusDriver : public TProtocolDriver {
public:
    explicit TModBusDriver(TComponent* AOwner);
    ~TModBusDriver() override;

    // A device tag's settings: station, first address, size in protocol units, read
    // function and scan time. False for objects that are not numeric, block or string
    // tags.
    bool GetTagProperts(TComponent* TagObj, int32_t& Station, int32_t& Address, int32_t& Size,
                        int32_t& RegType, int32_t& ScanTime);

    uint8_t SizeOfTag(TComponent* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) override;
    void OpenTagEditor(void* InsertHook, void* CreateProc) override;
    bool HasTabBuilderEditor() override { return true; }

    uint32_t GetOutputMaxHole() const { return POutputMaxHole; }
    void SetOutputMaxHole(uint32_t V);
    uint32_t GetInputMaxHole() const { return PInputMaxHole; }
    void SetInputMaxHole(uint32_t V);
    uint32_t GetRegisterMaxHole() const { return PRegistersMaxHole; }
    void SetRegisterMaxHole(uint32_t V);

    // The request record of a block read.
    static void BuildTagRec(int32_t PLC, int32_t Func, int32_t StartAddress, int32_t Size,
                            TTagRec& TR);

    // Framing, overridden by the variants.
    virtual bool AllowBroadcast() { return false; }
    // The complete request frame for a read (ToWrite empty) or a write of TagObj;
    // ResultLen receives the expected answer length (0 when no request was built).
    // The frame comes from EncodeRequest.
    virtual BYTES EncodePkg(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                            int32_t& ResultLen);
    // The same frame written into Frame, whose storage is reused: the exchanges of the
    // driver frame their requests this way. Base: an empty request.
    virtual void EncodeRequest(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                               int32_t& ResultLen, BYTES& Frame);
    // Checks the answer of Pkg against its request, decodes it into Values and stores
    // what it means into the station caches.
    virtual TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values);
    // How many answer bytes are still to come after the first PFirstRequestLen.
    virtual int32_t RemainingBytes(const BYTES& Buffer);

    // How the first PFirstRequestLen bytes that came after Request relate to it.
    enum TAnswerStart : int32_t {
        asAnswer,   // they may start its answer: read on
        asOther,    // a whole frame of another exchange: skip it and read on
        asWrong,    // the answer of this exchange from another unit or function: skip, fail
        asOutOfStep // no frame boundary can be told: discard until quiet, fail
    };
    // Base (and RTU): the station byte and the function code (or its exception code)
    // must be the request's, else the line is out of step.
    virtual TAnswerStart CheckAnswerStart(const BYTES& Request, const BYTES& Start);
    // Whether a whole answer is sound as a frame (RTU: both check sequences).
    virtual bool FrameIntact(const TIOPacket& Pkg);

    // The device exception code of an exception answer as a result.
    static TProtocolIOResult ExceptionCodeToResult(uint8_t Code);

    // ---- Link statistics and capture (any thread) ----
    TLinkStats& GetLinkStats() { return FLinkStats; }
    // How long the port waits for the start of an answer, in ms (0: not known). Reads
    // the port's settings: main thread.
    uint32_t AnswerTimeLimitMs();
    // The link is a serial line (RTU framing): broken answers point at its settings.
    bool SerialLink() const { return PCRCLen > 0; }
    // The link's name in capture lines, "TCP 127.0.0.1:502" or "RTU /dev/ttyUSB0".
    void SetLinkName(const std::string& Name);
    std::string GetLinkName() const;
    // From the next exchange on, every exchange is written to Capture (null: none).
    void SetCapture(std::shared_ptr<TModbusCapture> Capture);

protected:
    void DoAddTag(TComponent* TagObj, bool TagValid) override;
    void DoDelTag(TComponent* TagObj) override;
    void DoScanRead(TObject* Sender, int32_t& NeedSleep) override;
    void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) override;
    TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                              bool Sync) override;
    TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) override;
    void TagBatchClosed() override;

    // The station's cache, or null.
    TModBusPLC* FindPLC(int32_t Station);
    // A new station cache with the current block and hole sizes.
    TModBusPLC& AddPLC(int32_t Station);
    // Stores a hole size and applies it to the given areas of every station.
    using TArea = std::unique_ptr<TPLCMemoryManager> TModBusPLC::*;
    void ApplyHoleSize(uint32_t& Field, uint32_t V, std::initializer_list<TArea> Areas);
    // The memory area a read function (1 ... 4) uses, or null.
    static TPLCMemoryManager* AreaOf(TModBusPLC& PLC, int32_t Func);

    // Protocol data unit (function code and data) of a request, appended to Out;
    // AnswerLen receives the length of the answer's data unit, 0 when the function is
    // not supported (nothing is appended then).
    static void EncodePDU(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& AnswerLen,
                          BYTES& Out);
    // The request frame around EncodePDU's data unit, into Frame: PFuncByteOffset − 1
    // header bytes (zero), the station (unit) byte, the data unit and PCRCLen check
    // bytes (zero), for the variant to fill in; Frame is left empty when there is no
    // data unit. ResultLen: the expected answer frame length.
    void EncodeFrame(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen,
                     BYTES& Frame);
    // Decoding shared by both framings. The station (unit) byte sits at
    // PFuncByteOffset − 1 and the data unit follows it; the last PCRCLen bytes of an
    // answer are its check sequence. A frame that is not intact, an answer of another
    // function, and a read answer that does not carry exactly the requested count
    // are faults of the requested range.
    TProtocolIOResult DecodeAnswer(const TIOPacket& Pkg, TArrayOfDouble& Values);
    // The station (unit) byte and function code match the request's (an exception
    // answer carries the request's code with bit 7 set, for every function).
    bool SameStationAndFunction(const BYTES& Request, const BYTES& Answer) const;

    // True only while a scan step's device read runs: that read releases the driver's
    // read lock while it waits for the device.
    bool FMustReleaseResources = false;
    int32_t PFirstRequestLen = 0;
    int32_t PFuncByteOffset = 0;
    int32_t PCRCLen = 0;
    uint32_t POutputMaxHole = 50;
    uint32_t PInputMaxHole = 50;
    uint32_t PRegistersMaxHole = 10;
    uint32_t PInternalDelayBetweenCmds = 5;
    std::vector<TModBusPLC> PModbusPLC;

    // Whether Bytes start with a whole sound frame (RTU: its check sequence fits), as
    // an answer of another station or function would be.
    virtual bool StartsWithSoundFrame(const BYTES& Bytes);
    // Whether Bytes start with a sound frame of a station that neither Request nor any
    // other request of this driver is for: another master's traffic.
    bool FromStationNeverAsked(const BYTES& Request, const BYTES& Bytes);

private:
    // What one exchange came to, for the statistics and the capture.
    struct TExchangeTrace {
        bool Keep = false; // a capture runs: keep the bytes
        bool Sent = false; // the request went out
        BYTES Heard;       // every byte received after the request, in order (Keep)
        BYTES Stale;       // input waiting when the request went out (Keep)
        uint32_t WaitedUs = 0;
        TExchangeNote Note;
        // The bytes P received, when kept.
        void Hear(const TIOPacket& P);
        void Hear(const BYTES& Bytes);
    };

    // Sends Request, reads the answer in two parts through the port's exclusive lock
    // and decodes it; then counts the exchange and writes it to the capture.
    TProtocolIOResult Exchange(const BYTES& Request, TArrayOfDouble& Values,
                               const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd, bool Write);
    TProtocolIOResult ExchangeLocked(const BYTES& Request, TArrayOfDouble& Values,
                                     const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                     TExchangeTrace& Trace);
    // Reads Count more answer bytes into P1 (joined to what it holds); false when the
    // port executed nothing.
    bool ReadMore(TIOPacket& P1, int32_t Count, const TNotifyEvent& OnBegin,
                  const TNotifyEvent& OnEnd);
    // Gives up on a line that is out of step: discards its input (bounded) and marks
    // the request's range with ioCommError. Start: the bytes read of the frame that
    // put it out of step; with what was discarded they tell a foreign frame from a
    // broken one.
    TProtocolIOResult OutOfStep(const BYTES& Request, const BYTES& Start,
                                const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                TExchangeTrace& Trace);
    // What a decoded answer came to.
    void NoteAnswer(const TIOPacket& P1, TProtocolIOResult Result, TExchangeTrace& Trace);
    // Counts the exchange and writes it to the capture.
    void FinishExchange(const BYTES& Request, TExchangeTrace& Trace,
                        std::chrono::system_clock::time_point Start);
    // The block a candidate stands for, or null.
    TRegisterRange* BlockOf(const TReqItem& Item);
    // Records Fault on the range a read request asks for, when no answer could be
    // decoded for it.
    void MarkRequestFault(const BYTES& Request, TProtocolIOResult Fault);
    // Keeps the cache to the port's current link: once its link number moved on,
    // every block of every station is distrusted, values and results alike. Runs
    // under the driver's read lock, before the cache is used and after each exchange
    // (whose answer is then of the link it started on, or dropped).
    void ForgetOtherLinks();
    // The link number of the port the cache holds values of; 0 while it holds nothing
    // read over a link (guarded by the read lock).
    uint64_t FCacheLink = 0;

    // Areas whose regrouping waits for the registration batch to close.
    std::vector<TPLCMemoryManager*> FBatchedAreas;
    // In a registration batch, Area regroups once, when the batch closes.
    void DeferRegrouping(TPLCMemoryManager* Area);

    TLinkStats FLinkStats;
    mutable std::mutex FCaptureCS; // guards FLinkName and FCapture
    std::string FLinkName;
    std::shared_ptr<TModbusCapture> FCapture;
    std::atomic<bool> FCapturing{false};

    // Reused from one exchange to the next (under the write lock), so a scan step
    // allocates nothing: the request, the answer in its two parts and the values of
    // the block read.
    BYTES FRequest;
    TIOPacket FAnswer;
    TIOPacket FAnswerRest;
    TArrayOfDouble FStepValues;
};
