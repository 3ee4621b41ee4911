// Sockets on POSIX: BSD sockets with SOCK_CLOEXEC, ioctl FIONBIO and FIONREAD,
// SO_ERROR for the outcome of a connection, MSG_NOSIGNAL on every send.
#include "socketio.h"
#include "socketops.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// EINTR counts as "would block" here, so an interrupted call is reported as try-again, not as a
// failure.
bool WouldBlock(int Error) {
    return Error == EAGAIN || Error == EWOULDBLOCK || Error == EINTR;
}

// A non-negative count passes through unchanged, including 0 (an orderly close on recv). A
// negative one becomes MoveWouldBlock or MoveFailed according to errno, so it must run straight
// after the call that set errno.
int64_t Moved(ssize_t N) {
    if (N >= 0)
        return N;
    return WouldBlock(errno) ? MoveWouldBlock : MoveFailed;
}

} // namespace

int32_t SetBlockingMode(TSocket fd, int32_t mode) {
    // Any mode other than kModeNonBlocking clears non-blocking I/O.
    int on = mode == kModeNonBlocking ? 1 : 0;
    return ioctl(fd, FIONBIO, &on) == 0 ? 0 : kSocketError;
}

TSocket SocketOpen(bool Tcp, int BufferSize) {
    return SocketOpenFor(AF_INET, Tcp, BufferSize);
}

TSocket SocketOpenFor(int32_t Family, bool Tcp, int BufferSize) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    const TSocket s = socket(Family, (Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                             Tcp ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return s;
    const int noDelay = 1;
    // The same BufferSize is asked for both directions, and a refused setsockopt is ignored.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &BufferSize, sizeof(BufferSize));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &BufferSize, sizeof(BufferSize));
    // No effect on a datagram socket.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    return s;
}

void SocketShutdownSend(TSocket S) {
    shutdown(S, SHUT_WR);
}

void SocketClose(TSocket S) {
    close(S);
}

TSocketAddress SocketAddressIPv4(const TIPv4Endpoint& Endpoint) {
    TSocketAddress address{};
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(Endpoint.Port);
    std::memcpy(&record.sin_addr.s_addr, Endpoint.Address, sizeof(Endpoint.Address));
    static_assert(sizeof(record) <= sizeof(address.Record));
    std::memcpy(address.Record, &record, sizeof(record));
    address.Length = sizeof(record);
    return address;
}

std::vector<TResolvedAddress> ResolveHost(const std::string& Host, uint16_t Port, bool Tcp) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = Tcp ? SOCK_STREAM : SOCK_DGRAM;
    // The port goes in as decimal text, so AI_NUMERICSERV stops it from being looked up as a
    // service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &hints, &found);
    std::vector<TResolvedAddress> addresses;
    // When getaddrinfo fails, the loop body never runs, because the loop tests error.
    for (const addrinfo* a = found; error == 0 && a != nullptr; a = a->ai_next) {
        // An address longer than Record is skipped rather than truncated. If every entry is
        // skipped, errno ends up as EHOSTUNREACH.
        if (a->ai_addrlen > sizeof(TSocketAddress::Record))
            continue;
        TResolvedAddress entry{a->ai_family, {}};
        std::memcpy(entry.Address.Record, a->ai_addr, a->ai_addrlen);
        entry.Address.Length = static_cast<uint32_t>(a->ai_addrlen);
        addresses.push_back(entry);
    }
    if (found != nullptr)
        freeaddrinfo(found);
    // A name the resolver does not know: no host to reach (EAI_SYSTEM left errno set).
    if (addresses.empty() && error != EAI_SYSTEM)
        errno = EHOSTUNREACH;
    return addresses;
}

bool IsIPv6Literal(const std::string& Text) {
    in6_addr address{};
    return inet_pton(AF_INET6, Text.c_str(), &address) == 1;
}

int32_t SocketConnectStart(TSocket S, const sockaddr* Address, uint32_t AddressLen) {
    if (connect(S, Address, AddressLen) == 0)
        return 0;
    // Returns 0 when connected at once, 1 when a non-blocking connect is under way, and -1
    // otherwise with connect's errno. After a 1, the caller waits for writability and then calls
    // SocketConnectResult.
    return errno == EINPROGRESS || WouldBlock(errno) ? 1 : -1;
}

int32_t SocketConnectResult(TSocket S) {
    // A refused connection also makes the socket writable: only a socket without a
    // pending error is connected.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(S, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    if (err != 0) {
        // The pending SO_ERROR is handed on through errno so callers report the real cause, such
        // as ECONNREFUSED.
        errno = err;
        return -1;
    }
    return 0;
}

int64_t SocketRecv(TSocket S, void* Buffer, uint32_t Len, int32_t Flags) {
    return Moved(recv(S, Buffer, Len, Flags));
}

int64_t SocketSend(TSocket S, const void* Buffer, uint32_t Len, int32_t Flags) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE; with it, the send fails
    // with EPIPE.
    return Moved(send(S, Buffer, Len, Flags | MSG_NOSIGNAL));
}

int64_t SocketReadWaiting(intptr_t S, uint8_t* Buffer, uint32_t Size) {
    ssize_t n = 0;
    // MSG_DONTWAIT keeps this single read from blocking, whatever the socket's mode. EINTR is
    // retried here instead of being returned as would-block.
    do
        n = recv(static_cast<int>(S), Buffer, Size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return Moved(n);
}

int32_t SocketWaitingBytes(TSocket S) {
    int count = 0;
    // Returns the count of bytes ready to read now, or -1 when the ioctl fails.
    if (ioctl(S, FIONREAD, &count) != 0)
        return -1;
    return count;
}
