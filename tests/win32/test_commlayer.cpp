// The communication ports' Windows layer under Wine: error codes and their texts,
// sockets through the socket helpers against peers on 127.0.0.1 in this process, and
// the serial line (its reads, writes and waits, ended by the wake handle too) on a COM
// port mapped to a pseudo-terminal of the Linux host. The wake handle and WaitReady on
// their own are checked by the portable table of tests/integration/test_wakeup.cpp,
// which runs under Wine as well.
#include <winsock2.h>

#include "comportpair.h"
#include "latesignal.h"
#include "serialline.h"
#include "socketio.h"
#include "socketops.h"
#include "textutils.h"
#include "wakeup.h"
#include "win32/error_win32.h"
#include "winehost.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

using Clock = steady_clock;

int64_t MsSince(Clock::time_point Start) {
    return duration_cast<milliseconds>(Clock::now() - Start).count();
}

// A wait that must end at once still gets this long on a loaded machine.
constexpr int64_t PromptMs = 2000;

TIPv4Endpoint LoopbackEndpoint(u_short Port) {
    return TIPv4Endpoint{{127, 0, 0, 1}, Port};
}

// A TCP socket of this process bound to a free port of 127.0.0.1, listening or not
// (a port that refuses connections).
class TLocalPort {
public:
    explicit TLocalPort(bool Listen) {
        Socket = SocketOpen(true, 4096); // starts Winsock too
        TSocketAddress record = SocketAddressIPv4(LoopbackEndpoint(0));
        auto& address = *reinterpret_cast<sockaddr_in*>(record.Record);
        int size = sizeof(address);
        if (bind(Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            (Listen && listen(Socket, 4) != 0))
            ADD_FAILURE() << "no local port: " << WSAGetLastError();
        Port = ntohs(address.sin_port);
    }
    ~TLocalPort() { SocketClose(Socket); }
    TSocket Socket;
    u_short Port = 0;
};

// A connected client socket of the layer (non-blocking) and the server's side.
class ConnectedSockets : public ::testing::Test {
protected:
    void SetUp() override {
        Client = SocketOpen(true, 4096);
        ASSERT_NE(Client, INVALID_SOCKET) << SysErrorMessage(errno);
        ASSERT_EQ(SetBlockingMode(Client, kModeNonBlocking), 0);
        ASSERT_EQ(ConnectIPv4(Client, LoopbackEndpoint(Listener.Port), 2000, nullptr), 0)
            << SysErrorMessage(errno);
        Server = accept(Listener.Socket, nullptr, nullptr);
        ASSERT_NE(Server, INVALID_SOCKET);
    }
    void TearDown() override {
        for (TSocket s : {Client, Server})
            if (s != INVALID_SOCKET)
                SocketClose(s);
    }
    void CloseServer() {
        SocketClose(Server);
        Server = INVALID_SOCKET;
    }
    void CloseClient(bool& Closed) {
        ++CloseCalls;
        SocketClose(Client);
        Client = INVALID_SOCKET;
        Closed = true;
    }
    void Disconnected() { ++DisconnectedCalls; }
    bool Check(TIOResult& Result, bool& IncRetries) {
        return CheckConnection(Result, IncRetries, Client,
                               MakeHandler<&ConnectedSockets::CloseClient>(this),
                               MakeHandler<&ConnectedSockets::Disconnected>(this));
    }

    TLocalPort Listener{true};
    TSocket Client = INVALID_SOCKET;
    TSocket Server = INVALID_SOCKET;
    int CloseCalls = 0;
    int DisconnectedCalls = 0;
};

} // namespace

// ---- Error codes ---------------------------------------------------------------------

