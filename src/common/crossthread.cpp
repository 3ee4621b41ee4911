#include "crossthread.h"

#include "mainthread.h"

#include <chrono>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

TCrossThread::TCrossThread(bool /*CreateSuspended*/, size_t StackSize) : FStackSize(StackSize) {}

TCrossThread::~TCrossThread() {
    // A derived class should have stopped the thread already; this is the last guard.
    TerminateAndWait();
}

void* TCrossThread::ThreadProc(void* Self) {
    auto* self = static_cast<TCrossThread*>(Self);
    self->FTid.store(static_cast<int>(syscall(SYS_gettid)));
    self->ApplyPriority();
    try {
        if (!self->Terminated())
            self->Execute();
    } catch (...) {
        // A thread body never takes the process down.
    }
    self->FFinished.store(true);
    return nullptr;
}

void TCrossThread::WakeUp() {
    if (FStarted.exchange(true))
        return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (FStackSize > 0) {
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t size = FStackSize < minimum ? minimum : FStackSize;
        pthread_attr_setstacksize(&attr, size);
    }
    if (pthread_create(&FHandle, &attr, &TCrossThread::ThreadProc, this) != 0) {
        FStarted.store(false);
        FFinished.store(true);
    }
    pthread_attr_destroy(&attr);
}

void TCrossThread::Terminate() {
    FTerminated.store(true);
}

void TCrossThread::WaitFor() {
    if (!FStarted.load() || FJoined.load())
        return;
    if (pthread_equal(FHandle, pthread_self()))
        return;
    if (IsMainThread()) {
        while (!FFinished.load()) {
            MainThreadQueue().ProcessSyncRequests();
            MainThreadQueue().WaitForWork(5);
        }
    }
    if (!FJoined.exchange(true))
        pthread_join(FHandle, nullptr);
}

void TCrossThread::TerminateAndWait() {
    Terminate();
    WaitFor();
}

void TCrossThread::SetPriority(TThreadPriority Value) {
    FPriority.store(Value);
    if (FTid.load() != 0 && !FFinished.load())
        ApplyPriority();
}

void TCrossThread::ApplyPriority() {
    static const int niceOf[] = {19, 10, 5, 0, -5, -10, -15};
    int tid = FTid.load();
    int p = static_cast<int>(FPriority.load());
    if (tid == 0 || p < 0 || p > 6)
        return;
    // Raising priority needs privileges; a refusal leaves the thread as it is.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceOf[p]);
}

int32_t GetSystemThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int32_t count = 0;
        for (int cpu = 0; cpu < 32; ++cpu)
            if (CPU_ISSET(cpu, &set))
                ++count;
        if (count > 0)
            return count;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

void CrossThreadSwitch() {
    if (GetSystemThreadCount() > 1)
        sched_yield();
    else
        CrossSleep(1);
}

void CrossSleep(uint32_t Milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

void CrossPreciseTimers() {
    // 1 ns: the least slack a normal thread can ask for.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void CrossSetThreadName(const char* Name) {
    char name[16] = {};
    for (size_t i = 0; i + 1 < sizeof(name) && Name[i] != '\0'; ++i)
        name[i] = Name[i];
    (void)pthread_setname_np(pthread_self(), name);
}
