// The scan thread of a protocol driver: the only thread that talks to the device
// in the background. Each cycle it waits 1 ms for writes (a queued write ends the wait
// at once), executes every queued write in posting order, then performs one scan step
// of the driver. The wait ends at a steady deadline counted from the end of the step
// before, with the thread's timer slack at its least, so a busy line sees a request
// every step time plus 1 ms; a longer pause asked for by a step (no link) is part of
// the same wait and ends early when a write is queued or the thread is woken.
#pragma once

#include "crossevent.h"
#include "crossthread.h"
#include "messagespool.h"
#include "protocoltypes.h"

#include <chrono>
#include <cstdint>
#include <memory>

class TUpdateThread;

class TScanThread : public TCrossThread, public TObject {
public:
    // ScanUpdater receives the executed writes; it must outlive this thread.
    TScanThread(bool StartSuspended, TUpdateThread* ScanUpdater);
    ~TScanThread() override;

    // Queues a write; once it is queued the package belongs to the threads (SWPkg is
    // then empty), else SWPkg keeps it.
    void ScanWrite(std::unique_ptr<TScanWriteRec>& SWPkg);
    // Blocks until the thread runs.
    void WaitInit();
    // Ends the thread's current pause (any thread): something it waits for, such as
    // the port's link, may have changed.
    void Wake();
    // Flags the thread to stop and waits until its loop has ended (returns at once
    // if it never started). On the main thread, pending main-thread hand-offs are
    // served while waiting.
    void Terminate() override;
    TWaitResult WaitEnd(uint32_t Timeout) { return FEnd.WaitFor(Timeout); }

    TScanReadProc GetOnDoScanRead() const { return FDoScanRead; }
    void SetOnDoScanRead(const TScanReadProc& V) { FDoScanRead = V; }
    TScanWriteProc GetOnDoScanWrite() const { return FDoScanWrite; }
    void SetOnDoScanWrite(const TScanWriteProc& V) { FDoScanWrite = V; }
    uint32_t GetMinTimeOfScan() const { return FMinScan; }
    void SetMinTimeOfScan(uint32_t V) { FMinScan = V; }

protected:
    void Execute() override;

private:
    using TClock = std::chrono::steady_clock;
    // Waits for writes until PauseEnd (or until woken), then executes the queued ones.
    void CheckScanWriteCmd(TClock::time_point PauseEnd);

    TCrossEvent FInitEvent{true, false};
    TCrossEvent FWaitToWrite{true, false};
    TCrossEvent FEnd{true, false};
    TScanReadProc FDoScanRead;
    TScanWriteProc FDoScanWrite;
    uint32_t FMinScan = 0;
    TMessageSpool FSpool;
    TUpdateThread* FScanUpdater;
};

// Waits on a thread's end event; see TScanThread::Terminate.
void WaitThreadEnd(TCrossThread& Thread, TCrossEvent& EndEvent);