TEST(SystemErrors, CarryTheirPosixCounterpartOrTheirOwnNumberAndText) {
    struct TCase {
        uint32_t System;
        int32_t Errno;
        const char* Text; // nullptr: the system's own message
    };
    const TCase cases[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT, "No such file or directory"},
        {ERROR_ACCESS_DENIED, EACCES, "Permission denied"},
        {ERROR_BAD_COMMAND, ENODEV, "No such device"},
        {ERROR_DEVICE_REMOVED, ENODEV, "No such device"},
        {ERROR_OPERATION_ABORTED, ECANCELED, "Operation canceled"},
        {ERROR_SEM_TIMEOUT, ETIMEDOUT, "Connection timed out"},
        {WSAECONNREFUSED, ECONNREFUSED, "Connection refused"},
        {WSAEWOULDBLOCK, EWOULDBLOCK, "Resource temporarily unavailable"},
        {WSAEINPROGRESS, EINPROGRESS, "Operation now in progress"},
        {WSAECONNRESET, ECONNRESET, "Connection reset by peer"},
        // No counterpart: a code above the errno values keeps its number and message,
        {ERROR_NO_SYSTEM_RESOURCES, ERROR_NO_SYSTEM_RESOURCES, nullptr},
        {WSAVERNOTSUPPORTED, WSAVERNOTSUPPORTED, nullptr},
        // one that would read as an errno value becomes a plain input/output error.
        {ERROR_WRONG_DISK, EIO, "Input/output error"},
        {0, 0, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.System);
        EXPECT_EQ(ErrnoOfSystemError(c.System), c.Errno);
        const std::string text = SysErrorMessage(ErrnoOfSystemError(c.System));
        if (c.Text) {
            EXPECT_NE(text.find(c.Text), std::string::npos) << text;
        }
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), '.');
    }
    // The errno values the portable code sets itself read as on the other platform.
    EXPECT_EQ(SysErrorMessage(EDESTADDRREQ), "Destination address required");
    EXPECT_EQ(SysErrorMessage(ENODEV), "No such device");

    SetLastError(ERROR_FILE_NOT_FOUND);
    errno = 0;
    EXPECT_EQ(ErrnoFromLastError(), ENOENT);
    EXPECT_EQ(errno, ENOENT);
    WSASetLastError(WSAETIMEDOUT);
    EXPECT_EQ(ErrnoFromSocketError(), ETIMEDOUT);
}

// ---- Sockets ---------------------------------------------------------------------------

TEST(SocketConnect, SucceedsOnlyOnAListeningPortAndTellsWhyNot) {
    TLocalPort listening(true);
    TSocket s = SocketOpen(true, 4096);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(SetBlockingMode(s, kModeNonBlocking), 0);
    EXPECT_EQ(ConnectIPv4(s, LoopbackEndpoint(listening.Port), 2000, nullptr), 0)
        << SysErrorMessage(errno);
    SocketClose(s);

    // Bound but not listening: refused (Wine's WSAPoll shows it as an error alone).
    TLocalPort refusing(false);
    s = SocketOpen(true, 4096);
    ASSERT_EQ(SetBlockingMode(s, kModeNonBlocking), 0);
    const auto start = Clock::now();
    errno = 0;
    EXPECT_EQ(ConnectIPv4(s, LoopbackEndpoint(refusing.Port), 5000, nullptr), kSocketError);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(SysErrorMessage(errno), "Connection refused");
    EXPECT_LT(MsSince(start), PromptMs);
    SocketClose(s);

    // A UDP socket opens too (the port's other transport).
    s = SocketOpen(false, 4096);
    EXPECT_NE(s, INVALID_SOCKET);
    SocketClose(s);
}

TEST_F(ConnectedSockets, ARoundTripPassesEveryByteValue) {
    const std::string request("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x0A\xFF", 13);
    ASSERT_EQ(SendWithTimeout(Client, request.data(), request.size(), 0, 1000),
              int32_t(request.size()));
    std::string got(request.size(), '\0');
    int received = 0;
    const auto start = Clock::now();
    while (received < int(got.size()) && MsSince(start) < PromptMs) {
        const int n = recv(Server, got.data() + received, int(got.size()) - received, 0);
        ASSERT_GT(n, 0);
        received += n;
    }
    EXPECT_EQ(got, request);

    const std::string answer("\x00\x01\x00\x00\x00\x05\x01\x03\x02\x12\x34", 11);
    ASSERT_EQ(send(Server, answer.data(), int(answer.size()), 0), int(answer.size()));
    std::string back(answer.size(), '\0');
    received = 0;
    while (received < int(back.size())) {
        const int32_t n =
            RecvWithTimeout(Client, back.data() + received, back.size() - received, 0, 1000);
        ASSERT_GT(n, 0) << SysErrorMessage(errno);
        received += n;
    }
    EXPECT_EQ(back, answer);
    EXPECT_EQ(SocketWaitingBytes(Client), 0);
}

