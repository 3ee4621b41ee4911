// Network peers on 127.0.0.1 for tests and benchmarks of the network port: a TCP
// listener that runs a session function on each accepted connection, and a UDP peer
// that answers each datagram. Each runs on one thread of its own; every wait is
// bounded, and Stop ends a session in progress by shutting its socket down (and, where
// that does not end a wait, Wine, within one wait of 50 ms). The socket calls are the
// platform's (peersocket.h).
#pragma once

#include "peersocket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using TPeerBytes = std::vector<uint8_t>;
// Builds the answer to one request.
using TPeerAnswer = std::function<TPeerBytes(const TPeerBytes& Request)>;

// Reads exactly n bytes, waiting at most timeoutMs for each arrival. False on end of
// stream, error or time-out, and, within a session, once its peer is stopping.
bool PeerReadExactly(TSocket fd, uint8_t* buf, size_t n, int timeoutMs);
// Writes all n bytes (blocking socket). False on error.
bool PeerWriteAll(TSocket fd, const uint8_t* buf, size_t n);

// The echo-style answer used by tests and benchmarks: the request followed by one
// byte, the sum of the request's bytes.
TPeerBytes EchoPlusSum(const TPeerBytes& Request);

class TLoopbackTCPPeer {
public:
    // Runs on the peer thread for one accepted connection; the peer closes the
    // connection when it returns. It should read with PeerReadExactly, which returns
    // once the peer is stopping.
    using TSession = std::function<void(TSocket fd)>;

    explicit TLoopbackTCPPeer(TSession Session);
    ~TLoopbackTCPPeer();
    TLoopbackTCPPeer(const TLoopbackTCPPeer&) = delete;
    TLoopbackTCPPeer& operator=(const TLoopbackTCPPeer&) = delete;

    // Listens on 127.0.0.1:Port (0: any free port) and starts accepting. With
    // OneConnection, the listener is closed as soon as the first session returns,
    // before that connection is closed. False when the port cannot be bound.
    bool Listen(uint16_t Port = 0, bool OneConnection = false);
    // Stops accepting, ends the session in progress and waits for the peer thread.
    void Stop();

    uint16_t GetPort() const { return FPort; }
    int Accepted() const { return FAccepted.load(); }
    // Sessions that have returned (their connection closed by the client, or by Stop).
    int SessionsEnded() const { return FEnded.load(); }
    bool Listening() const { return FListening.load(); }

    // A session answering requests of RequestSize bytes until the client closes.
    static TSession RequestAnswer(size_t RequestSize, TPeerAnswer Answer);
    // A session that reads and discards everything, never answering.
    static TSession Silent();

private:
    void Run(bool OneConnection);
    void CloseListener();

    TSession FSession;
    std::thread FThread;
    std::mutex FLock; // guards the descriptors the stopping thread shuts down
    TSocket FListener = INVALID_SOCKET;
    TSocket FConnection = INVALID_SOCKET;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FListening{false};
    std::atomic<int> FAccepted{0};
    std::atomic<int> FEnded{0};
};

// A UDP socket on 127.0.0.1 answering every datagram it receives.
class TLoopbackUDPPeer {
public:
    explicit TLoopbackUDPPeer(TPeerAnswer Answer);
    ~TLoopbackUDPPeer();
    TLoopbackUDPPeer(const TLoopbackUDPPeer&) = delete;
    TLoopbackUDPPeer& operator=(const TLoopbackUDPPeer&) = delete;

    bool Start();
    void Stop();
    uint16_t GetPort() const { return FPort; }
    int Answered() const { return FAnswered.load(); }

private:
    void Run();

    TPeerAnswer FAnswer;
    std::thread FThread;
    TSocket FSocket = INVALID_SOCKET;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAnswered{0};
};

// A TCP port on 127.0.0.1 that refuses connections: bound but not listening, so
// nothing else can take it while the test runs.
class TRefusingTCPPort {
public:
    TRefusingTCPPort();
    ~TRefusingTCPPort();
    TRefusingTCPPort(const TRefusingTCPPort&) = delete;
    TRefusingTCPPort& operator=(const TRefusingTCPPort&) = delete;
    uint16_t GetPort() const { return FPort; }
    // Releases the port so that a peer can listen on it.
    void Release();

private:
    TSocket FSocket = INVALID_SOCKET;
    uint16_t FPort = 0;
};

// A TCP port on 127.0.0.1 where connecting hangs: a listener with a backlog of zero
// that never accepts, its queue filled by connections of its own, so further
// connection requests are dropped until the client gives up.
class THangingTCPPort {
public:
    THangingTCPPort();
    ~THangingTCPPort();
    THangingTCPPort(const THangingTCPPort&) = delete;
    THangingTCPPort& operator=(const THangingTCPPort&) = delete;
    uint16_t GetPort() const { return FPort; }
    // True when the queue was filled, i.e. a further connection does hang.
    bool Ready() const { return FReady; }

private:
    TSocket FListener = INVALID_SOCKET;
    std::vector<TSocket> FFillers;
    uint16_t FPort = 0;
    bool FReady = false;
};
