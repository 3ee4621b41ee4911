/*
 * The TCP and UDP peers each run on a thread of their own that waits on its socket in slices of
 * PeerPollMs, so a stop flag set by the test's thread is seen within one slice. TLoopbackTCPPeer
 * accepts connections and hands each to a session function. It publishes the connection under
 * FLock so that Stop can shut it down, and sessions read through PeerReadExactly, whose waits also
 * watch the thread's stop flag. TLoopbackUDPPeer answers each datagram through its answer
 * function. TRefusingTCPPort and THangingTCPPort only hold sockets whose states make a connect
 * fail or hang.
 */
#include "loopbackpeer.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// Each wait of a peer thread for something to do; Stop is noticed within this time.
constexpr int PeerPollMs = 50;

// The stop flag of the peer whose session runs on this thread (null on other threads).
// Shutting the session's socket down ends its waits at once where the system wakes
// another thread's wait on a socket that is shut down (Linux); Wine does not, so a
// session's waits also look at the flag between slices of PeerPollMs.
thread_local const std::atomic<bool>* SessionStop = nullptr;

// Waits up to TimeoutMs (negative: without limit) for Fd to become readable; false when
// the time passed or the peer of this thread's session is stopping.
bool WaitReadable(TSocket Fd, int TimeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is taken once, so the slices together do not wait much past TimeoutMs; with a
    // negative TimeoutMs every slice is a full PeerPollMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    // Off a session thread SessionStop is null, so only the time limit ends the loop.
    while (!SessionStop || !SessionStop->load()) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int slice =
            TimeoutMs < 0 ? PeerPollMs : static_cast<int>(std::clamp<int64_t>(left, 0, PeerPollMs));
        if (PeerWait(Fd, false, slice))
            return true;
        // With TimeoutMs 120 the slices are 50, 50 and then the remaining 20; left was at most 50
        // before that last slice, so the wait ends there instead of looping with zero slices.
        if (TimeoutMs >= 0 && left <= PeerPollMs)
            return false;
    }
    return false;
}

} // namespace

bool PeerReadExactly(TSocket fd, uint8_t* buf, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        // The limit holds for each arrival, not for the whole read, so the read can take longer
        // than timeoutMs in all as long as each piece comes in time.
        if (!WaitReadable(fd, timeoutMs))
            return false;
        const int64_t r = PeerRecv(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool PeerWriteAll(TSocket fd, const uint8_t* buf, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        const int64_t r = PeerSend(fd, buf + sent, n - sent);
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

TPeerBytes EchoPlusSum(const TPeerBytes& Request) {
    TPeerBytes answer = Request;
    uint8_t sum = 0;
    // The sum wraps at 256: for the request 200, 100 it is 44, so the answer is 200, 100, 44.
    for (uint8_t b : Request)
        sum = static_cast<uint8_t>(sum + b);
    answer.push_back(sum);
    return answer;
}

// ---- TLoopbackTCPPeer ----------------------------------------------------------------

TLoopbackTCPPeer::TLoopbackTCPPeer(TSession Session) : FSession(std::move(Session)) {}

TLoopbackTCPPeer::~TLoopbackTCPPeer() {
    Stop();
}

bool TLoopbackTCPPeer::Listen(uint16_t Port, bool OneConnection) {
    // Stopping first ends any earlier listener and its thread, so a second Listen replaces the
    // first.
    Stop();
    uint16_t bound = 0;
    const TSocket s = PeerBoundSocket(ptTCP, Port, true, bound);
    if (s == INVALID_SOCKET)
        return false;
    if (!PeerListen(s, 16)) {
        PeerClose(s);
        return false;
    }
    FListener = s;
    FPort = bound;
    // The flags are reset before the thread starts, so Run does not see a stop left over from an
    // earlier Stop.
    FStop.store(false);
    FListening.store(true);
    FThread = std::thread([this, OneConnection] { Run(OneConnection); });
    return true;
}

void TLoopbackTCPPeer::Stop() {
    // The flag is set before the shutdown because Run checks it under FLock before publishing a
    // connection, so a connection accepted after this point is closed by Run instead of being
    // missed here.
    FStop.store(true);
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FConnection != INVALID_SOCKET)
            PeerShutdown(FConnection);
    }
    // The listener is closed only after the join, so Run never waits on a socket closed under it.
    if (FThread.joinable())
        FThread.join();
    CloseListener();
}

void TLoopbackTCPPeer::CloseListener() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FListener != INVALID_SOCKET) {
        PeerClose(FListener);
        FListener = INVALID_SOCKET;
    }
    FListening.store(false);
}

