#include "updatethread.h"

#include "debugout.h"
#include "exception.h"
#include "mainthread.h"
#include "protocoldriver.h"
#include "scanthread.h"
#include "textutils.h"

#include <memory>

namespace {
constexpr const char* SUpdateThreadOwnerNotDriver =
    "The component owner of the update thread must be a protocol driver!";
// Debug line of a write whose result the driver drops as it stops: the write's number.
constexpr const char* SWriteResultDroppedFmt =
    "Driver stopped before delivering the result of write #%u";
constexpr size_t UpdateThreadStackSize = 4194304;
// A cycle started by results alone begins no sooner than this many times the length
// of the cycle before it.
constexpr int kResultsCycleSpacing = 10;
} // namespace

TUpdateThread::TUpdateThread(bool StartSuspended, TComponent* OwnerProtocol,
                             const TUserUpdateTimeProc& UsrUpdTime)
    : TCrossThread(StartSuspended, UpdateThreadStackSize), FUserUpdateTimeProc(UsrUpdTime),
      FOwnerProtocolDriver(dynamic_cast<TProtocolDriver*>(OwnerProtocol)) {
    if (!FOwnerProtocolDriver)
        throw Exception(SUpdateThreadOwnerNotDriver);
    SetPriority(tpHighest);
    FEnd.ResetEvent();
}

TUpdateThread::~TUpdateThread() {
    Terminate();
    TCrossThread::WaitFor();
    FSleepInterruptable.SetEvent();
    // Requests still queued are not delivered; their payloads are released here.
    TMSMsg msg;
    while (FSpool.PeekMessage(msg, kMsgTagScanRead, kMsgTagScanWrite, true)) {
        if (msg.MsgID == kMsgTagScanRead) {
            delete static_cast<TTagRec*>(msg.wParam);
        } else {
            std::unique_ptr<TScanWriteRec> pkg(static_cast<TScanWriteRec*>(msg.wParam));
            DebugOutput(FormatText(SWriteResultDroppedFmt, pkg->SWID));
        }
    }
}

void TUpdateThread::ScanRead(const TTagRec& Tag) {
    auto copy = std::make_unique<TTagRec>(Tag);
    FSpool.PostOwned(kMsgTagScanRead, copy, nullptr, false);
    FSleepInterruptable.SetEvent();
}

void TUpdateThread::ScanWriteCallback(TScanWriteRec* SWPkg) {
    FSpool.PostMessage(kMsgTagScanWrite, SWPkg, nullptr, true);
    FSleepInterruptable.SetEvent();
}

void TUpdateThread::Wake() {
    FWoken.store(true);
    FSleepInterruptable.SetEvent();
}

void TUpdateThread::WakeForResults() {
    FWokenForResults.store(true);
    FSleepInterruptable.SetEvent();
}

void TUpdateThread::Terminate() {
    TCrossThread::Terminate();
    FSleepInterruptable.SetEvent();
    WaitThreadEnd(*this, FEnd);
}

void TUpdateThread::Execute() {
    CrossSetThreadName("webhmi update");
    int32_t sum = 0;
    int32_t count = 0;
    while (!Terminated()) {
        try {
            CheckScanReadOrWrite();
            int32_t timeout = 1;
            if (FScanTags) {
                FScannedValues.clear();
                const auto cycleStart = std::chrono::steady_clock::now();
                timeout = FScanTags(FScannedValues);
                // Results alone start the next look no sooner than ten times this
                // one's length after it began: at most about a tenth of a core spent
                // looking, and with few tags no delay worth the name.
                FNextResultsCycle =
                    cycleStart +
                    kResultsCycleSpacing * (std::chrono::steady_clock::now() - cycleStart);
                // With no active port the link wakes the thread (as work does).
                if (FOwnerProtocolDriver->WaitsForLink())
                    timeout = FOwnerProtocolDriver->NoLinkWaitMs();
                if (!FScannedValues.empty()) {
                    const TDateTime t0 = CrossNow();
                    MainThreadQueue().Synchronize([this] { UpdateMultipleTags(); });
                    const auto d = static_cast<int32_t>(MilliSecondsBetweenStamps(t0, CrossNow()));
                    sum += d;
                    count += 1;
                    timeout -= d;
                    if (FUserUpdateTimeProc) {
                        // The mean in whole milliseconds.
                        const auto meanMs = sum / count;
                        FUserUpdateTimeProc(static_cast<double>(meanMs));
                    }
                }
            }
            if (!FSleepInterruptable.ResetEvent())
                FSleepInterruptable.ResetEvent();
            // A request queued (or a stop asked for) while this cycle ran has had its
            // wake-up cleared just now; it is served at once instead of after the wait.
            TMSMsg pending;
            if (!Terminated() && !FWoken.exchange(false) &&
                !FSpool.PeekMessage(pending, kMsgTagScanRead, kMsgTagScanWrite, false))
                FSleepInterruptable.WaitFor(timeout > 0 ? static_cast<uint32_t>(timeout) : 1);
            WaitForResultsTurn();
        } catch (...) {
            // The cycle is abandoned; the next one begins.
        }
    }
    FEnd.SetEvent();
}

