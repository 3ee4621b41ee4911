// Winsock 2 under Wine against a peer on the Linux host (socat on 127.0.0.1): the
// non-blocking connect with select and WSAPoll, the exchange, a refused connect, a
// peer that goes away, and a wait released by a cancel event, as the TCP port of the
// Windows build will use them.
// Winsock's headers come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "hostprocess.h"
#include "winehost.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono;

namespace {

class TWinsock {
public:
    TWinsock() { Result = WSAStartup(MAKEWORD(2, 2), &Data); }
    ~TWinsock() {
        if (Result == 0)
            WSACleanup();
    }
    int Result;
    WSADATA Data{};
};

sockaddr_in Loopback(u_short Port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

SOCKET NonBlockingSocket() {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long on = 1;
    if (s != INVALID_SOCKET)
        ioctlsocket(s, FIONBIO, &on);
    return s;
}

int SocketError(SOCKET s) {
    int error = 0;
    int size = sizeof(error);
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    return error;
}

// A socket bound to a port of 127.0.0.1 the system chose; Port() tells it.
class TBoundSocket {
public:
    TBoundSocket() {
        Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = Loopback(0);
        bind(Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int size = sizeof(address);
        getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &size);
        Port = ntohs(address.sin_port);
    }
    ~TBoundSocket() { Close(); }
    void Close() {
        if (Socket != INVALID_SOCKET)
            closesocket(Socket);
        Socket = INVALID_SOCKET;
    }
    SOCKET Socket;
    u_short Port = 0;
};

// How a non-blocking connect is waited for.
enum TWaitKind { wkSelect, wkPoll };

// What a wait for a non-blocking connect showed.
struct TConnectState {
    bool Ended = false; // the wait ended before its limit
    bool Writable = false;
    bool Failed = false;
};

TConnectState WaitConnect(SOCKET s, TWaitKind Kind, int TimeoutMs) {
    TConnectState state;
    if (Kind == wkSelect) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
        state.Ended = select(0, nullptr, &writable, &failed, &limit) == 1;
        state.Writable = FD_ISSET(s, &writable);
        state.Failed = FD_ISSET(s, &failed);
    } else {
        WSAPOLLFD poll{};
        poll.fd = s;
        poll.events = POLLWRNORM;
        state.Ended = WSAPoll(&poll, 1, TimeoutMs) == 1;
        state.Writable = poll.revents & POLLWRNORM;
        state.Failed = poll.revents & (POLLERR | POLLHUP);
    }
    return state;
}

class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(winsock.Result, 0) << ErrorText(static_cast<DWORD>(winsock.Result));
        if (!RunsUnderWine())
            GTEST_SKIP() << "the peer is a program of the Linux host: Wine only";
    }

    // Starts socat echoing every connection on 127.0.0.1 and returns its port (0 on
    // failure). The port is one the system just gave out and freed.
    u_short StartEchoPeer() {
        TBoundSocket probe;
        const u_short port = probe.Port;
        probe.Close();
        const std::string error = peer.Start(
            {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
             "EXEC:cat"});
        EXPECT_EQ(error, "");
        if (!error.empty())
            return 0;
        // Listening once a connect is taken.
        const bool listening = WaitUntil(
            [&] {
                const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                sockaddr_in address = Loopback(port);
                const bool ok =
                    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
                closesocket(s);
                return ok;
            },
            5000);
        EXPECT_TRUE(listening) << peer.Output();
        return listening ? port : 0;
    }

    // Connects without blocking and waits the given way; INVALID_SOCKET on failure.
    SOCKET Connect(u_short Port, TWaitKind Kind) {
        const SOCKET s = NonBlockingSocket();
        sockaddr_in address = Loopback(Port);
        const int rc = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        EXPECT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK) << WSAGetLastError();
        const TConnectState state = WaitConnect(s, Kind, 5000);
        EXPECT_TRUE(state.Ended && state.Writable && !state.Failed);
        EXPECT_EQ(SocketError(s), 0);
        return s;
    }

    // Sends all of Bytes and reads as many back, each step waited for with WSAPoll.
    std::string Exchange(SOCKET s, const std::string& Bytes) {
        size_t sent = 0;
        std::string back;
        while (back.size() < Bytes.size()) {
            WSAPOLLFD poll{};
            poll.fd = s;
            poll.events = POLLRDNORM | (sent < Bytes.size() ? POLLWRNORM : 0);
            if (WSAPoll(&poll, 1, 5000) != 1 || (poll.revents & (POLLERR | POLLHUP)))
                break;
            if (poll.revents & POLLWRNORM) {
                const int n =
                    send(s, Bytes.data() + sent, static_cast<int>(Bytes.size() - sent), 0);
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
            if (poll.revents & POLLRDNORM) {
                char buffer[8192];
                const int n = recv(s, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                back.append(buffer, static_cast<size_t>(n));
            }
        }
        return back;
    }

    TWinsock winsock;
    THostProcess peer;
};

} // namespace