void TLoopbackTCPPeer::Run(bool OneConnection) {
    // Points the waits of this thread's sessions at this peer's flag; being per thread, it leaves
    // other peers' sessions alone.
    SessionStop = &FStop;
    TSocket listener;
    {
        std::lock_guard<std::mutex> lock(FLock);
        listener = FListener;
    }
    while (!FStop.load()) {
        if (!PeerWait(listener, false, PeerPollMs))
            continue;
        const TSocket c = PeerAccept(listener);
        if (c == INVALID_SOCKET)
            continue;
        {
            std::lock_guard<std::mutex> lock(FLock);
            // Stop has already passed its shutdown step, so this connection would never be shut
            // down; it is closed here and the thread ends.
            if (FStop.load()) {
                PeerClose(c);
                break;
            }
            FConnection = c;
        }
        // Accepted counts before the session and SessionsEnded after it, so a test can tell a
        // session in progress from one that has ended.
        FAccepted.fetch_add(1);
        FSession(c);
        FEnded.fetch_add(1);
        if (OneConnection)
            CloseListener();
        {
            std::lock_guard<std::mutex> lock(FLock);
            // Cleared before the close, so that Stop does not shut down a descriptor that is
            // already closed.
            FConnection = INVALID_SOCKET;
        }
        PeerClose(c);
        if (OneConnection)
            break;
    }
}

TLoopbackTCPPeer::TSession TLoopbackTCPPeer::RequestAnswer(size_t RequestSize, TPeerAnswer Answer) {
    return [RequestSize, Answer = std::move(Answer)](TSocket fd) {
        // One buffer is reused for every request; the session ends when a read fails (client
        // closed, ten seconds idle, or the peer stopping) or an answer cannot be written.
        TPeerBytes request(RequestSize);
        // The client may pause between requests; a session idle this long ends.
        while (PeerReadExactly(fd, request.data(), RequestSize, 10000)) {
            const TPeerBytes answer = Answer(request);
            if (!PeerWriteAll(fd, answer.data(), answer.size()))
                return;
        }
    };
}

TLoopbackTCPPeer::TSession TLoopbackTCPPeer::Silent() {
    return [](TSocket fd) {
        uint8_t buf[256];
        // With no time limit only data, end of stream, an error or the peer stopping ends a wait;
        // a receive of zero or less then ends the session.
        while (WaitReadable(fd, -1) && PeerRecv(fd, buf, sizeof(buf)) > 0) {
        }
    };
}

// ---- TLoopbackUDPPeer ----------------------------------------------------------------

TLoopbackUDPPeer::TLoopbackUDPPeer(TPeerAnswer Answer) : FAnswer(std::move(Answer)) {}

TLoopbackUDPPeer::~TLoopbackUDPPeer() {
    Stop();
}

bool TLoopbackUDPPeer::Start() {
    Stop();
    FSocket = PeerBoundSocket(ptUDP, 0, false, FPort);
    if (FSocket == INVALID_SOCKET)
        return false;
    FStop.store(false);
    FThread = std::thread([this] { Run(); });
    return true;
}

void TLoopbackUDPPeer::Stop() {
    FStop.store(true);
    if (FThread.joinable())
        FThread.join();
    if (FSocket != INVALID_SOCKET) {
        PeerClose(FSocket);
        FSocket = INVALID_SOCKET;
    }
}

void TLoopbackUDPPeer::Run() {
    uint8_t buf[2048];
    while (!FStop.load()) {
        // This thread has no SessionStop; the polling slices let the loop check FStop itself.
        if (!PeerWait(FSocket, false, PeerPollMs))
            continue;
        TPeerAddress from;
        const int64_t r = PeerRecvFrom(FSocket, buf, sizeof(buf), from);
        if (r <= 0)
            continue;
        const TPeerBytes answer = FAnswer(TPeerBytes(buf, buf + r));
        // Counts answers built, whether or not the send that follows succeeds.
        FAnswered.fetch_add(1);
        PeerSendTo(FSocket, answer.data(), answer.size(), from);
    }
}

// ---- TRefusingTCPPort ----------------------------------------------------------------

TRefusingTCPPort::TRefusingTCPPort() {
    // Bound without listening, so connects to FPort are refused while the port stays taken.
    FSocket = PeerBoundSocket(ptTCP, 0, false, FPort);
}

TRefusingTCPPort::~TRefusingTCPPort() {
    Release();
}

void TRefusingTCPPort::Release() {
    if (FSocket != INVALID_SOCKET) {
        PeerClose(FSocket);
        FSocket = INVALID_SOCKET;
    }
}

// ---- THangingTCPPort -----------------------------------------------------------------

THangingTCPPort::THangingTCPPort() {
    FListener = PeerBoundSocket(ptTCP, 0, false, FPort);
    if (FListener == INVALID_SOCKET || !PeerListen(FListener, 0))
        return;
    // Connect until one connection does not complete: the queue is then full.
    for (int i = 0; i < 8 && !FReady; ++i) {
        const TSocket c = PeerTCPSocket(true);
        if (c == INVALID_SOCKET)
            return;
        // Kept before connecting, so the destructor closes it whatever the connect did; the
        // fillers must stay open for the queue to stay full.
        FFillers.push_back(c);
        const int started = PeerConnect(c, FPort);
        // Zero means the connection completed at once, so the queue still had room and another
        // filler is needed.
        if (started == 0)
            continue;
        if (started < 0)
            return;
        // A connection still in progress that is not writable within 200 ms is the one that hangs;
        // after 8 attempts without one, FReady stays false.
        if (!PeerWait(c, true, 200))
            FReady = true;
    }
}

THangingTCPPort::~THangingTCPPort() {
    for (TSocket c : FFillers)
        PeerClose(c);
    if (FListener != INVALID_SOCKET)
        PeerClose(FListener);
}
