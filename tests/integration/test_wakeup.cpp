// The wait every port transfer makes (on a line or a socket, on another wake handle, or
// only on the wake handle) and the wake handle that ends it: what each platform's
// implementation must give. One table for both systems: it runs on Linux and, in the
// Windows build, under Wine. The Windows-only checks of the raw Win32 layer (the serial
// line's wait on a mapped COM port, Winsock's events) are in tests/win32.
#include "latesignal.h"
#include "peersocket.h"
#include "waitablepair.h"
#include "waits.h"
#include "wakeup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

// How much earlier than its limit a wait that times out may end: Wine's timers may end
// a wait up to a clock tick early.
#ifdef _WIN32
constexpr int64_t kEarlyMs = 15;
#else
constexpr int64_t kEarlyMs = 5;
#endif

// A TCP socket of the test listening on 127.0.0.1, to which nobody connects.
class TListeningSocket {
public:
    TListeningSocket() {
        uint16_t port = 0;
        FSocket = PeerBoundSocket(ptTCP, 0, false, port);
        EXPECT_NE(FSocket, INVALID_SOCKET);
        EXPECT_TRUE(FSocket != INVALID_SOCKET && PeerListen(FSocket, 1));
    }
    ~TListeningSocket() {
        if (FSocket != INVALID_SOCKET)
            PeerClose(FSocket);
    }
    TListeningSocket(const TListeningSocket&) = delete;
    TListeningSocket& operator=(const TListeningSocket&) = delete;

    TWaitHandle Handle() const { return static_cast<TWaitHandle>(FSocket); }

private:
    TSocket FSocket = INVALID_SOCKET;
};

// What one case may watch, made afresh for each: a channel whose reading end has data
// or not and whose writing end has room (a pipe; on Windows a connection on 127.0.0.1,
// see waitablepair.h), the wake handle under test, another wake handle, and a listening
// socket. What is the direction the case waits for.
struct TWaitScene {
    TWaitablePair Channel;
    TWakeHandle Wake;
    TWakeHandle Other;
    TListeningSocket Listener;
    TWaitFor What = wfRead;
};

} // namespace

TEST(WaitReady, TellsReadyTimeOutWokenAndBrokenApart) {
    // Short enough to keep the table quick; a wrong result is wrong at any length.
    constexpr int64_t kLimitMs = 60;
    // A wake from another thread comes this long into a wait of kLongMs, which must then
    // end well before its limit.
    constexpr int kLateWakeMs = 50;
    constexpr int64_t kLongMs = 30000;
    struct TCase {
        const char* Name;
        // Prepares the scene; gives the handle to watch.
        std::function<TWaitHandle(TWaitScene&)> Setup;
        TReadyResult Expected;
        bool LateWake; // the wake handle is signalled from another thread during the wait
    };
    const TCase cases[] = {
        // A channel.
        {"nothing to read", [](TWaitScene& S) { return S.Channel.Reader(); }, rrTimeOut, false},
        {"data waiting",
         [](TWaitScene& S) {
             EXPECT_TRUE(S.Channel.Put());
             return S.Channel.Reader();
         },
         rrReady, false},
        {"room to write",
         [](TWaitScene& S) {
             S.What = wfWrite;
             return S.Channel.Writer();
         },
         rrReady, false},
        {"the other end went away",
         [](TWaitScene& S) {
             S.Channel.Break();
             return S.Channel.Reader();
         },
         rrBroken, false},
        {"woken, and the wake wins over a ready handle",
         [](TWaitScene& S) {
             EXPECT_TRUE(S.Channel.Put());
             S.Wake.Signal();
             return S.Channel.Reader();
         },
         rrWoken, false},
        {"signals do not add up: one clear takes them all",
         [](TWaitScene& S) {
             S.Wake.Signal();
             S.Wake.Signal();
             S.Wake.Clear();
             return S.Channel.Reader();
         },
         rrTimeOut, false},
        {"nothing to read, woken from another thread",
         [](TWaitScene& S) { return S.Channel.Reader(); }, rrWoken, true},
        // A pause: only the wake handle is watched.
        {"a pause lasts its time", [](TWaitScene&) { return NoWaitHandle; }, rrTimeOut, false},
        {"a pause ends when woken",
         [](TWaitScene& S) {
             S.Wake.Signal();
             return NoWaitHandle;
         },
         rrWoken, false},
        {"a pause woken from another thread", [](TWaitScene&) { return NoWaitHandle; }, rrWoken,
         true},
        // Another wake handle as the handle watched (a wait on two wake handles).
        {"the other wake handle unsignalled", [](TWaitScene& S) { return S.Other.Handle(); },
         rrTimeOut, false},
        {"the other wake handle signalled",
         [](TWaitScene& S) {
             S.Other.Signal();
             return S.Other.Handle();
         },
         rrReady, false},
        {"the wake wins over a signalled other wake handle",
         [](TWaitScene& S) {
             S.Other.Signal();
             S.Wake.Signal();
             return S.Other.Handle();
         },
         rrWoken, false},
        {"signals do not add up on the other wake handle's wait either",
         [](TWaitScene& S) {
             S.Wake.Signal();
             S.Wake.Signal();
             S.Wake.Clear();
             return S.Other.Handle();
         },
         rrTimeOut, false},
        {"the other wake handle, woken from another thread",
         [](TWaitScene& S) { return S.Other.Handle(); }, rrWoken, true},
        // A listening socket nobody connects to.
        {"a listening socket without a connection",
         [](TWaitScene& S) { return S.Listener.Handle(); }, rrTimeOut, false},
        {"a listening socket, woken from another thread",
         [](TWaitScene& S) { return S.Listener.Handle(); }, rrWoken, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TWaitScene scene;
        ASSERT_TRUE(scene.Channel.Valid());
        ASSERT_TRUE(scene.Wake.Valid());
        ASSERT_TRUE(scene.Other.Valid());
        const TWaitHandle handle = c.Setup(scene);
        const int64_t limitMs = c.LateWake ? kLongMs : kLimitMs;
        const auto start = TClock::now();
        TReadyResult result = rrFailed;
        if (c.LateWake) {
            TLateSignal signal(scene.Wake, kLateWakeMs);
            result = WaitReady(handle, scene.What, limitMs, &scene.Wake);
        } else {
            result = WaitReady(handle, scene.What, limitMs, &scene.Wake);
        }
        const int64_t took = MsSince(start);
        EXPECT_EQ(result, c.Expected);
        if (c.LateWake)
            EXPECT_LT(took, int64_t(WaitLimitMs()));
        else if (c.Expected == rrTimeOut)
            EXPECT_GE(took, limitMs - kEarlyMs);
        else
            EXPECT_LT(took, limitMs);
    }
}

TEST(WaitReady, ASignalStaysForEveryWaitUntilCleared) {
    // Closing a port ends every wait of the transfer in progress, not just the first.
    for (const bool onChannel : {true, false}) {
        SCOPED_TRACE(onChannel ? "waiting on a channel" : "pausing");
        TWaitablePair channel;
        TWakeHandle wake;
        ASSERT_TRUE(channel.Valid());
        const TWaitHandle handle = onChannel ? channel.Reader() : NoWaitHandle;
        wake.Signal();
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(WaitReady(handle, wfRead, 1000, &wake), rrWoken);
        }
        wake.Clear();
        EXPECT_EQ(WaitReady(handle, wfRead, 20, &wake), rrTimeOut);
        // Without a wake handle only the handle and the limit count.
        wake.Signal();
        EXPECT_EQ(WaitReady(handle, wfRead, 20, nullptr), rrTimeOut);
    }
}
