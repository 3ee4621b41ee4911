// The serial port against a real peer: a serial line pair (serialpair.h: a socat
// pseudo-terminal pair, under Wine mapped to COM ports), with the test (or a peer
// thread) on the far end. The line settings as the device got them, the device name
// rules and an unplugged adapter are looked at with the platform's own means.
#include "exception.h"
#include "mainthread.h"
#include "portevents.h"
#include "serialpair.h"
#include "serialport.h"
#include "textutils.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#ifdef _WIN32
#include "comportpair.h"
#include "winehost.h"

#include <windows.h>
#else
#include "posix/serialline_posix.h"
#include "ptypair.h"
#include "tempdir.h"

#include <fcntl.h>
#include <filesystem>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

using TClock = std::chrono::steady_clock;

// A wait of the test itself, longer on a loaded machine (WEBHMI_TEST_TIME_SCALE).
int Scaled(int Ms) {
    return Ms * int(TestTimeScale());
}

int64_t MsSince(TClock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

// A serial port that counts buffer clearings and lets a test clear on demand.
class TProbeSerialPort : public TSerialPortDriver {
public:
    TProbeSerialPort() : TSerialPortDriver(nullptr) {}
    void Clear() { InternalClearAllBuffers(); }
    std::atomic<int> Clears{0};

protected:
    void ClearAllBuffers() override {
        ++Clears;
        TSerialPortDriver::ClearAllBuffers();
    }
};

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pair.Start(), "");
        peer = pair.OpenB();
        ASSERT_TRUE(peer.Valid());
        port = std::make_unique<TProbeSerialPort>();
        port->SetComPort(pair.PortA());
        events.Attach(port.get());
    }
    void TearDown() override {
        port.reset();
        peer.Close();
    }

    // Runs a peer on end B that reads a request of RequestSize bytes and answers.
    std::thread Answer(size_t RequestSize, const TBytes& Reply) {
        return std::thread([this, RequestSize, Reply] {
            request = peer.ReadSome(RequestSize, Scaled(3000));
            peer.WriteAll(Reply);
        });
    }

    // Lets the pair carry bytes the peer wrote to our end.
    static void LetTheLineCarry() {
        std::this_thread::sleep_for(std::chrono::milliseconds(Scaled(200)));
    }

    TSerialPair pair;
    TSerialPeer peer;
    std::unique_ptr<TProbeSerialPort> port;
    TPortEventRecorder events;
    TBytes request;
};

const TBytes Request = {0x01, 0x03, 0x00, 0x10, 0x00, 0x01, 0x85, 0xCF};

} // namespace

TEST_F(SerialPortTest, FullRequestAnswerExchange) {
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    std::thread peerThread = Answer(Request.size(), {0x01, 0x03, 0x02, 0x00, 0x2A});
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet), 0u);
    peerThread.join();
    EXPECT_EQ(request, Request);
    EXPECT_EQ(packet.WriteIOResult, iorOK);
    EXPECT_EQ(packet.Written, 8u);
    EXPECT_EQ(packet.ReadIOResult, iorOK);
    EXPECT_EQ(packet.Received, 5u);
    EXPECT_EQ(packet.ReadRetries, 1u);
    EXPECT_EQ(packet.BufferToRead, (TBytes{0x01, 0x03, 0x02, 0x00, 0x2A}));
    EXPECT_EQ(port->GetTXBytes(), 8);
    EXPECT_EQ(port->GetRXBytes(), 5);
    EXPECT_EQ(events.Names(), (std::vector<std::string>{"Opened"}));
}

// Bytes that wait on the line when a request goes out (an answer that came after its
// exchange gave up) are not the request's answer: they are dropped first.
TEST_F(SerialPortTest, BytesWaitingBeforeARequestAreNotItsAnswer) {
    port->SetActive(true);
    ASSERT_TRUE(peer.WriteAll({0x01, 0x03, 0x02, 0x00, 0x63}));
    LetTheLineCarry(); // before the request
    std::thread peerThread = Answer(Request.size(), {0x01, 0x03, 0x02, 0x00, 0x2A});
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet), 0u);
    peerThread.join();
    EXPECT_EQ(packet.ReadIOResult, iorOK);
    EXPECT_EQ(packet.BufferToRead, (TBytes{0x01, 0x03, 0x02, 0x00, 0x2A}));
}

