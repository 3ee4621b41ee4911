#include "modbusexchange.h"

#include <algorithm>
#include <utility>

namespace {

// Frames of other exchanges skipped while waiting for an answer, at most.
constexpr int kMaxForeignFrames = 8;
// A line out of step is given up after this much input or time without a pause.
constexpr uint32_t kDiscardBytes = 512;
constexpr uint32_t kDiscardMs = 1000;

// Holds the port's exclusive lock for one exchange.
class TExclusivePort {
public:
    TExclusivePort(TCommPortDriver& Port, uint32_t DriverID) : FPort(Port), FDriverID(DriverID) {
        FPort.Lock(FDriverID);
    }
    ~TExclusivePort() { FPort.Unlock(FDriverID); }
    TExclusivePort(const TExclusivePort&) = delete;
    TExclusivePort& operator=(const TExclusivePort&) = delete;

private:
    TCommPortDriver& FPort;
    const uint32_t FDriverID;
};

// A half that ended because the link went away or the port closes.
bool LinkGone(TIOResult Result) {
    return Result == iorNotReady || Result == iorPortError;
}

} // namespace

TProtocolIOResult TransportResult(const TIOPacket& Pkg) {
    auto map = [](TIOResult r) {
        switch (r) {
        case iorOK:
            return ioOk;
        case iorTimeOut:
            return ioTimeOut;
        case iorPortError:
            return ioCommError;
        case iorNotReady:
        case iorNone:
        default:
            return ioDriverError;
        }
    };
    TProtocolIOResult result = map(Pkg.WriteIOResult);
    if (result == ioOk)
        result = map(Pkg.ReadIOResult);
    return result;
}

// A broadcast's write half that the port could not make (iorNone) is told apart: the
// driver did not send it at all.
TProtocolIOResult BroadcastResult(TIOResult WriteResult) {
    switch (WriteResult) {
    case iorOK:
        return ioOk;
    case iorTimeOut:
        return ioTimeOut;
    case iorNone:
        return ioNone;
    case iorNotReady:
    case iorPortError:
    default:
        return ioDriverError;
    }
}

TModbusExchange::TModbusExchange(IModbusFraming& Framing, TModbusStations& Stations,
                                 const TModbusFrameLayout& Layout, uint32_t DriverID)
    : FFraming(Framing), FStations(Stations), FLayout(Layout), FDriverID(DriverID) {}

void TModbusExchange::MarkRequestFault(const TBytes& Request, TProtocolIOResult Fault) {
    TRequestRange range;
    if (ReadRequestRange(Request, FLayout, range))
        FStations.MarkFault(range, Fault);
}

bool TModbusExchange::ReadMore(TCommPortDriver& Port, TIOPacket& P1, int32_t Count,
                               const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd) {
    TIOPacket& p2 = FAnswerRest;
    if (Port.IOCommandSync(iocRead, 0, TBytes(), static_cast<uint32_t>(Count), FDriverID, 0, &p2,
                           OnBegin, OnEnd) == 0) {
        // The port closed between the two parts: the rest of the answer never came.
        P1.ReadIOResult = iorNotReady;
        return false;
    }
    P1.BufferToRead.insert(P1.BufferToRead.end(), p2.BufferToRead.begin(), p2.BufferToRead.end());
    P1.Received += p2.Received;
    P1.ReadWaitUs += p2.ReadWaitUs;
    if (p2.ReadIOResult != iorOK)
        P1.ReadIOResult = p2.ReadIOResult;
    return true;
}

void TModbusExchange::TExchangeTrace::Hear(const TIOPacket& P) {
    if (Keep)
        Heard.insert(Heard.end(), P.BufferToRead.data(),
                     P.BufferToRead.data() + std::min<size_t>(P.Received, P.BufferToRead.size()));
}

void TModbusExchange::TExchangeTrace::Hear(const TBytes& Bytes) {
    if (Keep)
        Heard.insert(Heard.end(), Bytes.begin(), Bytes.end());
}

bool TModbusExchange::FromStationNeverAsked(const TBytes& Request, const TBytes& Bytes) {
    const size_t st = FLayout.StationAt();
    const uint8_t station = ByteAt(Bytes, st);
    return FFraming.StartsWithSoundFrame(Bytes) && station != ByteAt(Request, st) &&
           FStations.Find(station) == nullptr;
}

