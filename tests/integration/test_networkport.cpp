// The network port against real peers on 127.0.0.1. Port events reach the handlers
// on this (the main) thread, which pumps the main-thread queue while it waits.
#include "loopbackpeer.h"
#include "mainthread.h"
#include "networkport.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Small limits keep the suite fast.
constexpr int32_t TestTimeout = 150;
constexpr int32_t TestReconnectInterval = 300;

constexpr size_t RequestSize = 12;
constexpr size_t AnswerSize = 13;

// Records the port's events; all of them run on the main thread.
struct TEventLog {
    int Opened = 0;
    int OpenErrors = 0;
    int Closed = 0;
    int Disconnected = 0;
    std::vector<TIOResult> ReadErrors;
    std::vector<TIOResult> WriteErrors;
    std::vector<TObject*> Senders;
    bool OffMainThread = false;

    void Note(TObject* Sender) {
        Senders.push_back(Sender);
        OffMainThread |= !IsMainThread();
    }
    void OnOpened(TObject* Sender) { ++Opened, Note(Sender); }
    void OnOpenError(TObject* Sender) { ++OpenErrors, Note(Sender); }
    void OnClosed(TObject* Sender) { ++Closed, Note(Sender); }
    void OnDisconnected(TObject* Sender) { ++Disconnected, Note(Sender); }
    void OnReadError(TIOResult Error) {
        ReadErrors.push_back(Error);
        OffMainThread |= !IsMainThread();
    }
    void OnWriteError(TIOResult Error) {
        WriteErrors.push_back(Error);
        OffMainThread |= !IsMainThread();
    }
};

TBytes Request(uint8_t Seed) {
    TBytes request(RequestSize);
    for (size_t i = 0; i < RequestSize; ++i)
        request[i] = static_cast<uint8_t>(Seed + i);
    return request;
}

class TCPUDPPortTest : public ::testing::Test {
protected:
    void TearDown() override {
        Port.reset();
        // Events still on their way to the handlers must not outlive the log.
        MainThreadQueue().ProcessMessages();
    }

    void MakePort(uint16_t PeerPort, TPortType Type = ptTCP) {
        Port = std::make_unique<TNetworkPort>(nullptr);
        Port->SetHostName("127.0.0.1");
        Port->SetPortNumber(PeerPort);
        Port->SetPortType(Type);
        Port->SetTimeout(TestTimeout);
        Port->SetReconnectInterval(TestReconnectInterval);
        Port->SetOnCommPortOpened(MakeHandler<&TEventLog::OnOpened>(&Log));
        Port->SetOnCommPortOpenError(MakeHandler<&TEventLog::OnOpenError>(&Log));
        Port->SetOnCommPortClosed(MakeHandler<&TEventLog::OnClosed>(&Log));
        Port->SetOnCommPortDisconnected(MakeHandler<&TEventLog::OnDisconnected>(&Log));
        Port->SetOnCommErrorReading(MakeHandler<&TEventLog::OnReadError>(&Log));
        Port->SetOnCommErrorWriting(MakeHandler<&TEventLog::OnWriteError>(&Log));
    }

    // Opens the port and waits for the connection (the opened event comes twice: at
    // once, and when connected).
    void OpenAndConnect() {
        Port->SetActive(true);
        ASSERT_TRUE(Port->GetActive());
        ASSERT_TRUE(PumpUntil([&] { return Port->ReallyActive() && Log.Opened >= 2; }));
    }

    // One request/answer exchange; returns the packet id (0: not executed).
    uint32_t Exchange(const TBytes& Out, TIOPacket& Pkt) {
        return Port->IOCommandSync(iocWriteRead, static_cast<uint32_t>(Out.size()), Out, AnswerSize,
                                   1, 0, &Pkt);
    }

