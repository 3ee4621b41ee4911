// Threads on POSIX: pthreads for the threads and their stacks, nice levels of the
// normal scheduling class for priorities, the kernel's thread id to address one.
#include "systhread.h"

#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

struct TSystemThread {
    pthread_t Handle{};
    void (*Body)(void*) = nullptr;
    void* Arg = nullptr;
    bool Joined = false;
};

namespace {

void* RunBody(void* Thread) {
    const TSystemThread& thread = *static_cast<TSystemThread*>(Thread);
    thread.Body(thread.Arg);
    return nullptr;
}

} // namespace

TSystemThread* StartSystemThread(void (*Body)(void*), void* Arg, size_t StackSize) {
    auto thread = std::make_unique<TSystemThread>();
    thread->Body = Body;
    thread->Arg = Arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (StackSize > 0) {
        const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, StackSize < minimum ? minimum : StackSize);
    }
    const int result = pthread_create(&thread->Handle, &attr, &RunBody, thread.get());
    pthread_attr_destroy(&attr);
    return result == 0 ? thread.release() : nullptr;
}

void JoinSystemThread(TSystemThread& Thread) {
    pthread_join(Thread.Handle, nullptr);
    Thread.Joined = true;
}

bool IsCallingThread(const TSystemThread& Thread) {
    return pthread_equal(Thread.Handle, pthread_self()) != 0;
}

void TSystemThreadRelease::operator()(TSystemThread* Thread) const {
    // A thread never joined (it ended its own object) gives its resources back
    // by itself when it ends.
    if (!Thread->Joined)
        pthread_detach(Thread->Handle);
    delete Thread;
}

int64_t CallingThreadId() {
    return static_cast<int64_t>(syscall(SYS_gettid));
}

void SetThreadPriorityOf(int64_t ThreadId, TThreadPriority Priority) {
    static const int niceOf[] = {19, 10, 5, 0, -5, -10, -15};
    const int p = static_cast<int>(Priority);
    if (ThreadId == 0 || p < 0 || p > 6)
        return;
    // Raising priority needs privileges; a refusal leaves the thread as it is.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId), niceOf[p]);
}

int32_t GetSystemThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int32_t count = 0;
        for (size_t cpu = 0; cpu < 32; ++cpu)
            if (CPU_ISSET(cpu, &set))
                ++count;
        if (count > 0)
            return count;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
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