TProtocolIOResult TModbusExchange::OutOfStep(TCommPortDriver& Port, const TBytes& Request,
                                             const TBytes& Start, const TNotifyEvent& OnBegin,
                                             const TNotifyEvent& OnEnd, TExchangeTrace& Trace) {
    // Whatever is still arriving is discarded until the line is quiet, but a line that
    // never goes quiet (a device that streams, a second master) is given up on after
    // a bound, so the port is free again in any case.
    TBytes discarded;
    Port.PurgeInput(FDriverID, kDiscardBytes, kDiscardMs, OnBegin, OnEnd, &discarded);
    Trace.Hear(discarded);
    // A sound frame that is not the answer came from another station or for another
    // function; anything else is no frame at all.
    Trace.Note.Outcome =
        FFraming.StartsWithSoundFrame(ConcatenateBytes(Start, discarded)) ? loForeign : loBroken;
    MarkRequestFault(Request, ioCommError);
    return ioCommError;
}

void TModbusExchange::NoteAnswer(const TIOPacket& P1, TProtocolIOResult Result,
                                 TExchangeTrace& Trace) {
    const size_t f = static_cast<size_t>(FLayout.FuncAt);
    const uint8_t answerFunc = ByteAt(P1.BufferToRead, f);
    TLinkOutcome& outcome = Trace.Note.Outcome;
    if (LinkGone(P1.WriteIOResult) || LinkGone(P1.ReadIOResult))
        outcome = loLost;
    else if (P1.ReadIOResult != iorOK || !FFraming.FrameIntact(P1))
        outcome = loBroken; // cut short, or no sound frame
    else if (answerFunc & kModbusExceptionBit) {
        outcome = loException;
        Trace.Note.ExceptionCode = ByteAt(P1.BufferToRead, f + 1);
    } else
        outcome = Result == ioOk ? loGood : loBroken;
    Trace.Note.TidNotEchoed = outcome != loBroken && FFraming.TidNotEchoed(P1);
}

TProtocolIOResult TModbusExchange::RunLocked(TCommPortDriver& Port, uint32_t DelayMs,
                                             const TBytes& Request, TArrayOfDouble& Values,
                                             const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                             TExchangeTrace& Trace) {
    const uint32_t id = FDriverID;
    const auto headLen = static_cast<uint32_t>(FLayout.HeadLen);
    TIOPacket& p1 = FAnswer;
    // What OnBegin gave up for the request (the driver's read lock) is taken back only
    // where this thread next touches the cached values: a sound answer's start goes
    // straight on to the read of its rest, and the lock is not taken and given up
    // again in between. OnEnd does nothing when there is nothing to take back.
    uint32_t done = Port.IOCommandSync(iocWriteRead, static_cast<uint32_t>(Request.size()), Request,
                                       headLen, id, DelayMs, &p1, OnBegin, TNotifyEvent());
    // The port closed before the request could go out: nothing was sent.
    if (done == 0)
        return ioNullDriver;
    Trace.Sent = true;
    // Input waiting before the request: the answer to an exchange that had ended, or,
    // a sound frame of a station this driver never asks, someone else's traffic.
    if (!p1.Discarded.empty()) {
        if (FromStationNeverAsked(Request, p1.Discarded))
            ++Trace.Note.ForeignFrames;
        else
            ++Trace.Note.LateAnswers;
        if (Trace.Keep)
            Trace.Stale = p1.Discarded;
    }
    // How the request went out, for the frames read after a skipped one.
    const uint32_t toWrite = p1.ToWrite, written = p1.Written;
    const TIOResult writeResult = p1.WriteIOResult;
    for (int skipped = 0;; ++skipped) {
        if (done == 0 || p1.ReadIOResult != iorOK) {
            OnEnd(&Port);
            Trace.Hear(p1);
            TLinkOutcome& outcome = Trace.Note.Outcome;
            if (done == 0 || LinkGone(p1.ReadIOResult) || LinkGone(p1.WriteIOResult))
                outcome = loLost;
            else // a frame that stopped short is broken; nothing at all a time-out
                outcome = p1.Received > 0 ? loBroken : loTimeout;
            MarkRequestFault(Request, ioEmptyPacket);
            return ioEmptyPacket;
        }
        const TAnswerStart start = FFraming.CheckAnswerStart(Request, p1.BufferToRead);
        Trace.WaitedUs += p1.ReadWaitUs; // the wait for this frame (and its rest)
        if (start == asAnswer)
            break;
        OnEnd(&Port); // the request's area may be marked faulty below
        if (start == asOutOfStep || skipped >= kMaxForeignFrames) {
            Trace.Hear(p1);
            // Too many frames of other exchanges: what follows decides.
            return OutOfStep(Port, Request, start == asOutOfStep ? p1.BufferToRead : TBytes(),
                             OnBegin, OnEnd, Trace);
        }
        // A whole frame that is not the answer (late, of another transaction, or from
        // another unit): its rest is read and dropped.
        const uint32_t waitedBefore = p1.ReadWaitUs;
        const int32_t rest = FFraming.RemainingBytes(p1.BufferToRead);
        if (rest > 0 && (!ReadMore(Port, p1, rest, OnBegin, OnEnd) || p1.ReadIOResult != iorOK)) {
            Trace.Hear(p1);
            return OutOfStep(Port, Request, TBytes(), OnBegin, OnEnd, Trace);
        }
        Trace.Hear(p1);
        Trace.WaitedUs += p1.ReadWaitUs - waitedBefore;
        if (start == asWrong) {
            Trace.Note.Outcome = loForeign;
            MarkRequestFault(Request, ioCommError);
            return ioCommError;
        }
        ++Trace.Note.LateAnswers;
        p1 = TIOPacket();
        done = Port.IOCommandSync(iocRead, 0, TBytes(), headLen, id, 0, &p1, OnBegin, OnEnd);
        p1.BufferToWrite = Request;
        p1.ToWrite = toWrite;
        p1.Written = written;
        p1.WriteIOResult = writeResult;
    }
    // The start of the answer has come.
    Trace.Note.LatencyUs = Trace.WaitedUs;

    const int32_t rem = FFraming.RemainingBytes(p1.BufferToRead);
    if (rem > 0)
        ReadMore(Port, p1, rem, OnBegin, OnEnd);
    // The read of the rest took the lock back, unless the port refused that read.
    OnEnd(&Port);
    Trace.Hear(p1);
    const TProtocolIOResult result = FFraming.DecodePkg(p1, Values);
    NoteAnswer(p1, result, Trace);
    return result;
}

