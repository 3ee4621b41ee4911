/*
 * Runs a derived class's Execute on a system thread that WakeUp starts, with atomic flags shared
 * by the owner and the thread. ThreadProc records the thread id and applies the stored priority
 * before Execute, and sets the finished flag afterwards, even when Execute threw. WaitFor joins at
 * most once; on the main thread it first serves queued synchronous requests until the thread
 * finishes.
 */
#include "crossthread.h"

#include "mainthread.h"
#include "systhread.h"

#include <chrono>
#include <thread>

TCrossThread::TCrossThread(bool /*CreateSuspended*/, size_t StackSize) : FStackSize(StackSize) {}

TCrossThread::~TCrossThread() {
    // A derived class should have stopped the thread already; this is the last guard.
    TerminateAndWait();
}

void TCrossThread::ThreadProc(void* Self) {
    auto* self = static_cast<TCrossThread*>(Self);
    self->FTid.store(CallingThreadId());
    self->ApplyPriority();
    try {
        if (!self->Terminated())
            self->Execute();
    } catch (...) {
        // A thread body never takes the process down.
    }
    self->FFinished.store(true);
}

void TCrossThread::WakeUp() {
    // The exchange makes every later WakeUp a no-op, so one system thread at most is started.
    if (FStarted.exchange(true))
        return;
    FHandle.reset(StartSystemThread(&TCrossThread::ThreadProc, this, FStackSize));
    if (!FHandle) {
        // A failed start counts as finished, so a later WaitFor returns at once instead of waiting
        // for a thread that never ran.
        FStarted.store(false);
        FFinished.store(true);
    }
}

void TCrossThread::Terminate() {
    FTerminated.store(true);
}

void TCrossThread::WaitFor() {
    if (!FStarted.load() || FJoined.load() || !FHandle)
        return;
    // Joining the calling thread itself could never complete.
    if (IsCallingThread(*FHandle))
        return;
    if (IsMainThread()) {
        while (!FFinished.load()) {
            MainThreadQueue().ProcessSyncRequests();
            MainThreadQueue().WaitForWork(5);
        }
    }
    if (!FJoined.exchange(true))
        JoinSystemThread(*FHandle);
}

void TCrossThread::TerminateAndWait() {
    Terminate();
    WaitFor();
}

void TCrossThread::SetPriority(TThreadPriority Value) {
    FPriority.store(Value);
    // Before the thread runs, the value is only stored; ThreadProc applies it at start.
    if (FTid.load() != 0 && !FFinished.load())
        ApplyPriority();
}

void TCrossThread::ApplyPriority() {
    const int64_t tid = FTid.load();
    if (tid != 0)
        SetThreadPriorityOf(tid, FPriority.load());
}

void CrossThreadSwitch() {
    if (GetSystemThreadCount() > 1)
        std::this_thread::yield();
    else
        CrossSleep(1);
}

void CrossSleep(uint32_t Milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}