TEST_F(ConnectedSockets, ReceiveKeepsItsLimitAndEndsWhenCancelled) {
    char buffer[16];
    auto start = Clock::now();
    EXPECT_EQ(RecvWithTimeout(Client, buffer, sizeof(buffer), 0, 150), kSocketTimeout);
    EXPECT_GE(MsSince(start), 150 - 15);
    EXPECT_LT(MsSince(start), PromptMs);

    TWakeHandle cancel;
    start = Clock::now();
    int32_t result = 0;
    {
        TLateSignal signal(cancel, 50);
        result = RecvWithTimeout(Client, buffer, sizeof(buffer), 0, 30000, &cancel);
    }
    EXPECT_EQ(result, kSocketError);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_LT(MsSince(start), PromptMs);
    // Data sent before the wait is found without waiting.
    ASSERT_EQ(send(Server, "ab", 2, 0), 2);
    cancel.Clear();
    EXPECT_EQ(RecvWithTimeout(Client, buffer, sizeof(buffer), 0, 1000, &cancel), 2);
}

TEST_F(ConnectedSockets, ASilentPeerIsToldFromAClosedOne) {
    TIOResult result = iorOK;
    bool incRetries = false;
    EXPECT_TRUE(Check(result, incRetries));
    EXPECT_EQ(result, iorTimeOut);
    EXPECT_TRUE(incRetries);
    uint8_t buffer[8];
    EXPECT_EQ(SocketReadWaiting(Client, buffer, sizeof(buffer)), MoveWouldBlock);

    CloseServer();
    // The end of the stream arrives shortly after the close.
    EXPECT_EQ(WaitReady(Client, wfRead, 2000, nullptr), rrReady);
    result = iorOK;
    EXPECT_FALSE(Check(result, incRetries));
    EXPECT_EQ(result, iorNotReady);
    EXPECT_EQ(CloseCalls, 1);
    EXPECT_EQ(DisconnectedCalls, 1);
}

TEST_F(ConnectedSockets, ReadWaitingTakesWhatIsThereAndSeesTheEnd) {
    ASSERT_EQ(send(Server, "xyz", 3, 0), 3);
    ASSERT_EQ(WaitReady(Client, wfRead, 2000, nullptr), rrReady);
    uint8_t buffer[8];
    EXPECT_EQ(SocketReadWaiting(Client, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(SocketReadWaiting(Client, buffer, sizeof(buffer)), MoveWouldBlock);
    SocketShutdownSend(Server);
    ASSERT_EQ(WaitReady(Client, wfRead, 2000, nullptr), rrReady);
    EXPECT_EQ(SocketReadWaiting(Client, buffer, sizeof(buffer)), 0);
}

// ---- The serial line -------------------------------------------------------------------

TEST(SerialNames, AreComPortsWithOrWithoutTheDevicePrefix) {
    const struct {
        const char* Name;
        bool Valid;
    } cases[] = {
        {"COM1", true},          {"com3", true},     {"COM10", true},
        {"\\\\.\\COM200", true}, {"COM256", true},   {"", false},
        {"COM", false},          {"COM0", false},    {"COM01", false},
        {"COM257", false},       {"COM1 ", false},   {"COM1:", false},
        {"LPT1", false},         {"\\\\.\\", false}, {"\\\\?\\COM1", false},
        {"/dev/ttyS0", false},   {"COMX", false},    {"COM99999999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SerialDeviceNameValid(c.Name), c.Valid);
    }
}

namespace {

class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunsUnderWine())
            GTEST_SKIP() << "maps COM ports to pseudo-terminals of a Linux host: Wine only";
        ASSERT_EQ(Pair.Start(), "");
        Line = SerialLine.Open(Pair.PortA(), "baud=19200 parity=N stop=1 data=8", true);
        ASSERT_NE(Line, NoWaitHandle) << SysErrorMessage(errno);
        Peer = Pair.OpenB();
        ASSERT_NE(Peer, INVALID_HANDLE_VALUE) << ErrorText(GetLastError());
    }
    void TearDown() override {
        if (Line != NoWaitHandle)
            SerialLine.Close(Line, true);
        if (Peer != INVALID_HANDLE_VALUE)
            CloseHandle(Peer);
    }

    // Reads Count bytes from the line, waiting for each with WaitReady.
    std::string ReadLine(size_t Count, int64_t LimitMs = 2000) {
        std::string got;
        const auto start = Clock::now();
        while (got.size() < Count && MsSince(start) < LimitMs) {
            uint8_t buffer[64];
            const int64_t n = SerialLineRead(Line, buffer, sizeof(buffer));
            if (n > 0) {
                got.append(reinterpret_cast<char*>(buffer), size_t(n));
                continue;
            }
            EXPECT_EQ(n, MoveWouldBlock);
            if (n != MoveWouldBlock ||
                WaitReady(Line, wfRead, LimitMs - MsSince(start), nullptr) != rrReady)
                break;
        }
        return got;
    }

    TComPortPair Pair;
    TSerialLine SerialLine;
    TWaitHandle Line = NoWaitHandle;
    HANDLE Peer = INVALID_HANDLE_VALUE;
};

} // namespace

