// The scan thread of a protocol driver: the only thread that talks to the device
// in the background. Each cycle it executes every queued write, in posting order,
// then performs one scan step of the driver.
#pragma once

#include "crossevent.h"
#include "crossthread.h"
#include "messagespool.h"
#include "protocoltypes.h"

#include <cstdint>

class TScanUpdate;

class TScanThread : public TCrossThread, public TObject {
public:
    // ScanUpdater receives the executed writes; it must outlive this thread.
    TScanThread(bool StartSuspended, TScanUpdate* ScanUpdater);
    ~TScanThread() override;

    // Queues a write (the package then belongs to the threads).
    void ScanWrite(PScanWriteRec SWPkg);
    // Blocks until the thread runs.
    void WaitInit();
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
    void CheckScanWriteCmd();

    TCrossEvent FInitEvent{true, false};
    TCrossEvent FWaitToWrite{true, false};
    TCrossEvent FEnd{true, false};
    TScanReadProc FDoScanRead;
    TScanWriteProc FDoScanWrite;
    uint32_t FMinScan = 0;
    TMessageSpool FSpool;
    TScanUpdate* PScanUpdater;
};

// Waits on a thread's end event; see TScanThread::Terminate.
void WaitThreadEnd(TCrossThread& Thread, TCrossEvent& EndEvent);