TEST_F(SerialPortTest, PartialAnswerTimesOutAfterAllAttemptsClearsAndReportsOnTheMainThread) {
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear);
        port->SetActive(false);
        port->SetClearBuffersOnCommErrors(clear);
        port->SetActive(true);
        const int clearsAfterOpen = port->Clears.load();
        const size_t eventsBefore = events.Count();
        std::thread peerThread = Answer(Request.size(), {0x01, 0x03, 0x02});
        TIOPacket packet;
        std::thread scan([&] { port->IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet); });
        scan.join();
        peerThread.join();
        EXPECT_EQ(packet.ReadIOResult, iorTimeOut);
        EXPECT_EQ(packet.Received, 3u);
        EXPECT_EQ(packet.ReadRetries, 3u);
        EXPECT_EQ(packet.BufferToRead, (TBytes{0x01, 0x03, 0x02, 0, 0}));
        EXPECT_EQ(port->Clears.load() - clearsAfterOpen, clear ? 1 : 0);
        ASSERT_TRUE(events.WaitFor(eventsBefore + 1));
        const TRecordedEvent last = events.Events().back();
        EXPECT_EQ(last.Name, "ReadError");
        EXPECT_EQ(last.Error, iorTimeOut);
        EXPECT_TRUE(last.OnMainThread);
    }
}

TEST_F(SerialPortTest, AWriteTheLineCannotTakeInTimeEndsInTimeOut) {
    // The peer reads nothing, so the line stops taking bytes long before a megabyte.
    port->SetActive(true);
    const TBytes big(1 << 20, 0x55);
    const int clearsAfterOpen = port->Clears.load();
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWrite, uint32_t(big.size()), big, 0, 1, 0, &packet), 0u);
    EXPECT_EQ(packet.WriteIOResult, iorTimeOut);
    EXPECT_GT(packet.Written, 0u);
    EXPECT_LT(packet.Written, big.size());
    EXPECT_EQ(port->GetTXBytes(), int64_t(packet.Written));
    EXPECT_EQ(port->Clears.load() - clearsAfterOpen, 1);
    ASSERT_EQ(events.Names(), (std::vector<std::string>{"Opened", "WriteError"}));
    EXPECT_EQ(events.Events().back().Error, iorTimeOut);
}

TEST_F(SerialPortTest, ClearingDiscardsInputThatWaits) {
    port->SetReadRetries(1);
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear);
        port->SetActive(true);
        ASSERT_TRUE(peer.WriteAll({1, 2, 3}));
        LetTheLineCarry(); // before clearing
        if (clear)
            port->Clear();
        TIOPacket packet;
        port->IOCommandSync(iocRead, 0, {}, 3, 1, 0, &packet);
        EXPECT_EQ(packet.Received, clear ? 0u : 3u);
        port->SetActive(false);
    }
}

TEST_F(SerialPortTest, WriteReadDelayPausesBetweenRequestAndAnswer) {
    const int pause = Scaled(300);
    for (int delay : {pause, 0, -5}) {
        SCOPED_TRACE(delay);
        port->SetActive(false);
        port->SetRWTimeout(delay);
        port->SetActive(true);
        std::thread peerThread = Answer(Request.size(), {0x01, 0x02});
        const auto start = TClock::now();
        TIOPacket packet;
        port->IOCommandSync(iocWriteRead, 8, Request, 2, 1, 0, &packet);
        const int64_t elapsed = MsSince(start);
        peerThread.join();
        EXPECT_EQ(packet.ReadIOResult, iorOK);
        if (delay > 0)
            EXPECT_GE(elapsed, delay);
        else
            EXPECT_LT(elapsed, pause); // no pause of that length happened
    }
}