    void ExpectGoodExchange(uint8_t Seed) {
        TIOPacket pkt;
        const TBytes out = Request(Seed);
        EXPECT_NE(Exchange(out, pkt), 0u);
        EXPECT_EQ(pkt.WriteIOResult, iorOK);
        EXPECT_EQ(pkt.Written, RequestSize);
        EXPECT_EQ(pkt.ReadIOResult, iorOK);
        EXPECT_EQ(pkt.Received, AnswerSize);
        EXPECT_EQ(pkt.BufferToRead, EchoPlusSum(out));
    }

    TEventLog Log;
    std::unique_ptr<TNetworkPort> Port;
};

} // namespace

TEST_F(TCPUDPPortTest, WriteReadExchangesWithAPeer) {
    TLoopbackTCPPeer peer(TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum));
    ASSERT_TRUE(peer.Listen());
    MakePort(peer.GetPort());
    OpenAndConnect();
    EXPECT_EQ(Log.Opened, 2);
    EXPECT_EQ(Log.OpenErrors, 0);

    for (const uint8_t seed : std::initializer_list<uint8_t>{1, 40, 200})
        ExpectGoodExchange(seed);
    EXPECT_EQ(Port->GetTXBytes(), static_cast<int64_t>(3 * RequestSize));
    EXPECT_EQ(Port->GetRXBytes(), static_cast<int64_t>(3 * AnswerSize));
    EXPECT_TRUE(Log.ReadErrors.empty());
    EXPECT_TRUE(Log.WriteErrors.empty());
    EXPECT_EQ(peer.Accepted(), 1);

    // Closing: the closed event at once, the socket closed shortly after.
    Port->SetActive(false);
    EXPECT_EQ(Log.Closed, 1);
    ASSERT_TRUE(PumpUntil([&] { return !Port->ReallyActive(); }));
    TIOPacket pkt;
    EXPECT_EQ(Exchange(Request(0), pkt), 0u);
    for (TObject* sender : Log.Senders)
        EXPECT_EQ(sender, Port.get());
    EXPECT_FALSE(Log.OffMainThread);
}

// Bytes that wait on the socket when a request goes out (an answer that came after its
// exchange gave up) are not the request's answer: they are dropped first.
TEST_F(TCPUDPPortTest, BytesWaitingBeforeARequestAreNotItsAnswer) {
    TLoopbackTCPPeer peer(
        [answer = TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum)](TSocket fd) {
            const TBytes late(AnswerSize, 0xEE);
            ASSERT_TRUE(PeerWriteAll(fd, late.data(), late.size()));
            answer(fd);
        });
    ASSERT_TRUE(peer.Listen());
    MakePort(peer.GetPort());
    OpenAndConnect();
    PumpFor(200); // the early bytes arrive
    ExpectGoodExchange(7);
    EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(TCPUDPPortTest, SilentPeerTimesOutAfterReadRetriesAndKeepsTheConnection) {
    TLoopbackTCPPeer peer(TLoopbackTCPPeer::Silent());
    ASSERT_TRUE(peer.Listen());
    MakePort(peer.GetPort());
    OpenAndConnect();

    for (int round = 0; round < 2; ++round) {
        TIOPacket pkt;
        EXPECT_NE(Exchange(Request(1), pkt), 0u);
        EXPECT_EQ(pkt.WriteIOResult, iorOK);
        EXPECT_EQ(pkt.ReadIOResult, iorTimeOut);
        EXPECT_EQ(pkt.Received, 0u);
        EXPECT_EQ(pkt.ReadRetries, Port->GetReadRetries()); // every wait was used
        EXPECT_EQ(pkt.BufferToRead, TBytes(AnswerSize, 0));
        EXPECT_TRUE(Port->ReallyActive());
    }
    ASSERT_EQ(Log.ReadErrors, (std::vector<TIOResult>{iorTimeOut, iorTimeOut}));
    PumpFor(2 * TestReconnectInterval);
    EXPECT_EQ(Log.Disconnected, 0);
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_TRUE(Port->ReallyActive());
}

