// The serial port against a real peer: a pseudo-terminal pair made by socat, with the
// test (or a peer thread) on the far end.
#include "hsexception.h"
#include "hsstrings.h"
#include "hsutils.h"
#include "mainthread.h"
#include "portevents.h"
#include "posix/serialline_posix.h"
#include "ptypair.h"
#include "serialport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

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
        ASSERT_GE(peer, 0);
        port = std::make_unique<TProbeSerialPort>();
        port->SetComPort(pair.DeviceA());
        events.Attach(port.get());
    }
    void TearDown() override {
        port.reset();
        if (peer >= 0)
            ::close(peer);
    }

    // Runs a peer on end B that reads a request of RequestSize bytes and answers.
    std::thread Answer(size_t RequestSize, const BYTES& Reply) {
        return std::thread([this, RequestSize, Reply] {
            request = PtyReadSome(peer, RequestSize, 3000);
            PtyWriteAll(peer, Reply);
        });
    }

    TPtyPair pair;
    int peer = -1;
    std::unique_ptr<TProbeSerialPort> port;
    TPortEventRecorder events;
    BYTES request;
};

const BYTES Request = {0x01, 0x03, 0x00, 0x10, 0x00, 0x01, 0x85, 0xCF};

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
    EXPECT_EQ(packet.BufferToRead, (BYTES{0x01, 0x03, 0x02, 0x00, 0x2A}));
    EXPECT_EQ(port->GetTXBytes(), 8);
    EXPECT_EQ(port->GetRXBytes(), 5);
    EXPECT_EQ(events.Names(), (std::vector<std::string>{"Opened"}));
}

// Bytes that wait on the line when a request goes out (an answer that came after its
// exchange gave up) are not the request's answer: they are dropped first.
TEST_F(SerialPortTest, BytesWaitingBeforeARequestAreNotItsAnswer) {
    port->SetActive(true);
    ASSERT_TRUE(PtyWriteAll(peer, {0x01, 0x03, 0x02, 0x00, 0x63}));
    // Give socat time to carry the bytes to our end before the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread peerThread = Answer(Request.size(), {0x01, 0x03, 0x02, 0x00, 0x2A});
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet), 0u);
    peerThread.join();
    EXPECT_EQ(packet.ReadIOResult, iorOK);
    EXPECT_EQ(packet.BufferToRead, (BYTES{0x01, 0x03, 0x02, 0x00, 0x2A}));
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
        EXPECT_EQ(packet.BufferToRead, (BYTES{0x01, 0x03, 0x02, 0, 0}));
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
    const BYTES big(1 << 20, 0x55);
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
        ASSERT_TRUE(PtyWriteAll(peer, {1, 2, 3}));
        // Give socat time to carry the bytes to our end before clearing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (clear)
            port->Clear();
        TIOPacket packet;
        port->IOCommandSync(iocRead, 0, {}, 3, 1, 0, &packet);
        EXPECT_EQ(packet.Received, clear ? 0u : 3u);
        port->SetActive(false);
    }
}

TEST_F(SerialPortTest, WriteReadDelayPausesBetweenRequestAndAnswer) {
    constexpr int pause = 300;
    for (int delay : {pause, 0, -5}) {
        SCOPED_TRACE(delay);
        port->SetActive(false);
        port->SetRWTimeout(delay);
        port->SetActive(true);
        std::thread peerThread = Answer(Request.size(), {0x01, 0x02});
        const auto start = TClock::now();
        TIOPacket packet;
        port->IOCommandSync(iocWriteRead, 8, Request, 2, 1, 0, &packet);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
        peerThread.join();
        EXPECT_EQ(packet.ReadIOResult, iorOK);
        if (delay > 0)
            EXPECT_GE(elapsed, delay);
        else
            EXPECT_LT(elapsed, pause); // no pause of that length happened
    }
}

// Closing the port ends a transfer in progress at once instead of after its limits
// (here 3 attempts of more than a second each).
TEST_F(SerialPortTest, ClosingEndsATransferInProgressAtOnce) {
    port->SetTimeout(5000);
    port->SetActive(true);
    TIOPacket packet;
    std::thread scan([&] { port->IOCommandSync(iocWriteRead, 8, Request, 5, 1, 0, &packet); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // no answer comes
    const auto closing = TClock::now();
    port->SetActive(false);
    scan.join();
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - closing).count(),
        1000);
    EXPECT_EQ(packet.WriteIOResult, iorOK);
    EXPECT_EQ(packet.ReadIOResult, iorNotReady);
    EXPECT_FALSE(port->GetActive());
    MainThreadQueue().ProcessMessages();
    EXPECT_EQ(events.Names(), (std::vector<std::string>{"Opened", "Closed"}));
}

// At a slow line speed a request takes its time on the wire: the write half ends once
// the bytes have left (a pseudo-terminal takes them at once; the line would not), so
// the answer's time limit starts after the request, not while it is being sent.
TEST_F(SerialPortTest, AWriteEndsOnceItsBytesAreOnTheWire) {
    port->SetBaundRate(br1200);
    port->SetParity(spEven); // 11 bits a character: 9.17 ms
    port->SetActive(true);
    const BYTES request(41, 0x11); // 376 ms on the wire
    const auto start = TClock::now();
    TIOPacket packet;
    ASSERT_NE(port->IOCommandSync(iocWrite, uint32_t(request.size()), request, 0, 1, 0, &packet),
              0u);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
    EXPECT_EQ(packet.WriteIOResult, iorOK);
    EXPECT_EQ(packet.Written, request.size());
    EXPECT_GE(elapsed, 41 * 11 * 1000 / 1200);
    EXPECT_EQ(PtyReadSome(peer, request.size(), 1000), request);
}

