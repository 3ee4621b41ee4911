// The Modbus protocol driver: what the rest of the system uses of Modbus. It puts
// together the station caches (modbusstations.h: what the tags reserve, the blocks,
// the cached values), the scan step (modbusscanstep.h: the most overdue block read
// at every step), the request/answer exchange (modbusexchange.h: foreign and late
// frames, link loss, link statistics and capture) and the codec (modbuscodec.h: the
// data units of requests and answers). The bytes around a data unit are left to the
// framing variants (RTU on a serial line, Modbus TCP on a network connection), which
// implement EncodeRequest and RemainingBytes and may refine the answer checks.
//
// What a tag is handed is either the device's current value or visibly not: a block
// never read holds no values (its tags get none), an answer that does not match its
// request (another unit, function or transaction, a short answer, a broken frame) is
// a fault of the requested range, a block whose reads fail is read again later and
// later without holding up the others, and what was read over a link that has been
// lost since (the port's link number moved on) is handed to no tag. Every wait of an
// exchange is bounded: foreign frames are skipped a few at a time, a line that keeps
// talking is given up.
//
// Threads: the scan thread runs scan steps and queued writes, the main thread
// synchronous reads and writes, both under the driver's write lock (so the framing
// and the port's exclusive lock are used by one exchange at a time); the update
// thread serves the cache under the read lock. The link statistics, the link's name
// and the capture have small locks of their own and may be used from any thread.
#pragma once

#include "commport.h"
#include "modbuscapture.h"
#include "modbuscodec.h"
#include "modbusexchange.h"
#include "modbuslinkstats.h"
#include "modbusscanstep.h"
#include "modbusstations.h"
#include "protocoldriver.h"
#include "protocoltypes.h"

#include <cstdint>
#include <memory>
#include <string>

class TModBusDriver : public TProtocolDriver, public IModbusFraming {
public:
    explicit TModBusDriver(TComponent* AOwner);
    ~TModBusDriver() override;

    // 1 bit for coils and discrete inputs, 16 for registers, by the tag's read (or,
    // IsWrite, write) function; 16 with the kind left alone for anything else.
    uint8_t SizeOfTag(TComponent* ATag, bool IsWrite, TProtocolTagType& ProtocolTagType) override;

    uint32_t GetOutputMaxHole() const { return FStations.HoleSize(shCoils); }
    void SetOutputMaxHole(uint32_t V) { SetHoleSize(shCoils, V); }
    uint32_t GetInputMaxHole() const { return FStations.HoleSize(shDiscreteInputs); }
    void SetInputMaxHole(uint32_t V) { SetHoleSize(shDiscreteInputs, V); }
    uint32_t GetRegisterMaxHole() const { return FStations.HoleSize(shRegisters); }
    void SetRegisterMaxHole(uint32_t V) { SetHoleSize(shRegisters, V); }

    // Framing, overridden by the variants.
    virtual bool AllowBroadcast() { return false; }
    // The complete request frame for a read (ToWrite empty) or a write of TagObj,
    // written into Frame, whose storage is reused; ResultLen receives the expected
    // answer length (0 when no request was built). Base: an empty request.
    virtual void EncodeRequest(const TTagRec& TagObj, const TArrayOfDouble& ToWrite,
                               int32_t& ResultLen, TBytes& Frame);
    // IModbusFraming. DecodePkg: the codec's decoding (modbuscodec.h) with the
    // framing's FrameIntact, stored into the station caches.
    TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) override;
    // Base: nothing more.
    int32_t RemainingBytes(const TBytes& Buffer) override;
    // Base (and RTU): no transaction identifiers.
    bool TidNotEchoed(const TIOPacket& /*Pkg*/) override { return false; }
    // Base (and RTU): the station byte and the function code (or its exception code)
    // must be the request's, else the line is out of step.
    TAnswerStart CheckAnswerStart(const TBytes& Request, const TBytes& Start) override;
    // Base (and RTU): both check sequences fit.
    bool FrameIntact(const TIOPacket& Pkg) override;
    // Base (and RTU): the frame's length as RemainingBytes tells it, and its check
    // sequence fits.
    bool StartsWithSoundFrame(const TBytes& Bytes) override;

    // ---- Link statistics and capture (any thread) ----
    TLinkStats& GetLinkStats() { return FExchange.GetLinkStats(); }
    // How long the port waits for the start of an answer, in ms (0: not known). Reads
    // the port's settings: main thread.
    uint32_t AnswerTimeLimitMs();
    // The same were the port's Timeout TimeoutMs (0: not known).
    uint32_t AnswerTimeLimitAtMs(int32_t TimeoutMs);
    // The link is a serial line (RTU framing not over a network): broken answers
    // point at its settings.
    bool SerialLink() const { return FLayout.CheckLen > 0 && !FNetworkLink; }
    // The framing runs over a network connection (RTU frames through a gateway): no
    // pause between a request and its answer, and broken answers do not point at
    // line settings. Set before the port opens.
    void SetNetworkLink(bool V) {
        FNetworkLink = V;
        FDelayBetweenCmds = 0;
    }
    // The link's name in capture lines, "TCP 127.0.0.1:502" or "RTU /dev/ttyUSB0".
    void SetLinkName(const std::string& Name) { FExchange.SetLinkName(Name); }
    std::string GetLinkName() const { return FExchange.GetLinkName(); }
    // From the next exchange on, every exchange is written to Capture (null: none).
    void SetCapture(std::shared_ptr<TModbusCapture> Capture) {
        FExchange.SetCapture(std::move(Capture));
    }

protected:
    void DoAddTag(TComponent* TagObj, bool TagValid) override;
    void DoDelTag(TComponent* TagObj) override;
    void DoScanRead(TObject* Sender, int32_t& NeedSleep) override;
    void DoGetValue(const TTagRec& TagRec, TScanReadRec& Values) override;
    TProtocolIOResult DoWrite(const TTagRec& TagRec, const TArrayOfDouble& Values,
                              bool Sync) override;
    TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) override;
    void TagBatchClosed() override;

    TModbusStations& Stations() { return FStations; }
    // The request frame around the codec's data unit, for the variants to fill in.
    void EncodeFrame(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen,
                     TBytes& Frame) {
        ResultLen = 0;
        ResultLen = EncodeRequestFrame(TagObj, ToWrite, FLayout, Frame);
    }

    // True only while a scan step's device read runs: that read releases the driver's
    // read lock while it waits for the device.
    bool FMustReleaseResources = false;
    // Set by the framing variants' constructors.
    TModbusFrameLayout FLayout;
    uint32_t FDelayBetweenCmds = 5;
    bool FNetworkLink = false;

private:
    // Stores a hole size and applies it to every station, in the pause-and-lock
    // section when it changes.
    void SetHoleSize(TStationHole Hole, uint32_t V);
    // Keeps the cache to the port's current link: once its link number moved on,
    // every block of every station is distrusted, values and results alike. Runs
    // under the driver's read lock, before the cache is used and after each exchange
    // (whose answer is then of the link it started on, or dropped).
    void ForgetOtherLinks();
    // The link number of the port the cache holds values of; 0 while it holds nothing
    // read over a link (guarded by the read lock).
    uint64_t FCacheLink = 0;

    TModbusStations FStations;
    TModbusExchange FExchange;
    TModbusScanStep FScanStep;

    // Reused from one exchange to the next (under the write lock), so a scan step
    // allocates nothing: the request and the values of the block read.
    TBytes FRequest;
    TArrayOfDouble FStepValues;
};
