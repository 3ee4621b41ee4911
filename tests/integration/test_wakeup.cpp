// The wait every port transfer makes (a line or a socket, or only the wake handle) and
// the wake handle that ends it: what each platform's implementation must give.
#include "waitablepair.h"
#include "waits.h"
#include "wakeup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
}

// A channel whose read end is a handle with or without data and whose write end is
// one with room (a pipe; on Windows a connection on 127.0.0.1).
class Pipe : public TWaitablePair {
public:
    Pipe() { EXPECT_TRUE(Valid()); }
    void Put() { ASSERT_TRUE(TWaitablePair::Put()); }
};

} // namespace

TEST(WaitReady, TellsReadyTimeOutWokenAndBrokenApart) {
    // Short enough to keep the table quick; a wrong result is wrong at any length.
    constexpr int64_t LimitMs = 60;
    struct TCase {
        const char* Name;
        // Prepares the pipe and the wake handle; gives the handle and direction to watch.
        std::function<TWaitHandle(Pipe&, TWakeHandle&, TWaitFor&)> Setup;
        TReadyResult Expected;
    };
    const TCase cases[] = {
        {"nothing to read", [](Pipe& P, TWakeHandle&, TWaitFor&) { return P.Reader(); }, rrTimeOut},
        {"data waiting",
         [](Pipe& P, TWakeHandle&, TWaitFor&) {
             P.Put();
             return P.Reader();
         },
         rrReady},
        {"room to write",
         [](Pipe& P, TWakeHandle&, TWaitFor& What) {
             What = wfWrite;
             return P.Writer();
         },
         rrReady},
        {"the other end went away",
         [](Pipe& P, TWakeHandle&, TWaitFor&) {
             P.Break();
             return P.Reader();
         },
         rrBroken},
        {"woken, and the wake wins over a ready handle",
         [](Pipe& P, TWakeHandle& W, TWaitFor&) {
             P.Put();
             W.Signal();
             return P.Reader();
         },
         rrWoken},
        {"a pause ends when woken",
         [](Pipe&, TWakeHandle& W, TWaitFor&) {
             W.Signal();
             return NoWaitHandle;
         },
         rrWoken},
        {"a pause lasts its time", [](Pipe&, TWakeHandle&, TWaitFor&) { return NoWaitHandle; },
         rrTimeOut},
        {"signals do not add up: one clear takes them all",
         [](Pipe& P, TWakeHandle& W, TWaitFor&) {
             W.Signal();
             W.Signal();
             W.Clear();
             return P.Reader();
         },
         rrTimeOut},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Pipe pipe;
        TWakeHandle wake;
        ASSERT_TRUE(wake.Valid());
        TWaitFor what = wfRead;
        const TWaitHandle handle = c.Setup(pipe, wake, what);
        const auto start = Clock::now();
        EXPECT_EQ(WaitReady(handle, what, LimitMs, &wake), c.Expected);
        if (c.Expected == rrTimeOut)
            EXPECT_GE(MsSince(start), LimitMs - 5);
        else
            EXPECT_LT(MsSince(start), LimitMs);
    }
}

TEST(WaitReady, ASignalStaysForEveryWaitUntilCleared) {
    // Closing a port ends every wait of the transfer in progress, not just the first.
    Pipe pipe;
    TWakeHandle wake;
    wake.Signal();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(WaitReady(pipe.Reader(), wfRead, 1000, &wake), rrWoken);
    }
    wake.Clear();
    EXPECT_EQ(WaitReady(pipe.Reader(), wfRead, 20, &wake), rrTimeOut);
    // Without a wake handle only the handle and the limit count.
    wake.Signal();
    EXPECT_EQ(WaitReady(pipe.Reader(), wfRead, 20, nullptr), rrTimeOut);
}

TEST(WaitReady, ASignalFromAnotherThreadEndsALongWaitAtOnce) {
    for (const bool withHandle : {true, false}) {
        SCOPED_TRACE(withHandle ? "waiting on a handle" : "pausing");
        Pipe pipe;
        TWakeHandle wake;
        std::thread signaller([&wake] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            wake.Signal();
        });
        const auto start = Clock::now();
        const TReadyResult result =
            WaitReady(withHandle ? pipe.Reader() : NoWaitHandle, wfRead, 30000, &wake);
        const int64_t took = MsSince(start);
        signaller.join();
        EXPECT_EQ(result, rrWoken);
        EXPECT_LT(took, int64_t(WaitLimitMs()));
    }
}