// Switched off, the port does no more transfers: the next one is refused at once
// instead of being served on the old socket until the connect thread closes it, and
// one in progress ends at once instead of waiting out its limits (3 waits of 5 s).
TEST_F(TCPUDPPortTest, SwitchedOffItRefusesTheNextTransferAndEndsTheOneInProgress) {
    // A silent peer that tells when the request has come.
    std::atomic<bool> requested{false};
    TLoopbackTCPPeer peer([&requested](TSocket fd) {
        uint8_t request[RequestSize];
        requested = PeerReadExactly(fd, request, RequestSize, 30000);
        TLoopbackTCPPeer::Silent()(fd);
    });
    ASSERT_TRUE(peer.Listen());
    MakePort(peer.GetPort());
    Port->SetTimeout(5000);
    OpenAndConnect();
    TIOPacket inProgress;
    std::thread scan([&] { Exchange(Request(1), inProgress); });
    // The request is out: the transfer now waits for the answer.
    EXPECT_TRUE(PumpUntil([&] { return requested.load(); }));
    const auto closing = Clock::now();
    Port->SetActive(false);
    TIOPacket next;
    EXPECT_EQ(Exchange(Request(2), next), 0u);
    EXPECT_EQ(next.PacketID, 0u); // untouched: it did not run
    scan.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count(),
              1000);
    EXPECT_EQ(inProgress.WriteIOResult, iorOK);
    EXPECT_EQ(inProgress.ReadIOResult, iorNotReady);
    EXPECT_TRUE(Log.ReadErrors.empty()); // closing the port is no fault of the line

    // Opened again, it works as before.
    Port->SetTimeout(TestTimeout);
    TLoopbackTCPPeer answering(TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum));
    ASSERT_TRUE(answering.Listen());
    Port->SetPortNumber(answering.GetPort());
    Log.Opened = 0;
    OpenAndConnect();
    ExpectGoodExchange(3);
}

TEST_F(TCPUDPPortTest, PeerClosingMidAnswerDisconnectsAndThePortReconnects) {
    // The first peer answers 5 of 13 bytes, stops listening and closes the connection.
    TLoopbackTCPPeer firstPeer([](TSocket fd) {
        uint8_t request[RequestSize];
        if (PeerReadExactly(fd, request, RequestSize, 5000))
            PeerWriteAll(fd, request, 5);
    });
    ASSERT_TRUE(firstPeer.Listen(0, true));
    const uint16_t peerPort = firstPeer.GetPort();
    MakePort(peerPort);
    OpenAndConnect();
    const uint64_t firstLink = Port->GetLinkNumber();

    // The transfer runs on a thread of its own, as a scan thread's would.
    TIOPacket pkt;
    const TBytes out = Request(9);
    std::atomic<bool> done{false};
    std::thread scan([&] {
        Exchange(out, pkt);
        done.store(true);
    });
    const bool finished = PumpUntil([&] { return done.load(); });
    scan.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(pkt.WriteIOResult, iorOK);
    EXPECT_EQ(pkt.ReadIOResult, iorNotReady);
    EXPECT_EQ(pkt.Received, 5u);
    EXPECT_EQ(TBytes(pkt.BufferToRead.begin(), pkt.BufferToRead.begin() + 5),
              TBytes(out.begin(), out.begin() + 5));
    EXPECT_FALSE(Port->ReallyActive());
    EXPECT_TRUE(Port->GetActive());
    // What was read over the lost connection is told from what comes over the next.
    const uint64_t lostLink = Port->GetLinkNumber();
    EXPECT_NE(lostLink, firstLink);

    ASSERT_TRUE(PumpUntil([&] { return Log.Disconnected == 1 && !Log.ReadErrors.empty(); }));
    EXPECT_EQ(Log.ReadErrors.front(), iorNotReady);
    // Nothing listens: the attempts fail until the peer is back.
    ASSERT_TRUE(PumpUntil([&] { return Log.OpenErrors >= 1; }));
    const int openedBefore = Log.Opened;

    TLoopbackTCPPeer secondPeer(TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum));
    ASSERT_TRUE(secondPeer.Listen(peerPort));
    ASSERT_TRUE(PumpUntil([&] { return Port->ReallyActive() && Log.Opened > openedBefore; }));
    EXPECT_NE(Port->GetLinkNumber(), lostLink);
    EXPECT_NE(Port->GetLinkNumber(), firstLink);
    ExpectGoodExchange(3);
    EXPECT_EQ(secondPeer.Accepted(), 1);
    for (TObject* sender : Log.Senders)
        EXPECT_EQ(sender, Port.get());
    EXPECT_FALSE(Log.OffMainThread);
}

