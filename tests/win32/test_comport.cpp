// The Win32 serial functions under Wine, on COM ports mapped to a pseudo-terminal pair
// on the Linux host: what a serial port of the Windows build can rely on there, and
// where Wine on a pseudo-terminal differs from Windows on a real port (each test says).
#include "comportpair.h"
#include "winehost.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono;

namespace {

HANDLE OpenPort(const std::string& Path, DWORD Flags = 0) {
    return CreateFileW(Widen(Path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       Flags, nullptr);
}

bool SetLimits(HANDLE Port, DWORD Interval, DWORD Multiplier, DWORD Constant) {
    COMMTIMEOUTS limits{};
    limits.ReadIntervalTimeout = Interval;
    limits.ReadTotalTimeoutMultiplier = Multiplier;
    limits.ReadTotalTimeoutConstant = Constant;
    limits.WriteTotalTimeoutConstant = 1000;
    return SetCommTimeouts(Port, &limits);
}

// Bytes waiting in the port's input queue.
DWORD InputQueued(HANDLE Port) {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(Port, &errors, &status) ? status.cbInQue : 0;
}

// Writes a byte on the peer if a read has not ended GuardMs after it began, so that a
// read whose limit is ignored still ends and the test fails instead of hanging.
class TReadGuard {
public:
    TReadGuard(HANDLE Peer, int GuardMs)
        : FThread([this, Peer, GuardMs] {
              std::unique_lock guard(FLock);
              if (!FDone.wait_for(guard, milliseconds(GuardMs), [this] { return FFinished; }))
                  ComWrite(Peer, "!");
          }) {}
    ~TReadGuard() {
        {
            std::lock_guard guard(FLock);
            FFinished = true;
        }
        FDone.notify_one();
        FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FThread;
};

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunsUnderWine())
            GTEST_SKIP() << "maps COM ports to pseudo-terminals of a Linux host: Wine only";
        ASSERT_EQ(pair.Start(), "");
        port = OpenPort(pair.PortA());
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << ErrorText(GetLastError());
        peer = pair.OpenB();
        ASSERT_NE(peer, INVALID_HANDLE_VALUE) << ErrorText(GetLastError());
    }
    void TearDown() override {
        for (HANDLE handle : {port, peer})
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
    }

    // Reads up to Count bytes with the port's current limits; Elapsed gets the time.
    std::string TimedRead(size_t Count, milliseconds& Elapsed, int GuardMs = 5000) {
        TReadGuard guard(peer, GuardMs);
        std::string got(Count, '\0');
        DWORD done = 0;
        const auto start = steady_clock::now();
        EXPECT_TRUE(ReadFile(port, got.data(), static_cast<DWORD>(Count), &done, nullptr))
            << ErrorText(GetLastError());
        Elapsed = duration_cast<milliseconds>(steady_clock::now() - start);
        got.resize(done);
        return got;
    }

    TComPortPair pair;
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE peer = INVALID_HANDLE_VALUE;
};

} // namespace

TEST_F(ComPortTest, ARequestCrossesTheLineAndItsEchoComesBack) {
    DCB line{};
    line.DCBlength = sizeof(line);
    ASSERT_TRUE(GetCommState(port, &line)) << ErrorText(GetLastError());
    line.BaudRate = 19200;
    line.ByteSize = 8;
    line.Parity = EVENPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = TRUE;
    line.fParity = TRUE;
    ASSERT_TRUE(SetCommState(port, &line)) << ErrorText(GetLastError());
    ASSERT_TRUE(SetLimits(port, 0, 0, 2000));

    // A Modbus RTU request: every byte value must pass untouched, NUL and 0xFF too.
    const std::string request("\x01\x03\x00\x00\x00\x0A\xC5\xCD\xFF\x11\x13\n\r", 13);
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(port, request.data(), static_cast<DWORD>(request.size()), &written, nullptr))
        << ErrorText(GetLastError());
    EXPECT_EQ(written, request.size());

    const std::string arrived = ComRead(peer, request.size(), 2000);
    EXPECT_EQ(arrived, request);
    ASSERT_TRUE(ComWrite(peer, arrived));

    milliseconds elapsed{};
    EXPECT_EQ(TimedRead(request.size(), elapsed), request);
}

TEST_F(ComPortTest, LineSettingsAreTakenAndReadBack) {
    // The baud rate and the stop bits come back as set. A pseudo-terminal keeps no
    // parity and always eight data bits (Linux forces CS8 without PARENB), so those
    // two are only checked to be accepted.
    struct TCase {
        DWORD Baud;
        BYTE ByteSize;
        BYTE Parity;
        BYTE StopBits;
    };
    const TCase cases[] = {
        {1200, 8, NOPARITY, ONESTOPBIT},      {9600, 8, EVENPARITY, ONESTOPBIT},
        {19200, 8, ODDPARITY, ONESTOPBIT},    {38400, 7, EVENPARITY, TWOSTOPBITS},
        {57600, 8, NOPARITY, TWOSTOPBITS},    {115200, 8, MARKPARITY, ONESTOPBIT},
        {115200, 7, SPACEPARITY, ONESTOPBIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Baud << " " << int(c.ByteSize) << " parity "
                                        << int(c.Parity) << " stop " << int(c.StopBits));
        DCB line{};
        line.DCBlength = sizeof(line);
        ASSERT_TRUE(GetCommState(port, &line));
        line.BaudRate = c.Baud;
        line.ByteSize = c.ByteSize;
        line.Parity = c.Parity;
        line.StopBits = c.StopBits;
        line.fParity = c.Parity != NOPARITY;
        line.fBinary = TRUE;
        EXPECT_TRUE(SetCommState(port, &line)) << ErrorText(GetLastError());

        DCB back{};
        back.DCBlength = sizeof(back);
        ASSERT_TRUE(GetCommState(port, &back));
        EXPECT_EQ(back.BaudRate, c.Baud);
        EXPECT_EQ(back.StopBits, c.StopBits);
    }
}

