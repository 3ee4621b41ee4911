// Threads on Windows: the C runtime's thread start (so the runtime's per-thread data is
// set up and given back), Windows thread priorities within the process's class, the
// thread id to address one, the multimedia timer's resolution for precise waits.
#include "systhread.h"

#include "win32/widetext_win32.h"

#include <windows.h>

#include <mmsystem.h>
#include <process.h>

#include <bit>
#include <memory>
#include <mutex>

struct TSystemThread {
    HANDLE Handle = nullptr;
    DWORD Id = 0;
    void (*Body)(void*) = nullptr;
    void* Arg = nullptr;
};

namespace {

unsigned __stdcall RunBody(void* Thread) {
    const TSystemThread& thread = *static_cast<TSystemThread*>(Thread);
    thread.Body(thread.Arg);
    return 0;
}

} // namespace

TSystemThread* StartSystemThread(void (*Body)(void*), void* Arg, size_t StackSize) {
    auto thread = std::make_unique<TSystemThread>();
    thread->Body = Body;
    thread->Arg = Arg;
    // Made suspended, so the handle and id are stored before the thread can ask for
    // them. The size is the stack's reservation, as on POSIX; the system rounds it up
    // to its least.
    unsigned id = 0;
    const uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(StackSize), &RunBody, thread.get(),
                       CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (handle == 0)
        return nullptr;
    thread->Handle = reinterpret_cast<HANDLE>(handle);
    thread->Id = id;
    ResumeThread(thread->Handle);
    return thread.release();
}

void JoinSystemThread(TSystemThread& Thread) {
    WaitForSingleObject(Thread.Handle, INFINITE);
}

bool IsCallingThread(const TSystemThread& Thread) {
    return Thread.Id == GetCurrentThreadId();
}

void TSystemThreadRelease::operator()(TSystemThread* Thread) const {
    // Closing the handle of a thread that still runs leaves it to end by itself.
    CloseHandle(Thread->Handle);
    delete Thread;
}

int64_t CallingThreadId() {
    return static_cast<int64_t>(GetCurrentThreadId());
}

void SetThreadPriorityOf(int64_t ThreadId, TThreadPriority Priority) {
    // The levels within the process's priority class; the class itself is never raised.
    static const int levelOf[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                  THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                  THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                  THREAD_PRIORITY_TIME_CRITICAL};
    const int p = static_cast<int>(Priority);
    if (ThreadId <= 0 || ThreadId > MAXDWORD || p < 0 || p > 6)
        return;
    HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(ThreadId));
    if (!thread)
        return;
    // A refusal leaves the thread as it is.
    (void)SetThreadPriority(thread, levelOf[p]);
    CloseHandle(thread);
}

int32_t GetSystemThreadCount() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return std::popcount(static_cast<unsigned long long>(process));
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
}

void CrossPreciseTimers() {
    // Windows has no per-thread timer slack; its waits end on the system timer's tick
    // (15.6 ms by default). A 1 ms tick is asked for once, for the whole process, and
    // kept until it ends (the system gives it back then).
    static std::once_flag once;
    std::call_once(once, [] { (void)timeBeginPeriod(1); });
}

void CrossSetThreadName(const char* Name) {
    // SetThreadDescription came with Windows 10 1607; looked up so that older systems
    // run without names.
    using TSetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = reinterpret_cast<TSetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!setDescription)
        return;
    std::wstring name;
    if (Utf8ToWide(Name, name) == 0)
        (void)setDescription(GetCurrentThread(), name.c_str());
}