TEST_F(TCPUDPPortTest, LossFoundByTheFirstHalfIsReportedOnce) {
    // The peer closes each connection at once; the first half (read) finds it gone.
    TLoopbackTCPPeer peer([](TSocket) {});
    ASSERT_TRUE(peer.Listen(0, true));
    MakePort(peer.GetPort());
    OpenAndConnect();

    TIOPacket pkt;
    EXPECT_NE(Port->IOCommandSync(iocReadWrite, RequestSize, Request(2), AnswerSize, 1, 0, &pkt),
              0u);
    EXPECT_EQ(pkt.ReadIOResult, iorNotReady);
    // The second half does not run on the closed connection.
    EXPECT_EQ(pkt.WriteIOResult, iorNotReady);
    EXPECT_EQ(pkt.Written, 0u);
    EXPECT_FALSE(Port->ReallyActive());

    ASSERT_TRUE(PumpUntil([&] { return !Log.ReadErrors.empty() && !Log.WriteErrors.empty(); }));
    PumpFor(TestReconnectInterval);
    EXPECT_EQ(Log.Disconnected, 1);
    EXPECT_EQ(Log.ReadErrors, std::vector<TIOResult>{iorNotReady});
    EXPECT_EQ(Log.WriteErrors, std::vector<TIOResult>{iorNotReady});
}

TEST_F(TCPUDPPortTest, NothingListeningRetriesEachIntervalUntilClosed) {
    TRefusingTCPPort refusing;
    MakePort(refusing.GetPort());
    Port->SetActive(true);
    EXPECT_TRUE(Port->GetActive());
    EXPECT_EQ(Log.Opened, 1); // at once, before any connection exists

    ASSERT_TRUE(PumpUntil([&] { return Log.OpenErrors >= 1; }));
    EXPECT_EQ(Port->GetLastOSErrorNumber(), ECONNREFUSED);
    EXPECT_FALSE(Port->GetLastOSErrorMessage().empty());
    // While connecting, transfers are not executed and leave the packet untouched.
    TIOPacket pkt;
    EXPECT_EQ(Exchange(Request(0), pkt), 0u);
    EXPECT_EQ(pkt.PacketID, 0u);
    EXPECT_EQ(pkt.WriteIOResult, iorNone);

    // New attempts keep coming, each one failing.
    ASSERT_TRUE(PumpUntil([&] { return Log.OpenErrors >= 3; }));
    EXPECT_EQ(Log.Opened, 1);
    EXPECT_TRUE(Port->GetActive());

    Port->SetActive(false);
    EXPECT_EQ(Log.Closed, 1);
    PumpFor(TestReconnectInterval); // an attempt already under way may still report
    const int errors = Log.OpenErrors;
    PumpFor(4 * TestReconnectInterval);
    EXPECT_EQ(Log.OpenErrors, errors);
}