// Before every request the line has been quiet for 3.5 characters of its frame (here
// 8E1, 11 bits), 1.75 ms above 19200 baud, counted from the last byte of the answer
// before. The device answers a few milliseconds after each request has been on the
// wire (a pseudo-terminal carries it at once), while the port waits for the answer (no
// answer pause), so the gap the device sees from its answer to the next request is the
// quiet time and what the port's threads add.
TEST_F(SerialPortTest, EveryRequestFollowsAQuietLineOfThreeAndAHalfCharacters) {
#ifdef _WIN32
    // The quiet time is the same code on both systems; under Wine the pseudo-terminal
    // behind the COM port refuses the second rate of the table (tcsetattr: invalid
    // argument), so the table runs on Linux only.
    GTEST_SKIP() << "Wine refuses a pseudo-terminal's change of rate between the cases";
#endif
    const struct {
        TSerialBaudRate Baud;
        int Rate;
        double QuietMs;
    } cases[] = {
        {br1200, 1200, 3.5 * 11 * 1000 / 1200},    // 32.08 ms
        {br9600, 9600, 3.5 * 11 * 1000 / 9600},    // 4.01 ms
        {br19200, 19200, 3.5 * 11 * 1000 / 19200}, // 2.01 ms
        {br115200, 115200, 1.75},
    };
    const TBytes answer = {0x01, 0x03, 0x02, 0x00, 0x2A}; // no CRC: the port does not look
    for (const auto& c : cases) {
        SCOPED_TRACE(port->MakeDCBString());
        port->SetActive(false);
        port->SetBaudRate(c.Baud);
        port->SetParity(spEven);
        port->SetRWTimeout(0);
        port->SetActive(true);
        ASSERT_TRUE(port->GetActive());
        const double quietMs = std::chrono::duration<double, std::milli>(port->QuietTime()).count();
        EXPECT_NEAR(quietMs, c.QuietMs, 0.01);
        TClock::time_point answered, asked;
        std::thread device([&] {
            EXPECT_EQ(peer.ReadSome(Request.size(), Scaled(3000)).size(), Request.size());
            std::this_thread::sleep_for(std::chrono::microseconds(8 * 11 * 1000000 / c.Rate) +
                                        std::chrono::milliseconds(5));
            peer.WriteAll(answer);
            answered = TClock::now();
            EXPECT_EQ(peer.ReadSome(1, Scaled(3000)).size(), 1u);
            asked = TClock::now();
            peer.ReadSome(Request.size() - 1, Scaled(3000));
            peer.WriteAll(answer);
        });
        for (int i = 0; i < 2; ++i) {
            TIOPacket packet;
            port->IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet);
            EXPECT_EQ(packet.ReadIOResult, iorOK) << i;
        }
        device.join();
        const double gapMs = std::chrono::duration<double, std::milli>(asked - answered).count();
        EXPECT_GE(gapMs, c.QuietMs);
        EXPECT_LT(gapMs, 2 * c.QuietMs + Scaled(15)); // the threads' wake-ups, no more
    }
}

// After a broadcast (a write that awaits no answer) the line stays quiet for the
// turnaround delay before the next request, so every device has acted on it.
TEST_F(SerialPortTest, ARequestAfterABroadcastWaitsTheTurnaroundDelay) {
    port->SetBaudRate(br115200);
    EXPECT_EQ(port->GetTurnaround(), 100);
    port->SetTurnaround(60);
    port->SetActive(true);
    const TBytes broadcast = {0x00, 0x06, 0x00, 0x04, 0x01, 0x41, 0xC9, 0x8A};
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWrite, 8, broadcast, 0, 1, 0, &packet), 0u);
    port->BroadcastSent();
    const auto sent = TClock::now();
    ASSERT_NE(port->IOCommandSync(iocWrite, 8, Request, 0, 1, 0, &packet), 0u);
    EXPECT_GE(MsSince(sent), 59);
    EXPECT_EQ(peer.ReadSome(16, Scaled(1000)), ConcatenateBytes(broadcast, Request));
}

