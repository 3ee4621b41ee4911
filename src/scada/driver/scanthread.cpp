#include "scanthread.h"

#include "debugout.h"
#include "exception.h"
#include "mainthread.h"
#include "textutils.h"
#include "updatethread.h"

#include <chrono>
#include <memory>

namespace {
constexpr const char* SThreadIsSuspended = "The thread is suspended?";
// Debug line of a write still queued when the driver stops: the write's number.
constexpr const char* SQueuedWriteDroppedFmt =
    "Driver stopped before executing the queued write #%u";
constexpr size_t ScanThreadStackSize = 4194304;
// The pause between two scan steps, in which queued writes are awaited.
constexpr std::chrono::milliseconds StepPause{1};
} // namespace

void WaitThreadEnd(TCrossThread& Thread, TCrossEvent& EndEvent) {
    if (!Thread.Started() || Thread.Finished())
        return;
    const bool onMain = IsMainThread();
    // A thread blocked in a main-thread hand-off ends only once the main thread
    // has served it, so the main thread keeps serving while it waits.
    for (;;) {
        if (onMain)
            MainThreadQueue().ProcessSyncRequests();
        if (EndEvent.WaitFor(1) == wrSignaled || Thread.Finished())
            return;
    }
}

TScanThread::TScanThread(bool StartSuspended, TUpdateThread* ScanUpdater)
    : TCrossThread(StartSuspended, ScanThreadStackSize), FScanUpdater(ScanUpdater) {
    SetPriority(tpHighest);
}

TScanThread::~TScanThread() {
    Terminate();
    TCrossThread::WaitFor();
    // Writes still queued were never executed; they are released here, and said.
    TMSMsg msg;
    while (FSpool.PeekMessage(msg, kMsgTagScanWrite, kMsgTagScanWrite, true)) {
        std::unique_ptr<TScanWriteRec> pkg(static_cast<TScanWriteRec*>(msg.wParam));
        DebugOutput(FormatText(SQueuedWriteDroppedFmt, pkg->SWID));
    }
}

void TScanThread::Execute() {
    CrossSetThreadName("webhmi scan");
    CrossPreciseTimers();
    FInitEvent.SetEvent();
    // Each pause ends at a steady deadline fixed when the scan step before it ended, so
    // whatever runs between the step and the wait is part of the pause, not added to
    // it; with the least timer slack the wait ends within microseconds of the deadline.
    TClock::time_point pauseEnd = TClock::now() + StepPause;
    while (!Terminated()) {
        int32_t needSleep = 0;
        try {
            CheckScanWriteCmd(pauseEnd);
            if (FDoScanRead) {
                FDoScanRead(this, needSleep);
                if (needSleep < 0)
                    CrossThreadSwitch();
            }
        } catch (...) {
            // The cycle is abandoned; the next one begins.
        }
        pauseEnd = TClock::now() + StepPause;
        if (needSleep > 0) {
            // The step asked for a longer pause. It is part of the next wait for writes,
            // so a write queued meanwhile (or the thread woken) ends it.
            if (FDoScanWrite)
                pauseEnd += std::chrono::milliseconds(needSleep);
            else
                CrossSleep(static_cast<uint32_t>(needSleep));
        }
        if (FMinScan > 0)
            CrossSleep(FMinScan);
    }
    FEnd.SetEvent();
}

void TScanThread::CheckScanWriteCmd(TClock::time_point PauseEnd) {
    if (!FDoScanWrite)
        return;
    FWaitToWrite.WaitUntil(PauseEnd);
    FWaitToWrite.ResetEvent();
    TMSMsg msg;
    while (!Terminated() && FSpool.PeekMessage(msg, kMsgTagScanWrite, kMsgTagScanWrite, true)) {
        auto pkg = static_cast<TScanWriteRec*>(msg.wParam);
        try {
            pkg->WriteResult = FDoScanWrite(pkg->Tag, pkg->ValuesToWrite);
        } catch (...) {
            // The write still gets an answer: it was not served.
            pkg->WriteResult = ioDriverError;
        }
        FScanUpdater->ScanWriteCallback(pkg);
    }
}

void TScanThread::ScanWrite(std::unique_ptr<TScanWriteRec>& SWPkg) {
    if (FInitEvent.WaitFor(INFINITE) != wrSignaled)
        throw Exception(SThreadIsSuspended);
    FSpool.PostOwned(kMsgTagScanWrite, SWPkg, nullptr, true);
    FWaitToWrite.SetEvent();
}

void TScanThread::WaitInit() {
    while (FInitEvent.WaitFor(INFINITE) != wrSignaled) {
    }
}

void TScanThread::Wake() {
    FWaitToWrite.SetEvent();
}

void TScanThread::Terminate() {
    TCrossThread::Terminate();
    Wake();
    WaitThreadEnd(*this, FEnd);
}
