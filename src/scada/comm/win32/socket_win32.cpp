// Sockets on Winsock 2: started once per process, WSASocket without inheritance,
// ioctlsocket FIONBIO and FIONREAD, SO_ERROR for the outcome of a connection, and
// Winsock's error codes as errno values (error_win32.h).
#include "debugout.h"
#include "socketio.h"
#include "socketops.h"
#include "win32/error_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Debug lines of a Winsock that cannot start.
constexpr const char* SWinSockInitError = "Error initializing the WinSock!";
constexpr const char* SWinSockWrongVersion =
    "Wrong version of the Winsock. Requires version 2.0 or later!";

// Starts Winsock 2.2 for the process (never stopped: sockets live until the end).
// 0, or the errno value of why it could not start.
int32_t StartWinsock() {
    WSADATA data{};
    const int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
        DebugOutput(SWinSockInitError);
        return ErrnoOfSystemError(static_cast<uint32_t>(error));
    }
    if (LOBYTE(data.wVersion) < 2) {
        WSACleanup();
        DebugOutput(SWinSockWrongVersion);
        return ErrnoOfSystemError(WSAVERNOTSUPPORTED);
    }
    return 0;
}

bool WinsockStarted() {
    static const int32_t error = StartWinsock();
    if (error != 0)
        errno = error;
    return error == 0;
}

int64_t Moved(int N) {
    if (N != SOCKET_ERROR)
        return N;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR)
        return MoveWouldBlock;
    errno = ErrnoOfSystemError(static_cast<uint32_t>(error));
    return MoveFailed;
}

int Clamped(uint32_t Len) {
    return static_cast<int>(std::min<uint32_t>(Len, INT_MAX));
}

} // namespace

int32_t SetBlockingMode(TSocket fd, int32_t mode) {
    u_long on = mode == kModeNonBlocking ? 1 : 0;
    // FIONBIO is an unsigned request code with the top bit set; ioctlsocket takes it
    // as a long with the same bits.
    if (ioctlsocket(fd, static_cast<long>(FIONBIO), &on) == 0)
        return 0;
    ErrnoFromSocketError();
    return kSocketError;
}

TSocket SocketOpen(bool Tcp, int BufferSize) {
    return SocketOpenFor(AF_INET, Tcp, BufferSize);
}

TSocket SocketOpenFor(int32_t Family, bool Tcp, int BufferSize) {
    if (!WinsockStarted())
        return INVALID_SOCKET;
    const TSocket s =
        WSASocketW(Family, Tcp ? SOCK_STREAM : SOCK_DGRAM, Tcp ? IPPROTO_TCP : IPPROTO_UDP, nullptr,
                   0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        ErrnoFromSocketError();
        return s;
    }
    const char* size = reinterpret_cast<const char*>(&BufferSize);
    const BOOL noDelay = TRUE;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, size, sizeof(BufferSize));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, size, sizeof(BufferSize));
    // No effect on a datagram socket.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof(noDelay));
    return s;
}

void SocketShutdownSend(TSocket S) {
    shutdown(S, SD_SEND);
}

void SocketClose(TSocket S) {
    closesocket(S);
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
    std::vector<TResolvedAddress> result;
    if (!WinsockStarted())
        return result;
    ADDRINFOA wanted{};
    wanted.ai_family = AF_UNSPEC;
    wanted.ai_socktype = Tcp ? SOCK_STREAM : SOCK_DGRAM;
    wanted.ai_protocol = Tcp ? IPPROTO_TCP : IPPROTO_UDP;
    wanted.ai_flags = AI_NUMERICSERV;
    PADDRINFOA list = nullptr;
    if (getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &wanted, &list) != 0) {
        ErrnoFromSocketError();
        return result;
    }
    for (PADDRINFOA item = list; item; item = item->ai_next)
        if (item->ai_addrlen <= sizeof(TSocketAddress::Record)) {
            result.push_back({item->ai_family, {}});
            std::memcpy(result.back().Address.Record, item->ai_addr, item->ai_addrlen);
            result.back().Address.Length = static_cast<uint32_t>(item->ai_addrlen);
        }
    freeaddrinfo(list);
    return result;
}

bool IsIPv6Literal(const std::string& Text) {
    if (!WinsockStarted())
        return false;
    IN6_ADDR address{};
    return InetPtonA(AF_INET6, Text.c_str(), &address) == 1;
}

int32_t SocketConnectStart(TSocket S, const sockaddr* Address, uint32_t AddressLen) {
    if (connect(S, Address, static_cast<int>(AddressLen)) == 0)
        return 0;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR)
        return 1;
    errno = ErrnoOfSystemError(static_cast<uint32_t>(error));
    return -1;
}

int32_t SocketConnectResult(TSocket S) {
    // A refused connection also ends the wait: only a socket without a pending error
    // is connected.
    int error = 0;
    int len = sizeof(error);
    if (getsockopt(S, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
        ErrnoFromSocketError();
        return -1;
    }
    if (error != 0) {
        errno = ErrnoOfSystemError(static_cast<uint32_t>(error));
        return -1;
    }
    return 0;
}

int64_t SocketRecv(TSocket S, void* Buffer, uint32_t Len, int32_t Flags) {
    return Moved(recv(S, static_cast<char*>(Buffer), Clamped(Len), Flags));
}

int64_t SocketSend(TSocket S, const void* Buffer, uint32_t Len, int32_t Flags) {
    // Winsock raises no signal on a closed connection.
    return Moved(send(S, static_cast<const char*>(Buffer), Clamped(Len), Flags));
}

int64_t SocketReadWaiting(intptr_t S, uint8_t* Buffer, uint32_t Size) {
    // Winsock has no per-call non-blocking flag: only a readable socket is read, so
    // that a blocking one cannot hold the caller.
    switch (WaitReady(S, wfRead, 0, nullptr)) {
    case rrTimeOut:
        return MoveWouldBlock;
    case rrFailed:
        return MoveFailed;
    default: // ready, or an error the read reports
        return Moved(
            recv(static_cast<SOCKET>(S), reinterpret_cast<char*>(Buffer), Clamped(Size), 0));
    }
}

int32_t SocketWaitingBytes(TSocket S) {
    u_long count = 0;
    if (ioctlsocket(S, FIONREAD, &count) != 0) {
        ErrnoFromSocketError();
        return -1;
    }
    return static_cast<int32_t>(std::min<u_long>(count, INT_MAX));
}
