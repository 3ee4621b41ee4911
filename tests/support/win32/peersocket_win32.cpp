// The tests' peer sockets on Windows: Winsock 2 (started once, never stopped), sockets
// made without inheritance, WSAPoll for the waits. Winsock raises no signal on a closed
// connection.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "peersocket.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The function-local static runs WSAStartup once, on the first socket made. A failure is
// remembered, so every later socket is refused; WSACleanup is never called.
bool WinsockStarted() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

sockaddr_in LoopbackAddress(uint16_t Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void SetOption(SOCKET S, int Level, int Name, int Value) {
    // setsockopt's result is not checked; if an option is not applied, the socket is still used as
    // it is.
    setsockopt(S, Level, Name, reinterpret_cast<const char*>(&Value), sizeof(Value));
}

SOCKET NewSocket(int Type) {
    if (!WinsockStarted())
        return INVALID_SOCKET;
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes; WSA_FLAG_OVERLAPPED
    // gives the same kind of socket that socket() makes.
    return WSASocketW(AF_INET, Type, 0, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int Clamped(size_t Size) {
    // Winsock takes int lengths, so a larger size is cut to INT_MAX and the call moves at most
    // that many bytes, which the caller sees as a short count.
    return static_cast<int>(std::min<size_t>(Size, INT_MAX));
}

} // namespace

TSocket PeerBoundSocket(TPortType Type, uint16_t Port, bool Reuse, uint16_t& BoundPort) {
    // Port 0 lets the system choose a free port; getsockname then reads the actual port into
    // BoundPort.
    const SOCKET s = NewSocket(Type == ptTCP ? SOCK_STREAM : SOCK_DGRAM);
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    if (Reuse)
        SetOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address = LoopbackAddress(Port);
    int length = sizeof(address);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Closed on either failure, and BoundPort is left unchanged.
        closesocket(s);
        return INVALID_SOCKET;
    }
    BoundPort = ntohs(address.sin_port);
    return s;
}

TSocket PeerTCPSocket(bool NonBlocking) {
    const SOCKET s = NewSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    // Nagle is turned off so that small test frames are sent at once.
    SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    u_long on = 1;
    if (NonBlocking)
        ioctlsocket(s, FIONBIO, &on);
    return s;
}

bool PeerListen(TSocket S, int Backlog) {
    return listen(S, Backlog) == 0;
}

TSocket PeerAccept(TSocket Listener) {
    const SOCKET c = accept(Listener, nullptr, nullptr);
    if (c == INVALID_SOCKET)
        return INVALID_SOCKET;
    SetOption(c, IPPROTO_TCP, TCP_NODELAY, 1);
    return c;
}

int PeerConnect(TSocket S, uint16_t Port) {
    const sockaddr_in address = LoopbackAddress(Port);
    if (connect(S, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return 0;
    // 0 means connected. 1 means still in progress: wait with PeerWait for write. -1 means the
    // connect failed.
    return WSAGetLastError() == WSAEWOULDBLOCK ? 1 : -1;
}

bool PeerWait(TSocket S, bool ForWrite, int TimeoutMs) {
    WSAPOLLFD p{S, static_cast<SHORT>(ForWrite ? POLLWRNORM : POLLRDNORM), 0};
    // WSAPoll counts a socket whose revents holds an error or hang-up too, so a failed socket also
    // ends the wait as ready. A timeout (0) or SOCKET_ERROR gives false.
    return WSAPoll(&p, 1, TimeoutMs) > 0;
}

int64_t PeerRecv(TSocket S, void* Buffer, size_t Size) {
    return recv(S, static_cast<char*>(Buffer), Clamped(Size), 0);
}

int64_t PeerSend(TSocket S, const void* Buffer, size_t Size) {
    return send(S, static_cast<const char*>(Buffer), Clamped(Size), 0);
}

int32_t PeerPeekFlag() {
    return MSG_PEEK;
}

int64_t PeerRecvFrom(TSocket S, void* Buffer, size_t Size, TPeerAddress& From) {
    // The length goes in as the record's capacity and comes back as the size of the sender's
    // address, which is stored in From.Length.
    int length = sizeof(From.Record);
    const int r = recvfrom(S, static_cast<char*>(Buffer), Clamped(Size), 0,
                           reinterpret_cast<sockaddr*>(From.Record), &length);
    From.Length = static_cast<uint32_t>(length);
    return r;
}

int64_t PeerSendTo(TSocket S, const void* Buffer, size_t Size, const TPeerAddress& To) {
    return sendto(S, static_cast<const char*>(Buffer), Clamped(Size), 0,
                  reinterpret_cast<const sockaddr*>(To.Record), static_cast<int>(To.Length));
}

void PeerShutdown(TSocket S) {
    shutdown(S, SD_BOTH);
}

void PeerClose(TSocket S, bool Reset) {
    if (Reset) {
        // Linger on with a zero time makes closesocket reset the connection, dropping unsent data
        // instead of closing it gracefully.
        const linger abort{1, 0};
        setsockopt(S, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
    }
    closesocket(S);
}
