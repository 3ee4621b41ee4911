// Socket helpers against real sockets on 127.0.0.1.
#include "latesignal.h"
#include "loopbackpeer.h"
#include "peersocket.h"
#include "socketio.h"
#include "socketops.h"
#include "waits.h"
#include "wakeup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TSocket NonBlockingTCPSocket() {
    const TSocket s = PeerTCPSocket(false);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(SetBlockingMode(s, kModeNonBlocking), 0);
    return s;
}

int32_t ConnectTo(TSocket s, uint16_t port, int32_t timeout, const TWakeHandle* cancel = nullptr) {
    const TSocketAddress addr = SocketAddressIPv4(TIPv4Endpoint{{127, 0, 0, 1}, port});
    return ConnectWithTimeout(s, reinterpret_cast<const sockaddr*>(addr.Record), addr.Length,
                              timeout, cancel);
}

// A connected client socket (non-blocking) and the peer's side of the connection.
class ConnectedPair : public ::testing::Test {
protected:
    void SetUp() override {
        uint16_t port = 0;
        Listener = PeerBoundSocket(ptTCP, 0, false, port);
        ASSERT_NE(Listener, INVALID_SOCKET);
        ASSERT_TRUE(PeerListen(Listener, 1));
        Client = NonBlockingTCPSocket();
        ASSERT_EQ(ConnectTo(Client, port, 2000), 0);
        Server = PeerAccept(Listener);
        ASSERT_NE(Server, INVALID_SOCKET);
    }
    void TearDown() override {
        for (TSocket s : {Client, Server, Listener})
            if (s != INVALID_SOCKET)
                PeerClose(s);
    }
    void CloseServer() {
        PeerClose(Server);
        Server = INVALID_SOCKET;
    }

    // Handlers for CheckConnection.
    void CloseClient(bool& Closed) {
        ++CloseCalls;
        if (Client != INVALID_SOCKET)
            PeerClose(Client);
        Client = INVALID_SOCKET;
        Closed = true;
    }
    void Disconnected() { ++DisconnectedCalls; }
    bool Check(TIOResult& Result, bool& IncRetries) {
        return CheckConnection(Result, IncRetries, Client,
                               MakeHandler<&ConnectedPair::CloseClient>(this),
                               MakeHandler<&ConnectedPair::Disconnected>(this));
    }

    TSocket Listener = INVALID_SOCKET;
    TSocket Client = INVALID_SOCKET;
    TSocket Server = INVALID_SOCKET;
    int CloseCalls = 0;
    int DisconnectedCalls = 0;
};

} // namespace

TEST(ConnectWithTimeout, ReturnsZeroOnlyForARealConnection) {
    TLoopbackTCPPeer peer(TLoopbackTCPPeer::Silent());
    ASSERT_TRUE(peer.Listen());
    TSocket s = NonBlockingTCPSocket();
    EXPECT_EQ(ConnectTo(s, peer.GetPort(), 2000), 0);
    PeerClose(s);

    // Refused: the socket turns writable with a pending error, which is not success.
    TRefusingTCPPort refusing;
    s = NonBlockingTCPSocket();
    EXPECT_EQ(ConnectTo(s, refusing.GetPort(), 2000), kSocketError);
    EXPECT_EQ(errno, ECONNREFUSED);
    PeerClose(s);
}

TEST(ConnectWithTimeout, TimesOutOrIsCancelledWhileTheHandshakeHangs) {
    THangingTCPPort hanging;
    if (!hanging.Ready())
        GTEST_SKIP() << "could not fill the listen queue";
    TSocket s = NonBlockingTCPSocket();
    EXPECT_EQ(ConnectTo(s, hanging.GetPort(), 200), kSocketTimeout);
    EXPECT_EQ(errno, ETIMEDOUT); // the reason the port records
    PeerClose(s);

    // A signalled cancel handle ends a long wait early.
    TWakeHandle cancel;
    ASSERT_TRUE(cancel.Valid());
    s = NonBlockingTCPSocket();
    const auto start = Clock::now();
    {
        TLateSignal canceller(cancel, 100);
        EXPECT_EQ(ConnectTo(s, hanging.GetPort(), 30000, &cancel), kSocketError);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_LT(MsSince(start), 10000);
    }
    PeerClose(s);
}

TEST_F(ConnectedPair, RecvWaitsForDataUpToTheLimit) {
    uint8_t buf[8] = {};
    const auto start = Clock::now();
    EXPECT_EQ(RecvWithTimeout(Client, buf, sizeof(buf), 0, 300), kSocketTimeout);
    EXPECT_GE(MsSince(start), 250);

    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint8_t data[3] = {1, 2, 3};
        PeerSend(Server, data, sizeof(data));
    });
    EXPECT_EQ(RecvWithTimeout(Client, buf, sizeof(buf), 0, 5000), 3);
    EXPECT_EQ(buf[2], 3);
    late.join();

    // The peer closing the connection reads as 0 bytes.
    CloseServer();
    EXPECT_EQ(RecvWithTimeout(Client, buf, sizeof(buf), 0, 1000), 0);
}

TEST_F(ConnectedPair, SendToAClosedPeerFailsWithoutEndingTheProcess) {
    const uint8_t data[64] = {};
    EXPECT_EQ(SendWithTimeout(Client, data, sizeof(data), 0, 1000), 64);
    CloseServer();
    // The first send after the close is answered with a reset; the next ones fail
    // (without MSG_NOSIGNAL they would raise SIGPIPE and end this process).
    int32_t r = 0;
    WaitUntil([&] {
        r = SendWithTimeout(Client, data, sizeof(data), 0, 1000);
        return r < 0;
    });
    EXPECT_EQ(r, kSocketError);
}

TEST_F(ConnectedPair, CheckConnectionTellsASilentPeerFromAClosedOne) {
    // Silent but alive.
    TIOResult result = iorOK;
    bool inc = false;
    EXPECT_TRUE(Check(result, inc));
    EXPECT_EQ(result, iorTimeOut);
    EXPECT_TRUE(inc);

    // Data waiting: alive, retries left as they were.
    const uint8_t data[2] = {7, 8};
    ASSERT_EQ(PeerSend(Server, data, sizeof(data)), 2);
    uint8_t got[2];
    ASSERT_EQ(RecvWithTimeout(Client, got, 1, PeerPeekFlag(), 1000), 1);
    result = iorOK;
    inc = false;
    EXPECT_TRUE(Check(result, inc));
    EXPECT_EQ(result, iorOK);
    EXPECT_FALSE(inc);
    ASSERT_EQ(RecvWithTimeout(Client, got, 2, 0, 1000), 2);
    EXPECT_EQ(CloseCalls + DisconnectedCalls, 0);

    // Closed in order by the peer: gone, socket closed, disconnected raised.
    CloseServer();
    ASSERT_EQ(RecvWithTimeout(Client, got, 1, 0, 1000), 0);
    EXPECT_FALSE(Check(result, inc));
    EXPECT_EQ(result, iorNotReady);
    EXPECT_EQ(CloseCalls, 1);
    EXPECT_EQ(DisconnectedCalls, 1);
    EXPECT_EQ(Client, INVALID_SOCKET);

    // A socket that is no longer valid is a port error.
    EXPECT_FALSE(Check(result, inc));
    EXPECT_EQ(result, iorPortError);
    EXPECT_EQ(DisconnectedCalls, 2);
}