// Closing the port ends a transfer in progress at once instead of after its limits:
// a read waiting for an answer that does not come (3 attempts of more than a second
// each), and a write the line cannot take (the peer reads nothing; 5 s).
TEST_F(SerialPortTest, ClosingEndsATransferInProgressAtOnce) {
    const struct {
        const char* Name;
        TIOCommand Command;
        TBytes Bytes;
        uint32_t ToRead;
        TIOResult Write;
        TIOResult Read;
    } cases[] = {
        {"waiting for the answer", iocWriteRead, Request, 5, iorOK, iorNotReady},
        {"writing what the line cannot take", iocWrite, TBytes(1 << 20, 0x55), 0, iorNotReady,
         iorNone},
    };
    port->SetTimeout(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t eventsBefore = events.Count();
        port->SetActive(true);
        TIOPacket packet;
        std::thread scan([&] {
            port->IOCommandSync(c.Command, uint32_t(c.Bytes.size()), c.Bytes, c.ToRead, 1, 0,
                                &packet);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the transfer waits
        const auto closing = TClock::now();
        port->SetActive(false);
        scan.join();
        EXPECT_LT(MsSince(closing), Scaled(1000));
        EXPECT_EQ(packet.WriteIOResult, c.Write);
        EXPECT_EQ(packet.ReadIOResult, c.Read);
        EXPECT_FALSE(port->GetActive());
        MainThreadQueue().ProcessMessages();
        const std::vector<std::string> names = events.Names();
        EXPECT_EQ(std::vector<std::string>(names.begin() + long(eventsBefore), names.end()),
                  (std::vector<std::string>{"Opened", "Closed"}));
    }
}

// At a slow line speed a request takes its time on the wire: the write half ends once
// the bytes have left (a pseudo-terminal takes them at once; the line would not), so
// the answer's time limit starts after the request, not while it is being sent.
TEST_F(SerialPortTest, AWriteEndsOnceItsBytesAreOnTheWire) {
    port->SetBaudRate(br1200);
    port->SetParity(spEven); // 11 bits a character: 9.17 ms
    port->SetActive(true);
    const TBytes bytes(41, 0x11); // 376 ms on the wire
    const auto start = TClock::now();
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWrite, uint32_t(bytes.size()), bytes, 0, 1, 0, &packet), 0u);
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(packet.WriteIOResult, iorOK);
    EXPECT_EQ(packet.Written, bytes.size());
    EXPECT_GE(elapsed, 41 * 11 * 1000 / 1200);
    EXPECT_EQ(peer.ReadSome(bytes.size(), Scaled(1000)), bytes);
}

TEST_F(SerialPortTest, SecondOpenOfTheSameDeviceIsRefused) {
#ifdef _WIN32
    if (RunsUnderWine())
        GTEST_SKIP() << "Wine lets a COM port be opened twice (Windows refuses the second)";
#endif
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    TSerialPortDriver second(nullptr);
    TPortEventRecorder secondEvents;
    secondEvents.Attach(&second);
    second.SetComPort(pair.PortA());
    second.SetActive(true);
    EXPECT_FALSE(second.GetActive());
    EXPECT_EQ(second.GetLastOSErrorNumber(), EBUSY);
    EXPECT_EQ(second.GetLastOSErrorMessage(), SysErrorMessage(EBUSY));
    EXPECT_EQ(secondEvents.Names(), (std::vector<std::string>{"OpenError"}));

    // The first port still works, and the device is free again once it closes.
    std::thread peerThread = Answer(Request.size(), {0x07});
    TIOPacket packet;
    port->IOCommandSync(iocWriteRead, 8, Request, 1, 1, 0, &packet);
    peerThread.join();
    EXPECT_EQ(packet.ReadIOResult, iorOK);
    port->SetActive(false);
    second.SetActive(true);
    EXPECT_TRUE(second.GetActive());
}

TEST_F(SerialPortTest, OpeningWithoutAUsableDeviceGivesTheOpenErrorEvent) {
    struct TCase {
        std::string Name;
        int Errno;
    };
#ifdef _WIN32
    // A port number held by this test and mapped to nothing.
    TComNumber unmapped;
    ASSERT_EQ(unmapped.Reserve(), "");
    const std::string missing = unmapped.Name();
#else
    const std::string missing = "/dev/webhmi-missing-device";
#endif
    const TCase cases[] = {{missing, ENOENT}, {SSerialNoPortName, ENODEV}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = events.Count();
        port->SetComPort(c.Name);
        port->SetActive(true);
        EXPECT_FALSE(port->GetActive());
        EXPECT_EQ(port->GetLastOSErrorNumber(), c.Errno);
        EXPECT_EQ(port->GetLastOSErrorMessage(), SysErrorMessage(c.Errno));
        ASSERT_EQ(events.Count(), before + 1);
        EXPECT_EQ(events.Events().back().Name, "OpenError");
        EXPECT_EQ(events.Events().back().Sender, port.get());
    }
    EXPECT_EQ(port->GetCOMPort(), ""); // "(none)" clears the name
    EXPECT_FALSE(port->ComSettingsOK());
}

