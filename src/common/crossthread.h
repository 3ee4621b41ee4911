// Thread base of the driver, port and connect threads, plus processor helpers.
// A thread is always created suspended and starts with WakeUp; a derived class
// stops and joins it in its own destructor (Execute uses the derived object).
// The system's thread behind it is opaque here (systhread.h); the helpers at the
// end are provided by the platform folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

enum TThreadPriority : int32_t {
    tpIdle = 0,
    tpLowest = 1,
    tpLower = 2,
    tpNormal = 3,
    tpHigher = 4,
    tpHighest = 5,
    tpTimeCritical = 6
};

// The system's thread behind a TCrossThread, defined by the platform (systhread.h).
struct TSystemThread;
struct TSystemThreadRelease {
    void operator()(TSystemThread* Thread) const;
};

class TCrossThread {
public:
    // CreateSuspended is kept for the familiar signature: the thread never runs
    // before WakeUp, because the derived part is not built yet in this constructor.
    explicit TCrossThread(bool CreateSuspended = true, size_t StackSize = 0);
    virtual ~TCrossThread();
    TCrossThread(const TCrossThread&) = delete;
    TCrossThread& operator=(const TCrossThread&) = delete;

    // Starts the thread (once).
    void WakeUp();
    // Flags the thread to stop; Execute polls Terminated().
    virtual void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    bool Started() const { return FStarted.load(); }
    bool Finished() const { return FFinished.load(); }
    // Joins the thread. On the main thread, pending synchronous hand-offs are
    // served while waiting so a thread blocked in one cannot deadlock the wait.
    void WaitFor();
    // Terminate and WaitFor; safe to call more than once.
    void TerminateAndWait();

    // Priority within the normal scheduling class (nice levels); a refused change
    // is ignored. Takes effect now if running, else when the thread starts.
    void SetPriority(TThreadPriority Value);
    TThreadPriority GetPriority() const { return FPriority.load(); }

protected:
    virtual void Execute() = 0;

private:
    static void ThreadProc(void* Self);
    void ApplyPriority();

    std::unique_ptr<TSystemThread, TSystemThreadRelease> FHandle;
    size_t FStackSize;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FJoined{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<TThreadPriority> FPriority{tpNormal};
    // The system's id of the running thread, 0 until it runs.
    std::atomic<int64_t> FTid{0};
};

// Gives up the processor briefly: a yield with several processors, else 1 ms sleep.
void CrossThreadSwitch();
// Sleeps the calling thread.
void CrossSleep(uint32_t Milliseconds);

// Provided by the platform folder (posix/thread_posix.cpp, win32/thread_win32.cpp):
// Number of processors this process may run on.
int32_t GetSystemThreadCount();
// The calling thread's timed waits end as close to their deadline as the system can
// manage, instead of being gathered with other timers up to 50 µs later (the default
// timer slack). For a thread whose waits pace a line; a refusal is not an error.
void CrossPreciseTimers();
// Names the calling thread for the system's tools (top -H, /proc/.../comm; a
// debugger's thread list on Windows); on Linux at most 15 characters are kept (the
// system's limit).
void CrossSetThreadName(const char* Name);