void TModbusExchange::FinishExchange(const TBytes& Request, TExchangeTrace& Trace,
                                     std::chrono::system_clock::time_point Start) {
    if (!Trace.Sent)
        return;
    Trace.Note.Station = ByteAt(Request, FLayout.StationAt());
    FLinkStats.Record(Trace.Note);
    if (!Trace.Keep)
        return;
    std::shared_ptr<TModbusCapture> capture;
    TCaptureRecord record;
    {
        std::lock_guard<std::mutex> guard(FCaptureCS);
        capture = FCapture;
        record.Port = FLinkName;
    }
    if (!capture)
        return;
    record.Time = Start;
    record.Station = Trace.Note.Station;
    record.Request = Request;
    record.Answer = std::move(Trace.Heard);
    record.Stale = std::move(Trace.Stale);
    record.LatencyUs = Trace.Note.LatencyUs;
    record.Outcome = LinkOutcomeText(Trace.Note.Outcome, Trace.Note.ExceptionCode);
    capture->Write(record);
}

TProtocolIOResult TModbusExchange::Run(TCommPortDriver& Port, uint32_t DelayMs,
                                       const TBytes& Request, TArrayOfDouble& Values,
                                       const TNotifyEvent& OnBegin, const TNotifyEvent& OnEnd,
                                       bool Write) {
    TExchangeTrace trace;
    trace.Note.Write = Write;
    trace.Keep = FCapturing.load(std::memory_order_relaxed);
    const auto start =
        trace.Keep ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point();
    TProtocolIOResult result;
    {
        const TExclusivePort exclusive(Port, FDriverID);
        result = RunLocked(Port, DelayMs, Request, Values, OnBegin, OnEnd, trace);
    }
    FinishExchange(Request, trace, start);
    return result;
}

TProtocolIOResult TModbusExchange::Broadcast(TCommPortDriver& Port, const TBytes& Request) {
    TIOPacket p1;
    {
        const TExclusivePort exclusive(Port, FDriverID);
        if (Port.IOCommandSync(iocWrite, static_cast<uint32_t>(Request.size()), Request, 0,
                               FDriverID, 0, &p1) != 0 &&
            p1.WriteIOResult == iorOK)
            Port.BroadcastSent();
    }
    return BroadcastResult(p1.WriteIOResult);
}

void TModbusExchange::SetLinkName(const std::string& Name) {
    std::lock_guard<std::mutex> guard(FCaptureCS);
    FLinkName = Name;
}

std::string TModbusExchange::GetLinkName() const {
    std::lock_guard<std::mutex> guard(FCaptureCS);
    return FLinkName;
}

void TModbusExchange::SetCapture(std::shared_ptr<TModbusCapture> Capture) {
    std::lock_guard<std::mutex> guard(FCaptureCS);
    FCapturing.store(Capture != nullptr);
    FCapture = std::move(Capture);
}
