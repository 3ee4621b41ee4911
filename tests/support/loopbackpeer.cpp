#include "loopbackpeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each wait of a peer thread for something to do; Stop is noticed within this time.
constexpr int PeerPollMs = 50;

// Creates a socket bound to 127.0.0.1:port; returns -1 on failure and the port
// actually bound in boundPort.
int BoundSocket(int type, uint16_t port, bool reuse, uint16_t& boundPort) {
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const int on = 1;
    if (reuse)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = LoopbackAddress(port);
    socklen_t len = sizeof(addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(s);
        return -1;
    }
    boundPort = ntohs(addr.sin_port);
    return s;
}

bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

} // namespace

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool PeerReadExactly(int fd, uint8_t* buf, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        if (!WaitFor(fd, POLLIN, timeoutMs))
            return false;
        const ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool PeerWriteAll(int fd, const uint8_t* buf, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        const ssize_t r = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

TPeerBytes EchoPlusSum(const TPeerBytes& Request) {
    TPeerBytes answer = Request;
    uint8_t sum = 0;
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
    Stop();
    uint16_t bound = 0;
    const int s = BoundSocket(SOCK_STREAM, Port, true, bound);
    if (s < 0)
        return false;
    if (listen(s, 16) != 0) {
        close(s);
        return false;
    }
    FListener = s;
    FPort = bound;
    FStop.store(false);
    FListening.store(true);
    FThread = std::thread([this, OneConnection] { Run(OneConnection); });
    return true;
}

void TLoopbackTCPPeer::Stop() {
    FStop.store(true);
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FConnection >= 0)
            shutdown(FConnection, SHUT_RDWR);
    }
    if (FThread.joinable())
        FThread.join();
    CloseListener();
}

void TLoopbackTCPPeer::CloseListener() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FListener >= 0) {
        close(FListener);
        FListener = -1;
    }
    FListening.store(false);
}

void TLoopbackTCPPeer::Run(bool OneConnection) {
    int listener;
    {
        std::lock_guard<std::mutex> lock(FLock);
        listener = FListener;
    }
    while (!FStop.load()) {
        if (!WaitFor(listener, POLLIN, PeerPollMs))
            continue;
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        const int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FStop.load()) {
                close(c);
                break;
            }
            FConnection = c;
        }
        FAccepted.fetch_add(1);
        FSession(c);
        FEnded.fetch_add(1);
        if (OneConnection)
            CloseListener();
        {
            std::lock_guard<std::mutex> lock(FLock);
            FConnection = -1;
        }
        close(c);
        if (OneConnection)
            break;
    }
}

TLoopbackTCPPeer::TSession TLoopbackTCPPeer::RequestAnswer(size_t RequestSize, TPeerAnswer Answer) {
    return [RequestSize, Answer](int fd) {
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
    return [](int fd) {
        uint8_t buf[256];
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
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
    FSocket = BoundSocket(SOCK_DGRAM, 0, false, FPort);
    if (FSocket < 0)
        return false;
    FStop.store(false);
    FThread = std::thread([this] { Run(); });
    return true;
}

void TLoopbackUDPPeer::Stop() {
    FStop.store(true);
    if (FThread.joinable())
        FThread.join();
    if (FSocket >= 0) {
        close(FSocket);
        FSocket = -1;
    }
}

void TLoopbackUDPPeer::Run() {
    uint8_t buf[2048];
    while (!FStop.load()) {
        if (!WaitFor(FSocket, POLLIN, PeerPollMs))
            continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        const ssize_t r = recvfrom(FSocket, buf, sizeof(buf), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (r <= 0)
            continue;
        const TPeerBytes answer = FAnswer(TPeerBytes(buf, buf + r));
        FAnswered.fetch_add(1);
        sendto(FSocket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLen);
    }
}

// ---- TRefusingTCPPort ----------------------------------------------------------------

TRefusingTCPPort::TRefusingTCPPort() {
    FSocket = BoundSocket(SOCK_STREAM, 0, false, FPort);
}

TRefusingTCPPort::~TRefusingTCPPort() {
    Release();
}

void TRefusingTCPPort::Release() {
    if (FSocket >= 0) {
        close(FSocket);
        FSocket = -1;
    }
}

// ---- THangingTCPPort -----------------------------------------------------------------

THangingTCPPort::THangingTCPPort() {
    FListener = BoundSocket(SOCK_STREAM, 0, false, FPort);
    if (FListener < 0 || listen(FListener, 0) != 0)
        return;
    // Connect until one connection does not complete: the queue is then full.
    const sockaddr_in addr = LoopbackAddress(FPort);
    for (int i = 0; i < 8 && !FReady; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c < 0)
            return;
        FFillers.push_back(c);
        if (connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
            continue;
        if (errno != EINPROGRESS)
            return;
        if (!WaitFor(c, POLLOUT, 200))
            FReady = true;
    }
}

THangingTCPPort::~THangingTCPPort() {
    for (int c : FFillers)
        close(c);
    if (FListener >= 0)
        close(FListener);
}