TEST_F(TCPUDPPortTest, AutoReconnectOffStopsTheAttemptsAndOnResumesThem) {
    TRefusingTCPPort refusing;
    const uint16_t peerPort = refusing.GetPort();
    MakePort(peerPort);
    Port->SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return Log.OpenErrors >= 2; }));

    Port->SetEnableAutoReconnect(false);
    EXPECT_FALSE(Port->GetEnableAutoReconect());
    PumpFor(TestReconnectInterval); // an attempt already under way may still report
    const int errors = Log.OpenErrors;
    PumpFor(4 * TestReconnectInterval);
    EXPECT_EQ(Log.OpenErrors, errors);

    Port->SetEnableAutoReconnect(true);
    ASSERT_TRUE(PumpUntil([&] { return Log.OpenErrors > errors; }));

    // Once something listens, the next attempt connects.
    refusing.Release();
    TLoopbackTCPPeer peer(TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum));
    ASSERT_TRUE(peer.Listen(peerPort));
    ASSERT_TRUE(PumpUntil([&] { return Port->ReallyActive(); }));
    ExpectGoodExchange(5);
}

TEST_F(TCPUDPPortTest, UDPExchangesWithAPeer) {
    TLoopbackUDPPeer peer(EchoPlusSum);
    ASSERT_TRUE(peer.Start());
    MakePort(peer.GetPort(), ptUDP);
    OpenAndConnect();
    ExpectGoodExchange(11);
    ExpectGoodExchange(12);
    EXPECT_EQ(peer.Answered(), 2);
}

TEST_F(TCPUDPPortTest, DestroyingWhileConnectingReturnsPromptly) {
    THangingTCPPort hanging;
    if (!hanging.Ready())
        GTEST_SKIP() << "could not fill the listen queue";
    MakePort(hanging.GetPort());
    Port->SetTimeout(60000);
    Port->SetActive(true);
    // The connect request is taken within one pass; the connection then hangs.
    PumpFor(600);
    EXPECT_EQ(Log.OpenErrors, 0);
    EXPECT_FALSE(Port->ReallyActive());

    const auto start = Clock::now();
    Port.reset();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(took, 10000) << "destruction waited for the connect limit";
    MainThreadQueue().ProcessMessages();
    // Destroying closes the port without the closed event.
    EXPECT_EQ(Log.Closed, 0);
}

TEST_F(TCPUDPPortTest, DestroyingAConnectedPortClosesTheConnection) {
    TLoopbackTCPPeer peer(TLoopbackTCPPeer::Silent());
    ASSERT_TRUE(peer.Listen());
    MakePort(peer.GetPort());
    OpenAndConnect();
    EXPECT_EQ(peer.SessionsEnded(), 0);
    Port.reset();
    // The peer's session ends because the port closed the connection.
    EXPECT_TRUE(PumpUntil([&] { return peer.SessionsEnded() == 1; }));
    EXPECT_EQ(Log.Closed, 0);
}

// A build without TLS (Windows) never talks to a TLS device in the clear: the port
// stays unconnected, its report says in words that TLS is not built, and no byte
// reaches the device.
TEST_F(TCPUDPPortTest, TlsWhereItIsNotBuiltIsRefusedInWords) {
    if (TlsAvailable())
        GTEST_SKIP() << "this build has TLS (tests/integration/test_tls.cpp)";
    TLoopbackTCPPeer peer(TLoopbackTCPPeer::RequestAnswer(RequestSize, EchoPlusSum));
    ASSERT_TRUE(peer.Listen());
    MakePort(peer.GetPort());
    Port->SetTls(true, TTlsSettings{"client.pem", "client.key", "ca.pem", ""});
    Port->SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return Log.OpenErrors > 0; }));
    EXPECT_FALSE(Port->ReallyActive());
    const TTlsReport report = Port->GetTlsReport();
    EXPECT_EQ(report.Failure, TTlsFailure::NotBuilt);
    EXPECT_EQ(report.Text,
              "Modbus/TCP Security (TLS) is not built into this program on this system.");
    TIOPacket pkt;
    Exchange(Request(1), pkt);
    EXPECT_NE(pkt.WriteIOResult, iorOK);
    EXPECT_EQ(Port->GetTXBytes(), 0);
}