TEST_F(SerialLineTest, ARequestAndItsAnswerCrossTheLine) {
    const std::string request("\x01\x03\x00\x00\x00\x0A\xC5\xCD\xFF\x11\x13\n\r", 13);
    ASSERT_EQ(SerialLineWrite(Line, reinterpret_cast<const uint8_t*>(request.data()),
                              request.size(), 1000, nullptr),
              int64_t(request.size()));
    EXPECT_EQ(ComRead(Peer, request.size(), 2000), request);
    EXPECT_EQ(SerialLineOutputQueued(Line), 0u);

    const std::string answer("\x01\x03\x02\x00\x00\xB8\x44", 7);
    ASSERT_TRUE(ComWrite(Peer, answer));
    EXPECT_EQ(ReadLine(answer.size()), answer);
    EXPECT_FALSE(SerialLineHungUp(Line));
}

TEST_F(SerialLineTest, ReadsDoNotWaitAndWaitsKeepTheirLimit) {
    uint8_t buffer[8];
    auto start = Clock::now();
    EXPECT_EQ(SerialLineRead(Line, buffer, sizeof(buffer)), MoveWouldBlock);
    EXPECT_LT(MsSince(start), 100);

    start = Clock::now();
    EXPECT_EQ(WaitReady(Line, wfRead, 150, nullptr), rrTimeOut) << SysErrorMessage(errno);
    EXPECT_GE(MsSince(start), 150 - 15);
    EXPECT_LT(MsSince(start), PromptMs);

    // A byte that arrives during a wait ends it.
    std::thread late([this] {
        std::this_thread::sleep_for(milliseconds(50));
        ComWrite(Peer, "Z");
    });
    start = Clock::now();
    EXPECT_EQ(WaitReady(Line, wfRead, 30000, nullptr), rrReady);
    EXPECT_LT(MsSince(start), PromptMs);
    late.join();
    EXPECT_EQ(ReadLine(1), "Z");
}

TEST_F(SerialLineTest, TheWakeHandleEndsAWaitAtOnceAndTheLineStillWorks) {
    TWakeHandle wake;
    const auto start = Clock::now();
    TReadyResult result;
    {
        TLateSignal signal(wake, 50);
        result = WaitReady(Line, wfRead, 30000, &wake);
    }
    EXPECT_EQ(result, rrWoken);
    EXPECT_LT(MsSince(start), PromptMs);
    // Also with a byte waiting: the wake wins.
    ASSERT_TRUE(ComWrite(Peer, "Q"));
    ASSERT_EQ(WaitReady(Line, wfRead, 2000, nullptr), rrReady);
    EXPECT_EQ(WaitReady(Line, wfRead, 2000, &wake), rrWoken);
    wake.Clear();
    EXPECT_EQ(ReadLine(1), "Q");
}