void TUpdateThread::WaitForResultsTurn() {
    if (!FWokenForResults.exchange(false))
        return;
    // Anything else that woke the thread (a request, the link, a stop) is served at once;
    // more results cannot wake it again before the next cycle has looked.
    TMSMsg pending;
    while (!Terminated() && !FWoken.load() &&
           !FSpool.PeekMessage(pending, kMsgTagScanRead, kMsgTagScanWrite, false) &&
           std::chrono::steady_clock::now() < FNextResultsCycle)
        FSleepInterruptable.WaitUntil(FNextResultsCycle);
}

void TUpdateThread::CheckScanReadOrWrite() {
    TMSMsg msg;
    while (!Terminated() && FSpool.PeekMessage(msg, kMsgTagScanRead, kMsgTagScanWrite, true)) {
        if (msg.MsgID == kMsgTagScanRead) {
            std::unique_ptr<TTagRec> rec(static_cast<TTagRec*>(msg.wParam));
            TagCBack = rec->CallBack;
            FRegistrationID = rec->RegistrationID;
            // Every read starts from an empty answer: a driver that finds nothing to
            // serve leaves the result and time stamp alone, and they must not be
            // those of the previous hand-off (another tag's, or a write's).
            FValues = TScanReadRec();
            FValues.Offset = rec->Offset;
            FValues.RealOffset = rec->RealOffset;
            if (FGetValues)
                FGetValues(*rec, FValues);
            else
                FValues.LastQueryResult = ioDriverError;
            FCmd = tcScanRead;
        } else {
            std::unique_ptr<TScanWriteRec> pkg(static_cast<TScanWriteRec*>(msg.wParam));
            TagCBack = pkg->Tag.CallBack;
            FRegistrationID = pkg->Tag.RegistrationID;
            FValues.Values = std::move(pkg->ValuesToWrite);
            FValues.Offset = pkg->Tag.Offset;
            FValues.RealOffset = pkg->Tag.RealOffset;
            FValues.ValuesTimeStamp = pkg->ValueTimeStamp;
            FValues.LastQueryResult = pkg->WriteResult;
            FCmd = tcScanWrite;
        }
        HandOff();
    }
}

void TUpdateThread::HandOff() {
    try {
        MainThreadQueue().Synchronize([this] { SyncCallback(); });
    } catch (...) {
        // A failing tag callback costs only its own result.
    }
    FValues.Values.clear();
    TagCBack.Clear();
    FRegistrationID = 0;
}

void TUpdateThread::SyncCallback() {
    if (Terminated() || !TagCBack)
        return;
    // Only the registration the request was made under: a tag freed meanwhile gets
    // nothing, and neither does a new tag that took its memory.
    TComponent* tag = FOwnerProtocolDriver->FindRegisteredTag(TagCBack, FRegistrationID);
    if (!tag || tag->IsDestroying())
        return;
    TagCBack(FValues.Values, FValues.ValuesTimeStamp, FCmd, FValues.LastQueryResult,
             FValues.RealOffset);
}

void TUpdateThread::UpdateMultipleTags() {
    // The tags' diagnostic lines of this round go out in one write.
    TDebugOutputBatch lines;
    for (TTagUpdate& entry : FScannedValues) {
        TComponent* tag =
            FOwnerProtocolDriver->FindRegisteredTag(entry.CallBack, entry.RegistrationID);
        if (tag && !tag->IsDestroying()) {
            try {
                entry.CallBack(entry.Values, entry.ValueTimeStamp, tcScanRead, entry.LastResult, 0);
            } catch (...) {
                // One tag's failure does not keep the others from their values.
            }
        }
        entry.Values = TArrayOfDouble();
    }
    FScannedValues.clear();
}
