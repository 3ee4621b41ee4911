#include "crossdatetime.h"
#include "crossevent.h"
#include "crossthread.h"
#include "guid.h"
#include "handler.h"
#include "timezone.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "win32/widetext_win32.h"
#include "winehost.h"

#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using namespace std::chrono;

TEST(CrossEvent, ManualResetStaysSignalledUntilReset) {
    TCrossEvent ev(true, false);
    EXPECT_EQ(ev.WaitFor(0), wrTimeout);
    ev.SetEvent();
    EXPECT_EQ(ev.WaitFor(0), wrSignaled);
    EXPECT_EQ(ev.WaitFor(0), wrSignaled);
    ev.ResetEvent();
    EXPECT_EQ(ev.WaitFor(5), wrTimeout);
}

TEST(CrossEvent, AutoResetReleasesExactlyOneWaiterPerSignal) {
    TCrossEvent ev(false, true);
    EXPECT_EQ(ev.WaitFor(0), wrSignaled);
    EXPECT_EQ(ev.WaitFor(0), wrTimeout);

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (ev.WaitFor(2000) == wrSignaled)
                ++released;
        });
    // Signals do not add up, so each one is given only after the previous was consumed.
    for (int expected = 1; expected <= 3; ++expected) {
        ev.SetEvent();
        WaitUntil([&] { return released.load() >= expected; });
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(released.load(), expected);
    }
    for (auto& t : waiters)
        t.join();
}

TEST(CrossEvent, AReleasedWaiterMayFreeTheEventAtOnce) {
    // A completion event often belongs to the waiter, which frees it as soon as it is
    // released; the signalling thread must not touch the event after that.
    for (bool manual : {true, false}) {
        for (int i = 0; i < 200; ++i) {
            auto* ev = new TCrossEvent(manual, false);
            std::thread setter([ev] { ev->SetEvent(); });
            const auto deadline = steady_clock::now() + seconds(2);
            TWaitResult result;
            while ((result = ev->WaitFor(0)) != wrSignaled && steady_clock::now() < deadline) {
            }
            if (result != wrSignaled)
                setter.join(); // never released: free it only once the setter is gone
            delete ev;
            if (setter.joinable())
                setter.join();
            ASSERT_EQ(result, wrSignaled);
        }
    }
}

// A wait until a steady deadline: one already passed returns at once, a signal ends
// it early (and an automatic-reset event is consumed by it), and the glimpse of the
// state without a wait follows sets and resets.
TEST(CrossEvent, WaitUntilADeadline) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual reset" : "automatic reset");
        TCrossEvent ev(manual, false);
        EXPECT_FALSE(ev.Signaled());
        EXPECT_EQ(ev.WaitUntil(steady_clock::now() - seconds(1)), wrTimeout);
        const auto start = steady_clock::now();
        EXPECT_EQ(ev.WaitUntil(start + milliseconds(20)), wrTimeout);
        EXPECT_GE(steady_clock::now() - start, milliseconds(20));

        std::thread setter([&] {
            std::this_thread::sleep_for(milliseconds(20));
            ev.SetEvent();
        });
        EXPECT_EQ(ev.WaitUntil(steady_clock::now() + seconds(30)), wrSignaled);
        setter.join();
        EXPECT_EQ(ev.Signaled(), manual);
        EXPECT_EQ(ev.WaitUntil(steady_clock::now() - seconds(1)), manual ? wrSignaled : wrTimeout);
        ev.SetEvent();
        EXPECT_TRUE(ev.Signaled());
        ev.ResetEvent();
        EXPECT_FALSE(ev.Signaled());
    }
}

TEST(CrossEvent, WaitHonoursTheLimit) {
    TCrossEvent ev(true, false);
    const auto start = steady_clock::now();
    EXPECT_EQ(ev.WaitFor(30), wrTimeout);
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - start).count(), 29);
}

namespace {
class CountingThread : public TCrossThread {
public:
    std::atomic<int> loops{0};
    ~CountingThread() override { TerminateAndWait(); }

protected:
    void Execute() override {
        while (!Terminated()) {
            ++loops;
            CrossSleep(1);
        }
    }
};
} // namespace

TEST(CrossThread, RunsOnlyAfterWakeUpAndStopsOnTerminate) {
    CountingThread t;
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(t.loops.load(), 0);
    EXPECT_FALSE(t.Started());
    t.SetPriority(tpLower);
    t.WakeUp();
    WaitUntil([&] { return t.loops.load() > 0; });
    EXPECT_GT(t.loops.load(), 0);
    t.TerminateAndWait();
    EXPECT_TRUE(t.Finished());
}