TEST_F(ComPortTest, ReadsEndAtTheirTimeLimits) {
    // Nothing arrives: each read ends empty once its limit (interval, multiplier per
    // byte asked, constant) has passed, and not before.
    struct TCase {
        const char* Name;
        DWORD Interval;
        DWORD Multiplier;
        DWORD Constant;
        size_t Count;
        int LimitMs;
    };
    const TCase cases[] = {
        {"constant only", 0, 0, 300, 10, 300},
        {"multiplier per byte plus constant", 0, 10, 100, 10, 200},
        {"wait for the first byte up to the constant", MAXDWORD, MAXDWORD, 250, 10, 250},
        {"return at once with what is there", MAXDWORD, 0, 0, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(SetLimits(port, c.Interval, c.Multiplier, c.Constant));
        milliseconds elapsed{};
        EXPECT_EQ(TimedRead(c.Count, elapsed), "");
        // Wine's waits may end up to a clock tick early.
        EXPECT_GE(elapsed.count(), c.LimitMs - 20);
        EXPECT_LT(elapsed.count(), c.LimitMs + 1000);
    }
}

TEST_F(ComPortTest, APauseLongerThanTheIntervalEndsARead) {
    // Three bytes of a longer answer, then silence: the interval limit ends the read
    // with them long before its total limit.
    ASSERT_TRUE(SetLimits(port, 50, 0, 4000));
    ASSERT_TRUE(ComWrite(peer, "abc"));
    milliseconds elapsed{};
    EXPECT_EQ(TimedRead(10, elapsed, 8000), "abc");
    EXPECT_LT(elapsed.count(), 2000);
}

TEST_F(ComPortTest, PurgeDropsWaitingInputOnly) {
    ASSERT_TRUE(ComWrite(peer, "stale answer"));
    ASSERT_TRUE(WaitUntil([&] { return InputQueued(port) == 12; }, 2000))
        << "queued: " << InputQueued(port);

    EXPECT_TRUE(PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT))
        << ErrorText(GetLastError());
    EXPECT_EQ(InputQueued(port), 0u);
    ASSERT_TRUE(SetLimits(port, 0, 0, 200));
    milliseconds elapsed{};
    EXPECT_EQ(TimedRead(12, elapsed), "");

    // What comes after the purge arrives whole.
    ASSERT_TRUE(ComWrite(peer, "fresh"));
    ASSERT_TRUE(SetLimits(port, 0, 0, 2000));
    EXPECT_EQ(TimedRead(5, elapsed), "fresh");
}

TEST_F(ComPortTest, OverlappedReadCompletesOrIsCancelled) {
    CloseHandle(port);
    port = OpenPort(pair.PortA(), FILE_FLAG_OVERLAPPED);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << ErrorText(GetLastError());
    ASSERT_TRUE(SetLimits(port, 0, 0, 0)); // no limit: the overlapped wait sets it
    OVERLAPPED io{};
    io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(io.hEvent, nullptr);
    char buffer[16];
    DWORD got = 0;

    // Pending until bytes arrive, then complete with them.
    EXPECT_FALSE(ReadFile(port, buffer, 5, nullptr, &io));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(io.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(ComWrite(peer, "12345"));
    EXPECT_EQ(WaitForSingleObject(io.hEvent, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetOverlappedResult(port, &io, &got, FALSE)) << ErrorText(GetLastError());
    EXPECT_EQ(std::string(buffer, got), "12345");

    // A read that waits is cancelled, as closing the port from another thread needs.
    ResetEvent(io.hEvent);
    EXPECT_FALSE(ReadFile(port, buffer, 5, nullptr, &io));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIoEx(port, &io)) << ErrorText(GetLastError());
    EXPECT_EQ(WaitForSingleObject(io.hEvent, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(GetOverlappedResult(port, &io, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(io.hEvent);
}

TEST_F(ComPortTest, ASecondOpenOfAnOpenPort) {
    // Windows refuses a second open of a serial port (access denied). Wine opens it
    // again, so a Windows build under Wine must not count on the refusal; the port
    // has to keep its own record of the ports it holds.
    const HANDLE second = OpenPort(pair.PortA());
    const DWORD error = GetLastError();
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
        EXPECT_TRUE(RunsUnderWine()) << "Windows opened a serial port twice";
    } else {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << ErrorText(error);
    }
}

TEST(ComPortNames, APortThatNamesNoDeviceIsNotFound) {
    if (!RunsUnderWine())
        GTEST_SKIP() << "the free COM numbers are known under Wine only";
    TComNumber unmapped;
    ASSERT_EQ(unmapped.Reserve(), "");
    for (const std::string& name : {unmapped.Path(), unmapped.Name()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND))
            << ErrorText(GetLastError());
    }
}