TEST_F(SerialPortTest, EverySetterIsRefusedWhileOpen) {
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    const std::pair<const char*, std::function<void()>> setters[] = {
        {"COMPort", [&] { port->SetComPort("/dev/ttyUSB7"); }},
        {"Timeout", [&] { port->SetTimeout(5); }},
        {"WriteReadDelay", [&] { port->SetRWTimeout(5); }},
        {"Turnaround", [&] { port->SetTurnaround(5); }},
        {"BaudRate", [&] { port->SetBaudRate(br9600); }},
        {"DataBits", [&] { port->SetDataBits(db7); }},
        {"Parity", [&] { port->SetParity(spEven); }},
        {"StopBits", [&] { port->SetStopBits(sb2); }},
    };
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        try {
            set();
            ADD_FAILURE() << "accepted while open";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), SCommPortActiveChange);
        }
    }
    EXPECT_EQ(port->GetCOMPort(), pair.PortA());
    EXPECT_EQ(port->GetTimeout(), 100);
    EXPECT_EQ(port->GetWriteReadDelay(), 20);
    EXPECT_EQ(port->MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
    port->SetBackupPortSettings(true); // plain fields stay free
    port->SetAcceptAnyPortName(true);
    EXPECT_TRUE(port->GetBackupPortSettings());
}