TEST_F(SerialLineTest, PurgeDiscardsWhatWaits) {
    ASSERT_TRUE(ComWrite(Peer, "stale bytes"));
    ASSERT_EQ(WaitReady(Line, wfRead, 2000, nullptr), rrReady);
    std::this_thread::sleep_for(milliseconds(50)); // let the rest arrive
    SerialLinePurge(Line);
    uint8_t buffer[32];
    EXPECT_EQ(SerialLineRead(Line, buffer, sizeof(buffer)), MoveWouldBlock);
    ASSERT_TRUE(ComWrite(Peer, "new"));
    EXPECT_EQ(ReadLine(3), "new");
}

TEST_F(SerialLineTest, OpenTakesBothNameFormsAndTellsWhyNot) {
    SerialLine.Close(Line, true);
    Line = NoWaitHandle;
    // The plain name reaches the same port (COM200 and above need the device form
    // inside; the line adds it).
    const std::string plain = Pair.PortA().substr(4);
    ASSERT_EQ(plain.rfind("COM", 0), 0u);
    Line = SerialLine.Open(plain, "baud=9600 parity=E stop=2 data=8", false);
    ASSERT_NE(Line, NoWaitHandle) << SysErrorMessage(errno);
    ASSERT_TRUE(ComWrite(Peer, "ok"));
    EXPECT_EQ(ReadLine(2), "ok");

    struct {
        const char* Name;
        std::string Device;
        std::string Mode;
        int Errno;
    } const cases[] = {
        {"a bad mode opens nothing", Pair.PortA(), "baud=12345", EINVAL},
        {"a bad mode key", Pair.PortA(), "speed=9600", EINVAL},
        {"not a port name", "LPT1", "", ENOENT},
        // A number of the tests' range that no test has mapped now.
        {"a port that names nothing", "COM254", "", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Device == "COM254" && TComNumber::Mapped(254))
            continue;
        TSerialLine other;
        errno = 0;
        EXPECT_EQ(other.Open(c.Device, c.Mode, false), NoWaitHandle);
        EXPECT_EQ(errno, c.Errno) << SysErrorMessage(errno);
    }
}

// A write the line cannot take (the peer reads nothing, so the pseudo-terminal fills
// up; the line's own write limit would be half an hour) ends at the time it was given,
// or at once when its wake handle is signalled (the port is being closed), counting
// exactly the bytes the line took, and the line goes on working.
TEST_F(SerialLineTest, AWriteTheLineCannotTakeEndsAtItsWaitLimit) {
    const std::vector<uint8_t> big(1 << 20, 0x55);
    const struct {
        const char* Name;
        int64_t LimitMs;
        bool Woken; // the wake handle is signalled 50 ms into the write
    } cases[] = {
        {"at its time limit", 200, false},
        {"at once when nothing fits", 0, false},
        {"when woken", 30000, true},
    };
    int64_t taken = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TWakeHandle wake;
        const auto start = Clock::now();
        int64_t n = 0;
        {
            std::unique_ptr<TLateSignal> signal;
            if (c.Woken)
                signal = std::make_unique<TLateSignal>(wake, 50);
            n = SerialLineWrite(Line, big.data(), uint32_t(big.size()), c.LimitMs, &wake);
        }
        EXPECT_LT(MsSince(start), (c.Woken ? 0 : c.LimitMs) + PromptMs);
        ASSERT_TRUE(n == MoveWouldBlock || (n > 0 && n < int64_t(big.size()))) << n;
        taken += std::max<int64_t>(n, 0);
    }
    EXPECT_GT(taken, 0);
    // The peer gets what the writes reported taken, no more and no less.
    EXPECT_EQ(int64_t(ComRead(Peer, size_t(taken), 2000).size()), taken);
    EXPECT_EQ(ComRead(Peer, 1, 100), "");

    const std::string request("\x01\x06\x00\x01\x00\x03\x98\x0B", 8);
    ASSERT_EQ(SerialLineWrite(Line, reinterpret_cast<const uint8_t*>(request.data()),
                              uint32_t(request.size()), 1000, nullptr),
              int64_t(request.size()));
    EXPECT_EQ(ComRead(Peer, request.size(), 2000), request);
}