TEST_F(WinsockTest, StartupReportsVersionTwoTwo) {
    EXPECT_EQ(LOBYTE(winsock.Data.wVersion), 2);
    EXPECT_EQ(HIBYTE(winsock.Data.wVersion), 2);
}

TEST_F(WinsockTest, NonBlockingConnectAndEchoWithAHostPeer) {
    const u_short port = StartEchoPeer();
    ASSERT_NE(port, 0);
    struct TCase {
        const char* Name;
        TWaitKind Kind;
        size_t Size;
    };
    const TCase cases[] = {
        {"select, one byte", wkSelect, 1},
        {"WSAPoll, a Modbus TCP frame", wkPoll, 12},
        {"select, more than one segment", wkSelect, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const SOCKET s = Connect(port, c.Kind);
        std::string bytes(c.Size, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7 + 1);
        EXPECT_EQ(Exchange(s, bytes), bytes);
        closesocket(s);
    }
}

TEST_F(WinsockTest, ARefusedConnectIsReported) {
    // A port that is bound but does not listen refuses connections.
    TBoundSocket closed;
    for (TWaitKind kind : {wkSelect, wkPoll}) {
        SCOPED_TRACE(kind == wkSelect ? "select" : "WSAPoll");
        const SOCKET s = NonBlockingSocket();
        sockaddr_in address = Loopback(closed.Port);
        EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const TConnectState state = WaitConnect(s, kind, 5000);
        EXPECT_TRUE(state.Ended);
        EXPECT_TRUE(state.Failed);
        EXPECT_EQ(SocketError(s), WSAECONNREFUSED);
        closesocket(s);
    }
}

TEST_F(WinsockTest, APeerThatGoesAwayEndsTheStream) {
    const u_short port = StartEchoPeer();
    ASSERT_NE(port, 0);
    const SOCKET s = Connect(port, wkPoll);
    ASSERT_EQ(Exchange(s, "ping"), "ping");
    peer.Stop();

    WSAPOLLFD poll{};
    poll.fd = s;
    poll.events = POLLRDNORM;
    EXPECT_EQ(WSAPoll(&poll, 1, 5000), 1);
    char buffer[16];
    const int n = recv(s, buffer, sizeof(buffer), 0);
    // An orderly close, or a reset: either way no data and the end of the connection.
    EXPECT_TRUE(n == 0 || (n < 0 && WSAGetLastError() == WSAECONNRESET))
        << n << " " << WSAGetLastError();
    closesocket(s);
}

TEST_F(WinsockTest, ACancelEventReleasesAWaitingThread) {
    const u_short port = StartEchoPeer();
    ASSERT_NE(port, 0);
    const SOCKET s = Connect(port, wkSelect);
    WSAEVENT readable = WSACreateEvent();
    WSAEVENT cancel = WSACreateEvent();
    ASSERT_EQ(WSAEventSelect(s, readable, FD_READ | FD_CLOSE), 0);

    DWORD woken = WSA_WAIT_FAILED;
    std::thread waiter([&] {
        WSAEVENT events[2] = {readable, cancel};
        woken = WSAWaitForMultipleEvents(2, events, FALSE, 10000, FALSE);
    });
    std::this_thread::sleep_for(milliseconds(50));
    const auto start = steady_clock::now();
    WSASetEvent(cancel);
    waiter.join();
    EXPECT_EQ(woken, WSA_WAIT_EVENT_0 + 1);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 5000);

    WSACloseEvent(readable);
    WSACloseEvent(cancel);
    closesocket(s);
}