TEST_F(SerialPortTest, SecondOpenOfTheSameDeviceIsRefused) {
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    TSerialPortDriver second(nullptr);
    TPortEventRecorder secondEvents;
    secondEvents.Attach(&second);
    second.SetComPort(pair.DeviceA());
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
    const TCase cases[] = {{"/dev/webhmi-missing-device", ENOENT}, {SSerialNoPortName, ENODEV}};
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
        {"BaudRate", [&] { port->SetBaundRate(br9600); }},
        {"DataBits", [&] { port->SetDataBits(db7); }},
        {"Paridade", [&] { port->SetParity(spEven); }},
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
    EXPECT_EQ(port->GetCOMPort(), pair.DeviceA());
    EXPECT_EQ(port->GetTimeout(), 100);
    EXPECT_EQ(port->GetWriteReadDelay(), 20);
    EXPECT_EQ(port->MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
    port->SetBackupPortSettings(true); // plain fields stay free
    port->SetAcceptAnyPortName(true);
    EXPECT_TRUE(port->GetBackupPortSettings());
}

TEST_F(SerialPortTest, ModeStringTableAndTheLineSettingsItGives) {
    TSerialPortDriver p(nullptr);
    EXPECT_EQ(p.MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
    const std::pair<TSerialBaudRate, speed_t> bauds[] = {
        {br110, B110},     {br300, B300},     {br600, B600},       {br1200, B1200},
        {br2400, B2400},   {br4800, B4800},   {br9600, B9600},     {br19200, B19200},
        {br38400, B38400}, {br57600, B57600}, {br115200, B115200},
    };
    const int values[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (size_t i = 0; i < std::size(bauds); ++i) {
        p.SetBaundRate(bauds[i].first);
        EXPECT_EQ(p.MakeDCBString(),
                  "baud=" + std::to_string(values[i]) + " parity=N stop=1 data=8");
        DCB dcb{};
        ASSERT_TRUE(BuildCommDCB(p.MakeDCBString(), dcb));
        EXPECT_EQ(cfgetospeed(&dcb), bauds[i].second);
    }
    p.SetBaundRate(br19200);
    struct TLine {
        TSerialParity Parity;
        TSerialStopBits Stop;
        TSerialDataBits Data;
        const char* Mode;
        tcflag_t Flags;
    };
    const TLine lines[] = {
        {spNone, sb1, db8, "baud=19200 parity=N stop=1 data=8", CS8},
        {spOdd, sb2, db7, "baud=19200 parity=O stop=2 data=7", CS7 | PARENB | PARODD | CSTOPB},
        {spEven, sb1, db6, "baud=19200 parity=E stop=1 data=6", CS6 | PARENB},
        {spNone, sb2, db5, "baud=19200 parity=N stop=2 data=5", CS5 | CSTOPB},
    };
    for (const TLine& l : lines) {
        SCOPED_TRACE(l.Mode);
        p.SetParity(l.Parity);
        p.SetStopBits(l.Stop);
        p.SetDataBits(l.Data);
        EXPECT_EQ(p.MakeDCBString(), l.Mode);
        DCB dcb{};
        ASSERT_TRUE(BuildCommDCB(p.MakeDCBString(), dcb));
        EXPECT_EQ(dcb.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), l.Flags);
        EXPECT_EQ(dcb.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(dcb.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
    // Values outside an enumeration give the default fragments.
    p.SetBaundRate(static_cast<TSerialBaudRate>(99));
    p.SetParity(static_cast<TSerialParity>(-1));
    p.SetStopBits(static_cast<TSerialStopBits>(7));
    p.SetDataBits(static_cast<TSerialDataBits>(4));
    EXPECT_EQ(p.MakeDCBString(), "baud=19200 parity=N stop=1 data=8");
    for (const char* bad : {"baud=12345", "parity=X", "stop=3", "data=9", "speed=1", "baud"}) {
        DCB dcb{};
        EXPECT_FALSE(BuildCommDCB(bad, dcb)) << bad;
    }
}

TEST_F(SerialPortTest, OpeningAppliesTheLineSettingsAndBackupRestoresThem) {
    // A pseudo-terminal keeps speed and stop bits (it forces 8 bits without parity).
    auto deviceSettings = [&] {
        const int fd = ::open(pair.DeviceA().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        EXPECT_GE(fd, 0);
        EXPECT_EQ(tcgetattr(fd, &tio), 0);
        ::close(fd);
        return tio;
    };
    port->SetBaundRate(br9600);
    port->SetStopBits(sb2);
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    port->SetActive(false);
    termios applied = deviceSettings();
    EXPECT_EQ(cfgetospeed(&applied), speed_t(B9600));
    EXPECT_NE(applied.c_cflag & CSTOPB, 0u);

    port->SetBackupPortSettings(true);
    port->SetBaundRate(br115200);
    port->SetStopBits(sb1);
    port->SetActive(true);
    ASSERT_TRUE(port->GetActive());
    port->SetActive(false);
    termios restored = deviceSettings();
    EXPECT_EQ(cfgetospeed(&restored), speed_t(B9600));
    EXPECT_NE(restored.c_cflag & CSTOPB, 0u);
}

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

    // Any name passes with AcceptAnyPortName; opening then depends on the device only.
    EXPECT_THROW(port->SetComPort(pair.LinkA()), Exception);
    port->SetAcceptAnyPortName(true);
    port->SetComPort(pair.LinkA());
    EXPECT_EQ(port->GetCOMPort(), pair.LinkA());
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
        EXPECT_EQ(packet.BufferToRead, (BYTES{0x01, 0x03, 0x02, 0x00, 0x2A}));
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