// The mode string of every setting and, on Linux, the terminal settings it gives (the
// Windows line's settings are looked at on the device by the test after this one).
TEST_F(SerialPortTest, ModeStringTableAndTheLineSettingsItGives) {
    TSerialPortDriver p(nullptr);
    EXPECT_EQ(p.MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
    // The fast rates of USB adapters too.
    const TSerialBaudRate bauds[] = {br110,    br300,    br600,    br1200,  br2400,
                                     br4800,   br9600,   br19200,  br38400, br57600,
                                     br115200, br230400, br460800, br921600};
    const int values[] = {110,   300,   600,   1200,   2400,   4800,   9600,
                          19200, 38400, 57600, 115200, 230400, 460800, 921600};
#ifndef _WIN32
    const speed_t speeds[] = {B110,   B300,   B600,   B1200,   B2400,   B4800,   B9600,
                              B19200, B38400, B57600, B115200, B230400, B460800, B921600};
#endif
    for (size_t i = 0; i < std::size(bauds); ++i) {
        p.SetBaudRate(bauds[i]);
        EXPECT_EQ(p.MakeDCBString(),
                  "baud=" + std::to_string(values[i]) + " parity=N stop=1 data=8");
#ifndef _WIN32
        DCB dcb{};
        ASSERT_TRUE(BuildCommDCB(p.MakeDCBString(), dcb));
        EXPECT_EQ(cfgetospeed(&dcb), speeds[i]);
#endif
    }
    p.SetBaudRate(br19200);
    struct TLine {
        TSerialParity Parity;
        TSerialStopBits Stop;
        TSerialDataBits Data;
        const char* Mode;
#ifndef _WIN32
        tcflag_t Flags;
#endif
    };
    const TLine lines[] = {
#ifndef _WIN32
        {spNone, sb1, db8, "baud=19200 parity=N stop=1 data=8", CS8},
        {spOdd, sb2, db7, "baud=19200 parity=O stop=2 data=7", CS7 | PARENB | PARODD | CSTOPB},
        {spEven, sb1, db6, "baud=19200 parity=E stop=1 data=6", CS6 | PARENB},
        {spNone, sb2, db5, "baud=19200 parity=N stop=2 data=5", CS5 | CSTOPB},
#else
        {spNone, sb1, db8, "baud=19200 parity=N stop=1 data=8"},
        {spOdd, sb2, db7, "baud=19200 parity=O stop=2 data=7"},
        {spEven, sb1, db6, "baud=19200 parity=E stop=1 data=6"},
        {spNone, sb2, db5, "baud=19200 parity=N stop=2 data=5"},
#endif
    };
    for (const TLine& l : lines) {
        SCOPED_TRACE(l.Mode);
        p.SetParity(l.Parity);
        p.SetStopBits(l.Stop);
        p.SetDataBits(l.Data);
        EXPECT_EQ(p.MakeDCBString(), l.Mode);
#ifndef _WIN32
        DCB dcb{};
        ASSERT_TRUE(BuildCommDCB(p.MakeDCBString(), dcb));
        EXPECT_EQ(dcb.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), l.Flags);
        EXPECT_EQ(dcb.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(dcb.c_lflag & (ICANON | ECHO | ISIG), 0u);
#endif
    }
    // A rate the serial driver does not offer is refused and the rate stays; values
    // outside the other enumerations give the default fragments.
    EXPECT_THROW(p.SetBaudRate(static_cast<TSerialBaudRate>(99)), Exception);
    EXPECT_FALSE(SerialBaudRateOffered(99));
    p.SetParity(static_cast<TSerialParity>(-1));
    p.SetStopBits(static_cast<TSerialStopBits>(7));
    p.SetDataBits(static_cast<TSerialDataBits>(4));
    EXPECT_EQ(p.MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
#ifndef _WIN32
    for (const char* bad : {"baud=12345", "parity=X", "stop=3", "data=9", "speed=1", "baud"}) {
        DCB dcb{};
        EXPECT_FALSE(BuildCommDCB(bad, dcb)) << bad;
    }
#endif
}

namespace {

// The speed and stop bits a serial device holds now (a pseudo-terminal keeps these; it
// forces 8 bits without parity), read with the platform's own means.
struct TDeviceLine {
    int Baud = 0;
    int StopBits = 0;
};

TDeviceLine DeviceLine(const std::string& Name) {
    TDeviceLine line;
#ifdef _WIN32
    const HANDLE device = CreateFileW(Widen(Name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << ErrorText(GetLastError());
    EXPECT_TRUE(GetCommState(device, &dcb)) << ErrorText(GetLastError());
    CloseHandle(device);
    line.Baud = int(dcb.BaudRate);
    line.StopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
#else
    const int fd = ::open(Name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    ::close(fd);
    line.Baud = cfgetospeed(&tio) == B9600 ? 9600 : cfgetospeed(&tio) == B115200 ? 115200 : -1;
    line.StopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
#endif
    return line;
}

} // namespace

TEST_F(SerialPortTest, OpeningAppliesTheLineSettingsAndBackupRestoresThem) {
    port->SetBaudRate(br9600);
    port->SetStopBits(sb2);
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    port->SetActive(false);
    const TDeviceLine applied = DeviceLine(pair.PortA());
    EXPECT_EQ(applied.Baud, 9600);
    EXPECT_EQ(applied.StopBits, 2);

    port->SetBackupPortSettings(true);
    port->SetBaudRate(br115200);
    port->SetStopBits(sb1);
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    port->SetActive(false);
    const TDeviceLine restored = DeviceLine(pair.PortA());
    EXPECT_EQ(restored.Baud, 9600);
    EXPECT_EQ(restored.StopBits, 2);
}

#ifndef _WIN32 // Linux's device names, and an adapter that comes back under its stable name

TEST_F(SerialPortTest, DeviceNameRules) {
    TSerialPortDriver p(nullptr);
    const std::pair<std::string, bool> names[] = {
        {"/dev/ttyUSB0", true},
        {"/dev/ttyS1", true},
        {"/dev/pts/3", true},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", true},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", true},
        {"", false},
        {"(none)", false},
        {"COM1", false},
        {"ttyUSB0", false},
        {"/dev/", false},
        {"/dev/ttyUSB0/", false},
        {"/dev//ttyUSB0", false},
        {"/dev/../etc/passwd", false},
        {"/dev/./ttyUSB0", false},
        {"/dev/tty USB0", false},
        {"/dev/tty\tUSB0", false},
        {"/tmp/ttyUSB0", false},
    };
    for (const auto& [name, ok] : names)
        EXPECT_EQ(p.ComExist(name), ok) << name;

    p.SetComPort("/dev/ttyUSB0");
    try {
        p.SetComPort("COM1");
        ADD_FAILURE() << "COM1 accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "COM1: Serial port does not exists!");
    }
    EXPECT_EQ(p.GetCOMPort(), "/dev/ttyUSB0");
    p.SetComPort("");
    EXPECT_EQ(p.GetCOMPort(), "");

    // Any name passes with AcceptAnyPortName; opening then depends on the device only
    // (here a link to end A outside /dev).
    TTempDir dir;
    const std::string link = dir.File("ptyA");
    std::filesystem::create_symlink(pair.PortA(), link);
    EXPECT_THROW(port->SetComPort(link), Exception);
    port->SetAcceptAnyPortName(true);
    port->SetComPort(link);
    EXPECT_EQ(port->GetCOMPort(), link);
    EXPECT_TRUE(port->ComSettingsOK());
    port->SetActive(true);
    EXPECT_TRUE(port->GetActive());
}

// Unplugging the adapter while the port is open is a loss, noticed in a transfer or,
// with none running, by the port itself within about a second: the disconnected event,
// transfers refused at once (not tried and timed out), the device still the chosen one
// (Active). Once the adapter is back under its stable name, on other pseudo-terminals,
// the port opens it again by itself.
TEST(SerialPortReplug, ALostAdapterIsReportedAndOpenedAgainWhenItComesBack) {
    TUnpluggableAdapter adapter;
    ASSERT_EQ(adapter.Plug(), "");
    TSerialPortDriver port(nullptr);
    port.SetAcceptAnyPortName(true); // the stable name lives in the test's folder
    port.SetComPort(adapter.StableName());
    TPortEventRecorder events;
    events.Attach(&port);
    port.SetActive(true);
    ASSERT_TRUE(port.ReallyActive());
    auto namesSince = [&](size_t First) {
        const std::vector<std::string> all = events.Names();
        return std::vector<std::string>(all.begin() + long(std::min(First, all.size())), all.end());
    };

    for (const bool inTransfer : {false, true}) {
        SCOPED_TRACE(inTransfer ? "noticed in a transfer" : "noticed while idle");
        const size_t before = events.Count();
        const uint64_t pluggedLink = port.GetLinkNumber();
        adapter.Unplug();
        std::vector<std::string> expected{"Disconnected"};
        if (inTransfer) {
            TIOPacket packet;
            const auto start = TClock::now();
            ASSERT_NE(port.IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet), 0u);
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start)
                          .count(),
                      1000);
            EXPECT_EQ(packet.WriteIOResult, iorPortError);
            EXPECT_EQ(packet.ReadIOResult, iorNotReady);
            expected = {"Disconnected", "WriteError", "ReadError"};
        }
        ASSERT_TRUE(events.WaitFor(before + expected.size()));
        EXPECT_EQ(namesSince(before), expected);
        EXPECT_TRUE(port.GetActive());
        EXPECT_FALSE(port.ReallyActive());
        EXPECT_TRUE(port.GetDeviceLost());
        // What was read before the loss is told from what comes after it.
        const uint64_t lostLink = port.GetLinkNumber();
        EXPECT_NE(lostLink, pluggedLink);
        TIOPacket untouched;
        EXPECT_EQ(port.IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &untouched), 0u);

        ASSERT_EQ(adapter.Plug(), "");
        ASSERT_TRUE(MainThreadQueue().ProcessUntil(
            [&] { return namesSince(before).back() == "Opened"; }, 3000));
        EXPECT_TRUE(port.ReallyActive());
        EXPECT_FALSE(port.GetDeviceLost());
        EXPECT_NE(port.GetLinkNumber(), lostLink);
        EXPECT_NE(port.GetLinkNumber(), pluggedLink);
        const int peer = adapter.Pair().OpenB();
        ASSERT_GE(peer, 0);
        std::thread answer([&] {
            if (PtyReadSome(peer, Request.size(), 3000) == Request)
                PtyWriteAll(peer, {0x01, 0x03, 0x02, 0x00, 0x2A});
        });
        TIOPacket packet;
        port.IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet);
        answer.join();
        ::close(peer);
        EXPECT_EQ(packet.ReadIOResult, iorOK);
        EXPECT_EQ(packet.BufferToRead, (TBytes{0x01, 0x03, 0x02, 0x00, 0x2A}));
    }

    // Closed while the adapter is away: it is not opened when it comes back.
    const size_t before = events.Count();
    adapter.Unplug();
    ASSERT_TRUE(events.WaitFor(before + 1));
    port.SetActive(false);
    ASSERT_EQ(adapter.Plug(), "");
    MainThreadQueue().ProcessUntil([] { return false; }, 1500);
    EXPECT_EQ(namesSince(before), (std::vector<std::string>{"Disconnected", "Closed"}));
    EXPECT_FALSE(port.GetActive());
    EXPECT_FALSE(port.GetDeviceLost());
}

#endif
