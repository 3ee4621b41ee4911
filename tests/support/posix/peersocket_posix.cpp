// The tests' peer sockets on POSIX: BSD sockets with SOCK_CLOEXEC, poll for the waits,
// MSG_NOSIGNAL on every send.
#include "peersocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// INADDR_LOOPBACK and the port are both converted to network byte order, so port 502 is stored as
// htons(502).
sockaddr_in LoopbackAddress(uint16_t Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The setsockopt result is not checked, and the socket is returned either way.
void SetOption(TSocket S, int Level, int Name, int Value) {
    setsockopt(S, Level, Name, &Value, sizeof(Value));
}

} // namespace

TSocket PeerBoundSocket(TPortType Type, uint16_t Port, bool Reuse, uint16_t& BoundPort) {
    // SOCK_CLOEXEC is applied when the socket is created, so a child process forked at the same
    // moment never inherits it.
    const TSocket s = socket(AF_INET, (Type == ptTCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (s < 0)
        return INVALID_SOCKET;
    if (Reuse)
        SetOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address = LoopbackAddress(Port);
    socklen_t length = sizeof(address);
    // getsockname reads back the port the system chose when Port is 0. If either call fails, the
    // socket is closed and INVALID_SOCKET is returned.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(s);
        return INVALID_SOCKET;
    }
    BoundPort = ntohs(address.sin_port);
    return s;
}

TSocket PeerTCPSocket(bool NonBlocking) {
    const int s =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (NonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (s < 0)
        return INVALID_SOCKET;
    SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    return s;
}

bool PeerListen(TSocket S, int Backlog) {
    return listen(S, Backlog) == 0;
}

TSocket PeerAccept(TSocket Listener) {
    // The accepted socket is created with SOCK_CLOEXEC. TCP_NODELAY is set on it here, because
    // PeerBoundSocket does not set it on the listener.
    const int c = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return INVALID_SOCKET;
    SetOption(c, IPPROTO_TCP, TCP_NODELAY, 1);
    return c;
}

int PeerConnect(TSocket S, uint16_t Port) {
    const sockaddr_in address = LoopbackAddress(Port);
    if (connect(S, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return 0;
    // errno is read right after connect. EINPROGRESS occurs only on a non-blocking socket and
    // means the connection is still being made.
    return errno == EINPROGRESS ? 1 : -1;
}

bool PeerWait(TSocket S, bool ForWrite, int TimeoutMs) {
    pollfd p{S, static_cast<short>(ForWrite ? POLLOUT : POLLIN), 0};
    // poll reports POLLERR and POLLHUP even when they were not requested, so an error makes this
    // return true. A timeout of 0 returns at once, and a negative one waits without limit.
    return poll(&p, 1, TimeoutMs) > 0;
}

int64_t PeerRecv(TSocket S, void* Buffer, size_t Size) {
    return recv(S, Buffer, Size, 0);
}

int64_t PeerSend(TSocket S, const void* Buffer, size_t Size) {
    // MSG_NOSIGNAL turns a send on a closed connection into -1 with EPIPE instead of raising
    // SIGPIPE.
    return send(S, Buffer, Size, MSG_NOSIGNAL);
}

int32_t PeerPeekFlag() {
    return MSG_PEEK;
}

int64_t PeerRecvFrom(TSocket S, void* Buffer, size_t Size, TPeerAddress& From) {
    socklen_t length = sizeof(From.Record);
    // MSG_DONTWAIT makes even a blocking socket return -1 at once when no datagram is waiting.
    const ssize_t r =
        recvfrom(S, Buffer, Size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(From.Record), &length);
    // The length the kernel filled in is kept, so PeerSendTo can pass the address back unchanged.
    From.Length = length;
    return r;
}

int64_t PeerSendTo(TSocket S, const void* Buffer, size_t Size, const TPeerAddress& To) {
    return sendto(S, Buffer, Size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(To.Record),
                  To.Length);
}

void PeerShutdown(TSocket S) {
    // SHUT_RDWR wakes a poll or recv that another thread is blocked in on this socket.
    shutdown(S, SHUT_RDWR);
}

void PeerClose(TSocket S, bool Reset) {
    if (Reset) {
        // Linger on with a zero timeout makes close drop unsent data and send a reset.
        const linger abort{1, 0};
        setsockopt(S, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    close(S);
}