namespace {

// What the system reports of the calling thread: its priority (Windows: the level
// within the process's class; POSIX: the nice value) and its name.
#ifdef _WIN32
int SystemPriorityOfCallingThread() {
    return GetThreadPriority(GetCurrentThread());
}
std::string CallingThreadName() {
    using TGetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto getDescription = reinterpret_cast<TGetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR name = nullptr;
    if (!getDescription || FAILED(getDescription(GetCurrentThread(), &name)))
        return "(unknown)";
    const std::string text = WideToUtf8(name);
    LocalFree(name);
    return text;
}
// tpIdle .. tpTimeCritical
constexpr int SystemPriorityOf[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                                    THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                                    THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                    THREAD_PRIORITY_TIME_CRITICAL};
constexpr const char* LongThreadName = "webhmi long thread name";
#else
int SystemPriorityOfCallingThread() {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}
std::string CallingThreadName() {
    char name[64] = {};
    return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 ? name : "(unknown)";
}
constexpr int SystemPriorityOf[] = {19, 10, 5, 0, -5, -10, -15};
// The system keeps 15 characters.
constexpr const char* LongThreadName = "webhmi long thr";
#endif

// Names itself, then reports what the system says of it until it is stopped.
class ProbeThread : public TCrossThread {
public:
    std::atomic<int> priority{-1000};
    std::atomic<bool> named{false};
    std::string name; // written before named is set
    ~ProbeThread() override { TerminateAndWait(); }

protected:
    void Execute() override {
        CrossSetThreadName("webhmi long thread name");
        name = CallingThreadName();
        named = true;
        while (!Terminated()) {
            priority = SystemPriorityOfCallingThread();
            CrossSleep(1);
        }
    }
};

} // namespace

// Each priority reaches the system as the level of the same rank, whether it was set
// before the thread started or while it runs; the thread's name reaches it too.
TEST(CrossThread, TheSystemSeesEachPriorityAndTheName) {
#ifdef _WIN32
    const bool mayRaise = true;
#else
    const bool mayRaise = ::geteuid() == 0; // a user may lower the nice value only
#endif
    for (int p = tpIdle; p <= tpTimeCritical; ++p) {
        SCOPED_TRACE(p);
        const auto priority = static_cast<TThreadPriority>(p);
        if (p > tpNormal && !mayRaise)
            continue;
        ProbeThread t;
        t.SetPriority(priority);
        t.WakeUp();
        EXPECT_TRUE(WaitUntil([&] { return t.priority.load() == SystemPriorityOf[p]; }))
            << t.priority.load();
        ASSERT_TRUE(t.named.load());
        EXPECT_EQ(t.name, LongThreadName);
        if (!mayRaise)
            continue;
        t.SetPriority(tpNormal);
        EXPECT_TRUE(WaitUntil([&] { return t.priority.load() == SystemPriorityOf[tpNormal]; }))
            << t.priority.load();
    }
}

TEST(CrossThread, ProcessorHelpers) {
    EXPECT_GE(GetSystemThreadCount(), 1);
    CrossThreadSwitch(); // must simply return

    // Restricted to one processor, a switch sleeps (1 ms) instead of yielding.
    int count = 0;
    int64_t switchMicros = 0;
    std::thread single([&] {
#ifdef _WIN32
        // Windows counts the processors of the process: it is held to the first one.
        DWORD_PTR process = 0, system = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1)));
        count = GetSystemThreadCount();
        const auto start = steady_clock::now();
        CrossThreadSwitch();
        switchMicros = duration_cast<microseconds>(steady_clock::now() - start).count();
        SetProcessAffinityMask(GetCurrentProcess(), process);
#else
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
        size_t first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        count = GetSystemThreadCount();
        const auto start = steady_clock::now();
        CrossThreadSwitch();
        switchMicros = duration_cast<microseconds>(steady_clock::now() - start).count();
#endif
    });
    single.join();
    EXPECT_EQ(count, 1);
    EXPECT_GE(switchMicros, 1000);
}

