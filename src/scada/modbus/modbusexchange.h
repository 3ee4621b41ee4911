// One request/answer exchange of the Modbus driver with its port: the request goes
// out and the answer is read in two parts through the port's exclusive lock (first
// the bytes that tell how many follow, then the rest), frames of other exchanges met
// on the way are skipped a few at a time, a line out of step is drained (bounded)
// and given up, and a link lost meanwhile ends the exchange; the answer is then
// decoded and stored by the framing. Every exchange is counted in the link
// statistics of its station (what it came to, late answers met on the way, its
// answer latency) and, while a capture runs, written to the capture as one line with
// its bytes. A broadcast is written without awaiting an answer.
//
// Threads: one exchange at a time, on the thread that holds the driver's write lock
// (the scan thread, or the main thread for synchronous reads and writes); the
// answer buffers are reused from one exchange to the next under that lock. The link
// statistics, the link's name and the capture have small locks of their own and may
// be used from any thread.
#pragma once

#include "commport.h"
#include "modbuscapture.h"
#include "modbuscodec.h"
#include "modbuslinkstats.h"
#include "modbusstations.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// How the first bytes that came after a request relate to it.
enum TAnswerStart : int32_t {
    asAnswer,   // they may start its answer: read on
    asOther,    // a whole frame of another exchange: skip it and read on
    asWrong,    // the answer of this exchange from another unit or function: skip, fail
    asOutOfStep // no frame boundary can be told: discard until quiet, fail
};

// The framing an exchange reads and decodes the answer with (RTU or Modbus TCP).
class IModbusFraming {
public:
    // How the first Layout.HeadLen answer bytes (Start) relate to Request.
    virtual TAnswerStart CheckAnswerStart(const TBytes& Request, const TBytes& Start) = 0;
    // How many answer bytes are still to come after the first Layout.HeadLen.
    virtual int32_t RemainingBytes(const TBytes& Buffer) = 0;
    // Whether a whole answer is sound as a frame.
    virtual bool FrameIntact(const TIOPacket& Pkg) = 0;
    // Whether Bytes start with a whole sound frame, as an answer of another station
    // or function would.
    virtual bool StartsWithSoundFrame(const TBytes& Bytes) = 0;
    // Whether the answer of Pkg was taken without its request's transaction identifier
    // (a Modbus TCP device that does not echo it); false for framings without one.
    virtual bool TidNotEchoed(const TIOPacket& Pkg) = 0;
    // Checks the answer of Pkg against its request, decodes it into Values and stores
    // what it means into the station caches.
    virtual TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) = 0;

protected:
    virtual ~IModbusFraming() = default;
};

// The port's results (TIOResult) become the driver's (TProtocolIOResult) here, at the
// exchange, and nowhere else. Outcome of the transport of an exchange: the write half
// first, then the read half.
TProtocolIOResult TransportResult(const TIOPacket& Pkg);
// Outcome of a broadcast, which awaits no answer: only a write half.
TProtocolIOResult BroadcastResult(TIOResult WriteResult);

class TModbusExchange {
public:
    // Framing, Stations and Layout belong to the driver and outlive the exchange;
    // DriverID is the driver's holder number at the port's exclusive lock.
    TModbusExchange(IModbusFraming& Framing, TModbusStations& Stations,
                    const TModbusFrameLayout& Layout, uint32_t DriverID);

    // Sends Request through Port, waiting DelayMs after it, reads the answer and has
    // the framing decode and store it; counts the exchange and captures it. OnBegin
    // and OnEnd run around each wait for the device (a scan step gives up the read
    // lock meanwhile). ioNullDriver: the port closed before the request went out.
    TProtocolIOResult Run(TCommPortDriver& Port, uint32_t DelayMs, const TBytes& Request,
                          TArrayOfDouble& Values, const TNotifyEvent& OnBegin,
                          const TNotifyEvent& OnEnd, bool Write);
    // Writes Request through Port without awaiting an answer (a broadcast).
    TProtocolIOResult Broadcast(TCommPortDriver& Port, const TBytes& Request);

    // ---- Link statistics and capture (any thread) ----
    TLinkStats& GetLinkStats() { return FLinkStats; }
    void SetLinkName(const std::string& Name);
    std::string GetLinkName() const;
    void SetCapture(std::shared_ptr<TModbusCapture> Capture);

private:
    // What one exchange came to, for the statistics and the capture.
    struct TExchangeTrace {
        bool Keep = false; // a capture runs: keep the bytes
        bool Sent = false; // the request went out
        TBytes Heard;      // every byte received after the request, in order (Keep)
        TBytes Stale;      // input waiting when the request went out (Keep)
        uint32_t WaitedUs = 0;
        TExchangeNote Note;
        // The bytes P received, when kept.
        void Hear(const TIOPacket& P);
        void Hear(const TBytes& Bytes);
    };

    TProtocolIOResult RunLocked(TCommPortDriver& Port, uint32_t DelayMs, const TBytes& Request,
                                TArrayOfDouble& Values, const TNotifyEvent& OnBegin,
                                const TNotifyEvent& OnEnd, TExchangeTrace& Trace);
    // Reads Count more answer bytes into P1 (joined to what it holds); false when the
    // port executed nothing.
    bool ReadMore(TCommPortDriver& Port, TIOPacket& P1, int32_t Count, const TNotifyEvent& OnBegin,
                  const TNotifyEvent& OnEnd);
    // Gives up on a line that is out of step: discards its input (bounded) and marks
    // the request's range with ioCommError. Start: the bytes read of the frame that
    // put it out of step; with what was discarded they tell a foreign frame from a
    // broken one.
    TProtocolIOResult OutOfStep(TCommPortDriver& Port, const TBytes& Request, const TBytes& Start,
                                const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                TExchangeTrace& Trace);
    // What a decoded answer came to.
    void NoteAnswer(const TIOPacket& P1, TProtocolIOResult Result, TExchangeTrace& Trace);
    // Counts the exchange and writes it to the capture.
    void FinishExchange(const TBytes& Request, TExchangeTrace& Trace,
                        std::chrono::system_clock::time_point Start);
    // Records Fault on the range a read request asks for, when no answer could be
    // decoded for it.
    void MarkRequestFault(const TBytes& Request, TProtocolIOResult Fault);
    // Whether Bytes start with a sound frame of a station that neither Request nor any
    // other request of this driver is for: another master's traffic.
    bool FromStationNeverAsked(const TBytes& Request, const TBytes& Bytes);

    IModbusFraming& FFraming;
    TModbusStations& FStations;
    const TModbusFrameLayout& FLayout;
    const uint32_t FDriverID;

    TLinkStats FLinkStats;
    mutable std::mutex FCaptureCS; // guards FLinkName and FCapture
    std::string FLinkName;
    std::shared_ptr<TModbusCapture> FCapture;
    std::atomic<bool> FCapturing{false};

    // Reused from one exchange to the next: the answer in its two parts.
    TIOPacket FAnswer;
    TIOPacket FAnswerRest;
};