TEST(CrossDateTime, EncodeDecodeAndFormat) {
    struct Case {
        TDateTimeParts parts;
        double serial;
    };
    const Case cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 12, 0, 0, 0}, 2.5},
        {{2000, 2, 29, 6, 0, 0, 0}, 36585.25},
        {{2026, 12, 16, 0, 0, 0, 0}, 46372.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(EncodeDateTime(c.parts), c.serial, 1e-9);
        const auto back = DecodeDateTime(c.serial);
        EXPECT_EQ(back.Year, c.parts.Year);
        EXPECT_EQ(back.Month, c.parts.Month);
        EXPECT_EQ(back.Day, c.parts.Day);
        EXPECT_EQ(back.Hour, c.parts.Hour);
    }
    const TDateTime t = EncodeDateTime({2026, 3, 7, 9, 5, 4, 21});
    EXPECT_EQ(FormatDateTime("mmm-dd hh:nn:ss.zzz", t), "Mar-07 09:05:04.021");
    EXPECT_EQ(MilliSecondsBetweenStamps(t, IncMilliSecond(t, 1500)), 1500);
    EXPECT_EQ(MilliSecondsBetweenStamps(IncMilliSecond(t, 250), t), -250);
}

TEST(CrossDateTime, FormatSpecifiers) {
    // Wednesday 7 March 2029, 21:05:04.021
    const TDateTime t = EncodeDateTime({2029, 3, 7, 21, 5, 4, 21});
    const TDateTime midnight = EncodeDateTime({2029, 3, 7, 0, 0, 0, 0});
    const struct {
        const char* pattern;
        TDateTime value;
        const char* text;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss.zzz", t, "2029-03-07 21:05:04.021"},
        {"d/m/yy h:n:s", t, "7/3/29 21:5:4"},
        {"dd/m/yy", t, "07/3/29"},
        {"ddd dddd mmm mmmm", t, "Wed Wednesday Mar March"},
        {"hh:mm", t, "21:05"},
        {"h:mm am/pm", t, "9:05 pm"},
        {"hh:nn A/P", t, "09:05 P"},
        {"hh ampm", midnight, "12 AM"},
        {"c", t, "07/03/2029 21:05:04"},
        {"c", midnight, "07/03/2029"},
        {"t | tt", t, "21:05 | 21:05:04"},
        {"ddddd", t, "07/03/2029"},
        {"dddddd", t, "Wednesday, 7 March 2029"},
        {"'day' dd \"of\" mmm", t, "day 07 of Mar"},
        {"HH:NN", t, "21:05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.pattern, c.value), c.text) << c.pattern;
}

TEST(CrossDateTime, NowIsLocalAndMonotonicEnough) {
    const TDateTime a = CrossNow();
    std::this_thread::sleep_for(milliseconds(20));
    const TDateTime b = CrossNow();
    const auto ms = MilliSecondsBetweenStamps(a, b);
    EXPECT_GE(ms, 15);
    EXPECT_LT(ms, 2000);
    EXPECT_GT(a, 40000.0); // after the year 2009
}

namespace {

// The local time stamp of a moment as a conversion of its own gives it.
TDateTime FreshLocalStamp(int64_t ms) {
    const int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    const TLocalTime local = LocalTimeOf(s);
    TDateTimeParts p{local.Year, local.Month, local.Day, local.Hour, local.Minute, local.Second};
    p.MilliSecond = static_cast<int>(ms - s * 1000);
    return EncodeDateTime(p);
}

#ifdef _WIN32
// Central European time in the C runtime's form; its summer time starts and ends by
// the runtime's own fixed rules.
constexpr const char* CentralEuropeanZone = "CET-1CEST";
#else
// Central European time by rule, with its summer time.
constexpr const char* CentralEuropeanZone = "CET-1CEST,M3.5.0,M10.5.0/3";
#endif

// The second in (From, Until] at which the zone's offset became the one it has at
// Until (the offset changes once in between).
int64_t ZoneChangeBetween(int64_t From, int64_t Until) {
    const int32_t after = LocalTimeOf(Until).UtcOffsetSeconds;
    while (Until - From > 1) {
        const int64_t middle = From + (Until - From) / 2;
        (LocalTimeOf(middle).UtcOffsetSeconds == after ? Until : From) = middle;
    }
    return Until;
}

} // namespace

// Local time stamps are converted once per second and thread; across the changes to
// and from summer time (and in the second before 1970) every millisecond must still
// get the stamp a fresh conversion gives. The moments are taken in order, so each
// second is asked for more than once.
TEST(CrossDateTime, LocalStampsAreExactAcrossZoneChanges) {
    const TTimeZone zone(CentralEuropeanZone);
#ifdef _WIN32
    const int64_t midYear = 1719792000; // 2024-07-01 00:00:00 UTC
    // Wine's C runtime keeps the summer time rules of the zone of its first conversion
    // (an earlier test's), whatever TZ says later; run alone (as CTest does) it is exact.
    if (RunsUnderWine() && LocalTimeOf(midYear).UtcOffsetSeconds != 7200)
        GTEST_SKIP() << "Wine's C runtime took the zone before TZ was set";
    const int64_t springForward = ZoneChangeBetween(1704067200, midYear) * 1000;
    const int64_t fallBack = ZoneChangeBetween(midYear, 1735603200) * 1000;
    ASSERT_EQ(LocalTimeOf(springForward / 1000).UtcOffsetSeconds, 7200);
    ASSERT_EQ(LocalTimeOf(fallBack / 1000).UtcOffsetSeconds, 3600);
#else
    const int64_t springForward = 1711846800000; // 2024-03-31 01:00:00 UTC
    const int64_t fallBack = 1729990800000;      // 2024-10-27 01:00:00 UTC
    EXPECT_EQ(ZoneChangeBetween(1704067200, 1719792000) * 1000, springForward);
#endif
    for (const int64_t change : {springForward, fallBack, int64_t(0)}) {
        for (const int64_t offset : {-1001, -1000, -999, -1, 0, 1, 500, 999, 1000, 3600000}) {
            const int64_t ms = change + offset;
            SCOPED_TRACE(ms);
            EXPECT_EQ(LocalTimeStamp(ms), FreshLocalStamp(ms));
        }
    }
    // The hour that summer time skips and the one it repeats, as the clock shows them.
    EXPECT_EQ(
        MilliSecondsBetweenStamps(LocalTimeStamp(springForward - 1), LocalTimeStamp(springForward)),
        3600001);
    EXPECT_EQ(MilliSecondsBetweenStamps(LocalTimeStamp(fallBack - 1), LocalTimeStamp(fallBack)),
              -3599999);
#ifndef _WIN32
    EXPECT_EQ(FormatDateTime("hh:nn", LocalTimeStamp(springForward)), "03:00");
    EXPECT_EQ(FormatDateTime("hh:nn", LocalTimeStamp(springForward - 1)), "01:59");
    EXPECT_EQ(FormatDateTime("hh:nn", LocalTimeStamp(fallBack - 1)), "02:59");
    EXPECT_EQ(FormatDateTime("hh:nn", LocalTimeStamp(fallBack)), "02:00");
#endif
}

// The first stamp a thread asks for has no converted second to reuse, whatever the
// second (the last one before 1970 included).
TEST(CrossDateTime, AThreadsFirstStampIsConverted) {
    const TTimeZone zone(CentralEuropeanZone);
    for (const int64_t ms :
         {int64_t(-1000), int64_t(-500), int64_t(-1), int64_t(0), int64_t(1711846800000)}) {
        SCOPED_TRACE(ms);
        TDateTime stamp = 0;
        std::thread([&] { stamp = LocalTimeStamp(ms); }).join();
        EXPECT_EQ(stamp, FreshLocalStamp(ms));
    }
}

TEST(Guid, BracedUpperCaseFormAndUnique) {
    // A GUID in braces with upper-case hexadecimal digits. (No std::regex: GCC 12 warns
    // inside it under the address sanitizer.)
    auto IsBracedUpperCaseGuid = [](const std::string& Text) {
        const std::string form = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
        auto fits = [](char c, char f) {
            return f == 'X' ? (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') : c == f;
        };
        return Text.size() == form.size() &&
               std::equal(Text.begin(), Text.end(), form.begin(), fits);
    };
    const auto a = CreateGUIDString();
    const auto b = CreateGUIDString();
    EXPECT_EQ(a.size(), 38u);
    EXPECT_TRUE(IsBracedUpperCaseGuid(a)) << a;
    EXPECT_FALSE(IsBracedUpperCaseGuid("{0123ABCD-0123-4567-89ab-0123456789AB}"));
    EXPECT_FALSE(IsBracedUpperCaseGuid("0123ABCD-0123-4567-89AB-0123456789AB"));
    EXPECT_NE(a, b);
}

namespace {
struct Target {
    int calls = 0;
    int last = 0;
    void Add(int v) {
        ++calls;
        last = v;
    }
    void Other(int v) { last = -v; }
};
} // namespace

TEST(Handler, ComparesObjectAndMethodAndEmptyDoesNothing) {
    Target a, b;
    auto h1 = MakeHandler<&Target::Add>(&a);
    auto h2 = MakeHandler<&Target::Add>(&a);
    auto h3 = MakeHandler<&Target::Add>(&b);
    auto h4 = MakeHandler<&Target::Other>(&a);
    EXPECT_EQ(h1, h2);
    EXPECT_NE(h1, h3);
    EXPECT_NE(h1, h4);
    h1(5);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.last, 5);
    THandler<int> empty;
    EXPECT_FALSE(empty.Assigned());
    empty(3); // no effect, no crash
    EXPECT_EQ(empty, THandler<int>(nullptr));
}
