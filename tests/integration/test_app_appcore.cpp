// The program's core against the device simulator: the device switch, the register
// list scanned by the real Modbus drivers and the page calls that result,
// over Modbus TCP on loopback and Modbus RTU on a pseudo-terminal pair.
#include "childprocess.h"
#include "inifile.h"
#include "mbsim_process.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "networkport.h"
#include "ptypair.h"
#include "serialport.h"
#include "tempdir.h"
#include "testdriver.h"
#include "testwindow.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef MBSIM_PATH

namespace {

// The calls among Calls, from position Mark on, that start with Prefix.
std::vector<std::string> CallsSince(const std::vector<std::string>& Calls, size_t Mark,
                                    const std::string& Prefix) {
    std::vector<std::string> out;
    for (size_t i = Mark; i < Calls.size(); ++i)
        if (Calls[i].rfind(Prefix, 0) == 0)
            out.push_back(Calls[i]);
    return out;
}

class AppCoreDeviceTest : public ::testing::Test {
protected:
    void StartForm(const std::string& settings) {
        dir.Write("webhmi.ini", "[SETUP]\n" + settings);
        app.Start(ini);
    }
    bool WaitForScript(const std::string& script) {
        return PumpUntil([&] {
            for (const std::string& s : window.Scripts)
                if (s == script)
                    return true;
            return false;
        });
    }
    std::string TcpSettings() {
        return "COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" +
               std::to_string(sim.GetPort()) + "\n";
    }
    // Waits until the page was told Call (an optional page function's call), at or
    // after position From of what it was told.
    bool WaitForTold(const std::string& Call, size_t From = 0) {
        return PumpUntil([&] { return Told(Call, From); });
    }
    bool Told(const std::string& Call, size_t From = 0) const {
        return std::find(window.Optional.begin() + long(std::min(From, window.Optional.size())),
                         window.Optional.end(), Call) != window.Optional.end();
    }
    // What the page was told since the mark, of one optional function.
    std::vector<std::string> ToldSince(size_t Mark, const std::string& Function) const {
        return CallsSince(window.Optional, Mark, Function + "(");
    }
    TMbsimProcess sim;
    TTempDir dir;
    std::string ini = dir.File("webhmi.ini");
    TTestWindow window;
    TAppCore& app = window.App;
};

// "a|a+1|...|a+n-1"
std::string RegisterList(int first, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            list += '|';
        list += std::to_string(first + i);
    }
    return list;
}

} // namespace

TEST_F(AppCoreDeviceTest, TcpRegistersReachThePageAndWritesReachTheDevice) {
    ASSERT_EQ(
        sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100,110", "--hr", "40=400"}),
        "");
    StartForm("COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" +
              std::to_string(sim.GetPort()) + "\n");
    EXPECT_EQ(app.Devices().CurrentDevice(), "TCP");
    EXPECT_EQ(app.Devices().CurrentDriver(),
              static_cast<TModBusDriver*>(app.Devices().TcpDriver()));
    EXPECT_EQ(window.DeviceText, "TCP: 127.0.0.1:" + std::to_string(sim.GetPort()) + " / ID: 1");

    app.Pages().Dispatch("activate_mbregs", {"10|11|40"});
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"100\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"11\",\"110\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"40\",\"400\");"));
    EXPECT_TRUE(window.HasLine("Modbus TCP: Opened"));
    ASSERT_FALSE(window.CommIndicator.empty());

    // A later change in the device arrives too.
    ASSERT_EQ(sim.Control("set hr 1 11 4242"), "OK");
    EXPECT_TRUE(WaitForScript("updateMBReg(\"11\",\"4242\");"));

    // A page write reaches the device; read_mbreg answers from the tag.
    app.Pages().Dispatch("write_mbreg", {"40", "1234"});
    EXPECT_TRUE(PumpUntil([&] { return sim.Control("get hr 1 40") == "1234"; }));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"40\",\"1234\");"));
    window.Scripts.clear();
    app.Pages().Dispatch("read_mbreg", {"40"});
    EXPECT_EQ(window.Scripts, std::vector<std::string>{"updateMBReg(\"40\",\"1234\");"});

    // Closing the device through the page variable, then opening it again.
    app.Pages().Dispatch("write_var", {"COMDEV", "???"});
    EXPECT_EQ(app.Devices().CurrentDevice(), "???");
    // No port open: the tags keep the driver they had.
    EXPECT_EQ(app.Devices().CurrentDriver(),
              static_cast<TModBusDriver*>(app.Devices().TcpDriver()));
    EXPECT_EQ(app.Registers().List().Items(0)->GetProtocolDriver(),
              static_cast<TProtocolDriver*>(app.Devices().TcpDriver()));
    window.Scripts.clear();
    app.Pages().Dispatch("read_var", {"COMDEV"});
    EXPECT_EQ(window.Scripts, std::vector<std::string>{"updateVar(\"COMDEV\",\"???\");"});
    app.Pages().Dispatch("write_var", {"COMDEV", "TCP"});
    EXPECT_EQ(app.Devices().CurrentDevice(), "TCP");
    ASSERT_EQ(sim.Control("set hr 1 10 7"), "OK");
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"7\");"));

    // The station chosen later reaches every tag.
    app.Devices().SetStation(3);
    for (int32_t i = 0; i < app.Registers().List().Count(); ++i)
        EXPECT_EQ(app.Registers().List().Items(i)->GetPLCStation(), 3u);
}

// RTU frames over a TCP connection (COMDEV=RTUTCP), against the simulator and against
// pymodbus, each serving RTU framing on its connections; the host given by name for
// one of them. The page reads and writes as over any other device, the device is
// told as "RTUTCP", and the device list (COMDEV_LIST) still offers TCP and the serial
// devices only.
class AppCoreRtuOverTcp : public AppCoreDeviceTest {
protected:
    void ReadsAndWrites(bool Sim, const std::string& Host) {
        TChildProcess peer;
        int port = 0;
        if (Sim) {
            ASSERT_EQ(
                sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--rtu-over-tcp", "--hr", "5=55"}),
                "");
            port = sim.GetPort();
        } else {
            if (std::system("/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "python3-pymodbus is not installed";
            port = FreeLoopbackPort();
            ASSERT_EQ(
                peer.Start({"/usr/bin/python3",
                            std::string(WEBHMI_SOURCE_DIR) + "/tests/support/pymodbus_peer.py",
                            std::to_string(port), "10", "100", "rtu"},
                           {}, dir.File("pymodbus.log")),
                "");
        }
        StartForm("COMDEV=RTUTCP\nMODBUS_ID=1\nMODBUS_IP_ADDR=" + Host +
                  "\nMODBUS_IP_PORT=" + std::to_string(port) + "\n");
        EXPECT_EQ(app.Devices().CurrentDevice(), "RTUTCP");
        EXPECT_EQ(app.Devices().CurrentDriver(),
                  static_cast<TModBusDriver*>(app.Devices().RtuTcpDriver()));
        EXPECT_EQ(window.DeviceText, "RTUTCP: " + Host + ":" + std::to_string(port) + " / ID: 1");
        app.Pages().Dispatch("activate_mbregs", {"5"});
        // pymodbus's registers start at 0 (it may take a reconnection to be reached).
        EXPECT_TRUE(
            WaitForScript(Sim ? "updateMBReg(\"5\",\"55\");" : "updateMBReg(\"5\",\"0\");"));
        app.Pages().Dispatch("write_mbreg", {"5", "1234"});
        EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"5\",\"1234\",\"ok\");"));
        if (Sim) {
            EXPECT_EQ(sim.Control("get hr 1 5"), "1234");
        }
        window.Scripts.clear();
        app.Pages().Dispatch("read_var", {"COMDEV"});
        app.Pages().Dispatch("read_var", {"COMDEV_LIST"});
        ASSERT_EQ(window.Scripts.size(), 2u);
        EXPECT_EQ(window.Scripts[0], "updateVar(\"COMDEV\",\"RTUTCP\");");
        EXPECT_EQ(window.Scripts[1].find("RTUTCP"), std::string::npos) << window.Scripts[1];
        // The page switches away and back by the device's name.
        app.Pages().Dispatch("write_var", {"COMDEV", "???"});
        EXPECT_EQ(app.Devices().CurrentDevice(), "???");
        const size_t mark = window.Optional.size();
        app.Pages().Dispatch("write_var", {"COMDEV", "RTUTCP"});
        EXPECT_EQ(app.Devices().CurrentDevice(), "RTUTCP");
        EXPECT_TRUE(WaitForTold("updateMBRegState(\"5\",\"ok\");", mark));
        app.Pages().Dispatch("write_var", {"COMDEV", "???"});
        if (!Sim) {
            EXPECT_EQ(peer.Stop(), 128 + SIGTERM);
        }
    }
};

TEST_F(AppCoreRtuOverTcp, ReadsAndWritesAgainstTheSimulator) {
    ReadsAndWrites(true, "127.0.0.1");
}

TEST_F(AppCoreRtuOverTcp, ReadsAndWritesAgainstPymodbusReachedByName) {
    ReadsAndWrites(false, "localhost");
}

TEST_F(AppCoreDeviceTest, RtuOnAPseudoTerminalAndTheDeviceDialogPath) {
    TPtyPair pair;
    ASSERT_EQ(pair.Start(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--rtu", pair.DeviceB(), "--baud", "19200", "--parity", "E",
                                     "--unit", "2", "--hr", "5=55"}),
              "");
    StartForm("COMDEV=???\nBAUD=19200\nDATA=8\nSTOP=1\nPAR=EVEN\n");
    app.Pages().Dispatch("activate_mbregs", {"5"});

    // What the dialog does when accepted with RTU, the pseudo-terminal and station 2.
    app.Devices().Setup("RTU", pair.DeviceA(), "127.0.0.1", 1502, 2);
    app.Devices().ShowDeviceText();
    EXPECT_EQ(app.Devices().CurrentDevice(), "RTU");
    EXPECT_EQ(window.DeviceText, "RTU: " + pair.DeviceA() + " / ID: 2");
    EXPECT_TRUE(WaitForScript("updateMBReg(\"5\",\"55\");"));
    EXPECT_TRUE(window.HasLine("Serial: Port Opened"));

    app.Pages().Dispatch("write_mbreg", {"5", "$100"});
    EXPECT_TRUE(PumpUntil([&] { return sim.Control("get hr 2 5") == "256"; }));

    // The device keys written at close name the serial device.
    app.WriteSettings();
    TIniFile stored(ini);
    EXPECT_EQ(stored.ReadString("SETUP", "COMDEV", ""), "RTU");
    EXPECT_EQ(stored.ReadString("SETUP", "COMPORT", ""), pair.DeviceA());
    EXPECT_EQ(stored.ReadString("SETUP", "MODBUS_IP_ADDR", ""), "127.0.0.1");
    EXPECT_EQ(stored.ReadInteger("SETUP", "MODBUS_IP_PORT", 0), 1502);
    EXPECT_EQ(stored.ReadInteger("SETUP", "MODBUS_ID", 0), 2); // the station chosen is kept
    app.Shutdown();
}

// The page replaces its registers again and again while values flow: each time the
// update thread has just collected values for the old tags and waits to hand them
// over, and the new tags are made in the memory the old ones left. No register ever
// shows another register's value (register a holds 1000 + a), nor a value its block
// was never read with (0).
TEST_F(AppCoreDeviceTest, ReactivationStormNeverShowsAValueOnTheWrongRegister) {
    std::string values = "0=1000";
    for (int a = 1; a < 200; ++a) {
        values += ',';
        values += std::to_string(1000 + a);
    }
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", values}), "");
    StartForm(TcpSettings());
    int delivered = 0;
    for (int round = 0; round < 4; ++round) {
        const int first = (round * 37) % 150;
        app.Pages().Dispatch("activate_mbregs", {RegisterList(first, 50)});
        // Values for the new tags arrive, then the next delivery is on its way and
        // waits for this thread, which replaces the tags first (twice, no pumping).
        ASSERT_TRUE(PumpUntil([&] { return window.Scripts.size() > size_t(delivered); }));
        delivered = int(window.Scripts.size());
        MainThreadQueue().ProcessMessages();
        ASSERT_TRUE(MainThreadQueue().WaitForWork(WaitLimitMs()));
        app.Pages().Dispatch("activate_mbregs", {RegisterList((first + 60) % 150, 50)});
        app.Pages().Dispatch("activate_mbregs", {RegisterList((first + 13) % 150, 50)});
    }
    PumpFor(1500);
    ASSERT_FALSE(window.Scripts.empty());
    int checked = 0; // page calls with a register value
    for (const std::string& script : window.Scripts) {
        int address = 0, value = 0;
        char end = 0;
        if (std::sscanf(script.c_str(), "updateMBReg(\"%d\",\"%d\")%c", &address, &value, &end) !=
                3 ||
            end != ';')
            continue;
        ++checked;
        EXPECT_EQ(value, 1000 + address) << script;
    }
    EXPECT_GT(checked, 0);
}

// Closing with 2,000 registers on a device that takes requests and never answers:
// the settings are written, and closing sends the device nothing more (the ports
// close before the tags go, so no scan step waits for the device again).
TEST_F(AppCoreDeviceTest, ClosingWithASilentDeviceSendsItNothingMore) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--silent"}), "");
    StartForm(TcpSettings());
    app.Pages().Dispatch("activate_mbregs", {RegisterList(0, 2000)});
    ASSERT_TRUE(PumpUntil([&] { return sim.Requests() >= 1; }));
    app.WriteSettings();
    EXPECT_EQ(TIniFile(ini).ReadString("SETUP", "COMDEV", ""), "TCP");
    const long before = sim.Requests();
    app.Shutdown();
    EXPECT_EQ(app.Devices().CurrentDevice(), "???");
    EXPECT_EQ(app.Devices().TcpDriver()->GetTagCount(), 0);
    EXPECT_LE(sim.Requests() - before, 1); // at most one that was on its way
}

// Closing while the device misbehaves, over TCP and over RTU: it answers late, never
// answers, or never lets the line go quiet, each time with a request of the program in
// hand. Closing writes the settings, waits for none of the device's answers or time
// limits (the TCP port alone would wait 3 s for a read: 3 tries of 1 s) and, where the
// device holds the request it took, sends it nothing more. (On a line that is never
// quiet each exchange fails at once, so requests follow each other until closing.)
TEST_F(AppCoreDeviceTest, ClosingNeverWaitsOnTheDevice) {
    struct Case {
        const char* name;
        const char* baud;                 // of the serial line; null for TCP
        const char* fault;                // set once values flow; null for none
        bool holds;                       // the device holds a request for a while
        std::vector<std::string> options; // of the simulator, beyond the line
    };
    const Case cases[] = {
        {"TCP, silent", nullptr, "fault silent on", true, {}},
        {"TCP, answers 10 s late", nullptr, "fault delay 10000", true, {}},
        {"TCP, never quiet", nullptr, "fault stream 1", false, {}},
        {"RTU, silent", "19200", "fault silent on", true, {}},
        {"RTU, answers 10 s late", "19200", "fault delay 10000", true, {}},
        {"RTU, never quiet", "19200", "fault stream 1", false, {}},
        // A 125-register answer takes 2.3 s at 1200 baud, and its read waits that long.
        {"RTU at 1200 baud, answering at that pace",
         "1200",
         nullptr,
         true,
         {"--pace-baud", "1200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPtyPair pair;
        if (c.baud) {
            ASSERT_EQ(pair.Start(), "");
            std::vector<std::string> options = {"--rtu", pair.DeviceB(), "--baud", c.baud};
            options.insert(options.end(), c.options.begin(), c.options.end());
            ASSERT_EQ(sim.Start(MBSIM_PATH, options), "");
            dir.Write("webhmi.ini", std::string("[SETUP]\nCOMDEV=RTU\nBAUD=") + c.baud +
                                        "\nDATA=8\nSTOP=1\nPAR=EVEN\nMODBUS_ID=1\nCOMPORT=" +
                                        pair.DeviceA() + "\n");
        } else {
            ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0"}), "");
            dir.Write("webhmi.ini", "[SETUP]\n" + TcpSettings());
        }
        auto closing = std::make_unique<TTestWindow>();
        closing->App.Start(ini);
        closing->App.Pages().Dispatch("activate_mbregs", {RegisterList(0, 2000)});
        ASSERT_TRUE(PumpUntil([&] { return !closing->Scripts.empty(); })); // values flow
        // The device has taken a request since just before the fault (counting from
        // after it could wait for ever: a late answer holds the connection).
        const long earlier = sim.Requests();
        if (c.fault) {
            ASSERT_EQ(sim.Control(c.fault), "OK");
        }
        ASSERT_TRUE(PumpUntil([&] { return sim.Requests() > earlier; }));

        // What the program does at close: the settings, the ports and tags, the rest.
        const auto start = std::chrono::steady_clock::now();
        closing->App.WriteSettings();
        const long before = sim.Requests();
        closing->App.Shutdown();
        EXPECT_EQ(closing->App.Devices().CurrentDevice(), "???");
        EXPECT_EQ(closing->App.Devices().TcpDriver()->GetTagCount(), 0);
        EXPECT_EQ(closing->App.Devices().RtuDriver()->GetTagCount(), 0);
        closing.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(TIniFile(ini).ReadString("SETUP", "COMDEV", ""), c.baud ? "RTU" : "TCP");
        if (c.holds) {
            EXPECT_LE(sim.Requests() - before, 1); // at most one that was on its way
        }
        EXPECT_LT(took, std::chrono::seconds(2));
        sim.Stop();
    }
}

TEST_F(AppCoreDeviceTest, NoDeviceListeningKeepsTheTcpChoice) {
    // A port on loopback that nobody serves: the TCP port stays active and keeps trying.
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0"}), "");
    const int port = sim.GetPort();
    sim.Stop();
    StartForm("COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" + std::to_string(port) +
              "\n");
    EXPECT_TRUE(PumpUntil([&] { return window.HasLine("Modbus TCP: Open error"); }));
    EXPECT_EQ(app.Devices().CurrentDevice(), "TCP");
    ASSERT_FALSE(window.CommIndicator.empty());
    EXPECT_FALSE(window.CommIndicator.back());
}

// What the page is told over Modbus TCP: a refused register and a refused write by
// their exception code and back to ok; a device restart as the link going and coming
// back, the registers losing and regaining their link, a write meanwhile failing at
// once and never reaching the device, and a write afterwards confirmed.
TEST_F(AppCoreDeviceTest, TcpRegisterStatesWriteOutcomesAndALinkThatComesBack) {
    // Register 40 (a block of its own) is refused.
    ASSERT_EQ(
        sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100", "--exception", "40:2"}),
        "");
    const std::string port = std::to_string(sim.GetPort());
    StartForm("COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" + port + "\n");
    app.Devices().TcpPort()->SetReconnectInterval(200); // no need to wait 5 s here
    EXPECT_TRUE(WaitForTold("updateLinkState(\"connected TCP\");"));
    EXPECT_TRUE(Told("updateLinkState(\"connecting TCP\");"));

    app.Pages().Dispatch("activate_mbregs", {"10|40"});
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"10\",\"ok\");"));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"40\",\"exception 2\");"));
    app.Pages().Dispatch("write_mbreg", {"40", "5"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"40\",\"5\",\"exception 2\");"));
    ASSERT_EQ(sim.Control("clear"), "OK");
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"40\",\"ok\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"40\",\"0\");"));
    app.Pages().Dispatch("write_mbreg", {"40", "6"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"40\",\"6\",\"ok\");"));
    EXPECT_EQ(sim.Control("get hr 1 40"), "6");

    // The device restarts.
    const size_t mark = window.Optional.size();
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_TRUE(WaitForTold("updateLinkState(\"reconnecting TCP\");", mark));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"10\",\"no link\");", mark));
    EXPECT_TRUE(Told("updateMBRegState(\"40\",\"no link\");", mark));
    const size_t writeMark = window.Optional.size();
    app.Pages().Dispatch("write_mbreg", {"10", "7"});
    EXPECT_EQ(ToldSince(writeMark, "updateMBRegWrite"),
              std::vector<std::string>{"updateMBRegWrite(\"10\",\"7\",\"not sent: no link\");"});
    EXPECT_EQ(app.Devices().CurrentDevice(), "TCP");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:" + port, "--hr", "10=200"}), "");
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"10\",\"ok\");", mark));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"200\");"));
    EXPECT_EQ(ToldSince(mark, "updateLinkState"),
              (std::vector<std::string>{"updateLinkState(\"reconnecting TCP\");",
                                        "updateLinkState(\"connected TCP\");"}));
    EXPECT_EQ(sim.Control("get hr 1 10"), "200"); // the write made without a link never came
    app.Pages().Dispatch("write_mbreg", {"10", "8"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"10\",\"8\",\"ok\");"));
    EXPECT_EQ(sim.Control("get hr 1 10"), "8");
    // The page asks: the same text.
    window.Scripts.clear();
    app.Pages().Dispatch("read_var", {"LINK_STATE"});
    EXPECT_EQ(window.Scripts,
              std::vector<std::string>{"updateVar(\"LINK_STATE\",\"connected TCP\");"});
}

// What was read before the link was lost is not the device's current value once the
// link is back: a register activated while it is down, or just after it came back, is
// told neither "ok" nor a value until the device has been read again. Two blocks are
// read (10-11 and 40-41), so that one of them still holds good values when the read of
// the other finds the link gone. The device comes back refusing the registers (any
// "ok" or value would then be one from before the loss) or holding new values (the
// first value the page sees must be a new one), and answering late, so that the reads
// after the reconnection are not done before the page's registers are served.
TEST_F(AppCoreDeviceTest, ValuesReadBeforeAnOutageAreNeverShownAsCurrent) {
    struct Case {
        const char* name;
        bool afterReconnect;              // activated again once the link is back
        std::vector<std::string> restart; // the device's faults when back, if any
        const char* state;                // what every register is told in the end
    };
    const std::vector<std::string> refuse = {"--exception", "10:2", "--exception", "40:2"};
    const Case cases[] = {
        {"activated during the outage, the device refuses them", false, refuse, "exception 2"},
        {"activated during the outage, the device holds new values", false, {}, "ok"},
        {"activated once the link is back, the device refuses them", true, refuse, "exception 2"},
        {"activated once the link is back, the device holds new values", true, {}, "ok"},
    };
    // Register a holds 10·a before the loss and 10·a + 1000 after it.
    const int addresses[] = {10, 11, 40, 41};
    const std::vector<std::string> before = {"--hr", "10=100,110", "--hr", "40=400,410"};
    const std::vector<std::string> after = {"--hr",         "10=1100,1110", "--hr",
                                            "40=1400,1410", "--delay",      "1500"};
    auto has = [](const std::vector<std::string>& calls, size_t mark, const std::string& call) {
        return std::find(calls.begin() + long(mark), calls.end(), call) != calls.end();
    };
    auto state = [](int address, const std::string& text) {
        return "updateMBRegState(\"" + std::to_string(address) + "\",\"" + text + "\");";
    };
    auto value = [](int address, int shown) {
        return "updateMBReg(\"" + std::to_string(address) + "\",\"" + std::to_string(shown) +
               "\");";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--tcp", "127.0.0.1:0"};
        options.insert(options.end(), before.begin(), before.end());
        ASSERT_EQ(sim.Start(MBSIM_PATH, options), "");
        const std::string port = std::to_string(sim.GetPort());
        dir.Write("webhmi.ini",
                  "[SETUP]\nCOMDEV=???\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" +
                      port + "\n");
        TTestWindow page;
        page.App.Start(ini);
        page.App.Devices().TcpPort()->SetReconnectInterval(200); // no need to wait 5 s here
        page.App.Devices().TcpPort()->SetTimeout(4000);          // the late answers are awaited
        page.App.Devices().Choose("TCP");
        auto toldAll = [&](size_t mark, const std::string& text) {
            return std::all_of(std::begin(addresses), std::end(addresses),
                               [&](int a) { return has(page.Optional, mark, state(a, text)); });
        };

        page.App.Pages().Dispatch("activate_mbregs", {"10|11|40|41"});
        ASSERT_TRUE(PumpUntil([&] {
            return toldAll(0, "ok") &&
                   std::all_of(std::begin(addresses), std::end(addresses),
                               [&](int a) { return has(page.Scripts, 0, value(a, 10 * a)); });
        }));

        const size_t scripts = page.Scripts.size();
        const size_t optional = page.Optional.size();
        ASSERT_EQ(sim.Stop(), 0);
        ASSERT_TRUE(PumpUntil([&] { return toldAll(optional, "no link"); }));
        if (!c.afterReconnect)
            page.App.Pages().Dispatch("activate_mbregs", {"10|11|40|41"});
        options = {"--tcp", "127.0.0.1:" + port};
        options.insert(options.end(), after.begin(), after.end());
        options.insert(options.end(), c.restart.begin(), c.restart.end());
        ASSERT_EQ(sim.Start(MBSIM_PATH, options), "");
        ASSERT_TRUE(PumpUntil(
            [&] { return has(page.Optional, optional, "updateLinkState(\"connected TCP\");"); }));
        if (c.afterReconnect)
            page.App.Pages().Dispatch("activate_mbregs", {"10|11|40|41"});

        // Every register ends up told what the device answered once it was read again.
        auto statesOf = [&](int address) {
            return CallsSince(page.Optional, optional,
                              "updateMBRegState(\"" + std::to_string(address) + "\"");
        };
        EXPECT_TRUE(PumpUntil([&] {
            return std::all_of(std::begin(addresses), std::end(addresses), [&](int a) {
                const std::vector<std::string> states = statesOf(a);
                return !states.empty() && states.back() == state(a, c.state);
            });
        }));
        const bool refused = c.state != std::string("ok");
        for (const int address : addresses) {
            SCOPED_TRACE(address);
            // Since the loss: no link, then only what the device answered after it.
            for (const std::string& told : statesOf(address))
                EXPECT_TRUE(told == state(address, "no link") || told == state(address, c.state))
                    << told;
            // Since the loss: only the device's new value, or nothing when it refuses.
            const std::vector<std::string> shown = CallsSince(
                page.Scripts, scripts, "updateMBReg(\"" + std::to_string(address) + "\"");
            if (refused) {
                EXPECT_EQ(shown, std::vector<std::string>{});
            } else {
                EXPECT_FALSE(shown.empty());
                for (const std::string& call : shown)
                    EXPECT_EQ(call, value(address, 10 * address + 1000));
            }
        }
        page.App.Shutdown();
        sim.Stop();
    }
}

// Another device chosen while the first is connected: what the page was told of the
// first device's registers no longer counts. Each register is told "no link" (as when
// the choice is a TCP device, which connects first) until the new device has been read,
// then what it answered, with its value. A write made just before, whose answer can no
// longer come back, is told "unknown: device changed" (it may have reached the first device), and
// the next write is told its own outcome.
TEST_F(AppCoreDeviceTest, AnotherDeviceChosenDoesNotInheritTheRegisterStates) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "5=55"}), "");
    TPtyPair pair;
    ASSERT_EQ(pair.Start(), "");
    TMbsimProcess serial;
    ASSERT_EQ(serial.Start(MBSIM_PATH, {"--rtu", pair.DeviceB(), "--hr", "5=66"}), "");
    StartForm(TcpSettings() + "BAUD=19200\nDATA=8\nSTOP=1\nPAR=EVEN\n");
    app.Pages().Dispatch("activate_mbregs", {"5"});
    ASSERT_TRUE(WaitForTold("updateMBRegState(\"5\",\"ok\");"));
    ASSERT_TRUE(WaitForScript("updateMBReg(\"5\",\"55\");"));

    const size_t mark = window.Optional.size();
    app.Pages().Dispatch("write_mbreg", {"5", "77"});
    app.Devices().Setup("RTU", pair.DeviceA(), "127.0.0.1", uint16_t(sim.GetPort()), 1);
    ASSERT_TRUE(WaitForScript("updateMBReg(\"5\",\"66\");"));
    EXPECT_EQ(ToldSince(mark, "updateLinkState"),
              std::vector<std::string>{"updateLinkState(\"connected RTU\");"});
    const std::vector<std::string> states = ToldSince(mark, "updateMBRegState");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "updateMBRegState(\"5\",\"no link\");");
    EXPECT_EQ(states.back(), "updateMBRegState(\"5\",\"ok\");");

    EXPECT_EQ(
        ToldSince(mark, "updateMBRegWrite"),
        std::vector<std::string>{"updateMBRegWrite(\"5\",\"77\",\"unknown: device changed\");"});
    app.Pages().Dispatch("write_mbreg", {"5", "88"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"5\",\"88\",\"ok\");", mark));
    EXPECT_EQ(serial.Control("get hr 1 5"), "88");
    EXPECT_EQ(
        ToldSince(mark, "updateMBRegWrite"),
        (std::vector<std::string>{"updateMBRegWrite(\"5\",\"77\",\"unknown: device changed\");",
                                  "updateMBRegWrite(\"5\",\"88\",\"ok\");"}));
    app.Shutdown();
}

// The serial adapter unplugged and plugged in again under its stable name: the page
// sees the link lost (indicator grey) and back, its register without a link and then
// current again; a write in between fails at once and never reaches the device.
TEST_F(AppCoreDeviceTest, RtuAdapterUnpluggedAndBack) {
    TUnpluggableAdapter adapter;
    ASSERT_EQ(adapter.Plug(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--rtu", adapter.Pair().DeviceB(), "--hr", "5=55"}), "");
    StartForm("COMDEV=???\nBAUD=19200\nPAR=EVEN\n");
    app.Devices().SerialPort()->SetAcceptAnyPortName(true); // the stable name is in a test folder
    app.Devices().Setup("RTU", adapter.StableName(), "127.0.0.1", 502, 1);
    app.Pages().Dispatch("activate_mbregs", {"5"});
    EXPECT_TRUE(WaitForTold("updateLinkState(\"connected RTU\");"));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"5\",\"ok\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"5\",\"55\");"));

    const size_t mark = window.Optional.size();
    adapter.Unplug();
    EXPECT_TRUE(WaitForTold("updateLinkState(\"lost RTU\");", mark));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"5\",\"no link\");", mark));
    EXPECT_TRUE(window.HasLine("Serial: Device Lost"));
    ASSERT_FALSE(window.CommIndicator.empty());
    EXPECT_FALSE(window.CommIndicator.back());
    EXPECT_EQ(app.Devices().CurrentDevice(), "RTU"); // still the chosen device
    const size_t writeMark = window.Optional.size();
    app.Pages().Dispatch("write_mbreg", {"5", "7"});
    EXPECT_EQ(ToldSince(writeMark, "updateMBRegWrite"),
              std::vector<std::string>{"updateMBRegWrite(\"5\",\"7\",\"not sent: no link\");"});

    sim.Stop();
    ASSERT_EQ(adapter.Plug(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--rtu", adapter.Pair().DeviceB(), "--hr", "5=66"}), "");
    EXPECT_TRUE(WaitForTold("updateLinkState(\"connected RTU\");", mark));
    EXPECT_EQ(ToldSince(mark, "updateLinkState"),
              (std::vector<std::string>{"updateLinkState(\"lost RTU\");",
                                        "updateLinkState(\"connected RTU\");"}));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"5\",\"66\");"));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"5\",\"ok\");", mark));
    // In between, the register may have timed out: the adapter was back before the
    // device behind it answered.
    const std::vector<std::string> states = ToldSince(mark, "updateMBRegState");
    EXPECT_EQ(states.front(), "updateMBRegState(\"5\",\"no link\");");
    EXPECT_EQ(states.back(), "updateMBRegState(\"5\",\"ok\");");
    EXPECT_TRUE(window.CommIndicator.back());
    EXPECT_EQ(sim.Control("get hr 1 5"), "66");
    app.Pages().Dispatch("write_mbreg", {"5", "8"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"5\",\"8\",\"ok\");"));
    EXPECT_EQ(sim.Control("get hr 1 5"), "8");
    app.Shutdown();
}

// The link doctor of the program on a device that starts answering for another unit:
// the page's figures, the hint told once on the debug output, a capture (switched on
// in the settings) with every exchange, and figures of its own for a device chosen anew.
TEST_F(AppCoreDeviceTest, TheLinkDoctorWatchesTheDevice) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100"}), "");
    StartForm(TcpSettings() + "MODBUS_CAPTURE=1\n");
    const std::string capture = app.Doctor().CaptureFile();
    ASSERT_NE(capture, "");
    app.Pages().Dispatch("activate_mbregs", {"10"});
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"100\");"));
    const std::string port = "TCP 127.0.0.1:" + std::to_string(sim.GetPort());
    EXPECT_EQ(app.Doctor().Report().Port, port);
    EXPECT_TRUE(app.Doctor().Tick().Hints.empty());

    ASSERT_EQ(sim.Control("fault wrong-unit on"), "OK");
    auto foreign = [&] {
        const TLinkReport report = app.Doctor().Tick();
        return !report.Stations.empty() && report.Stations[0].Foreign >= 3;
    };
    EXPECT_TRUE(PumpUntil(foreign));
    app.Doctor().Tick();
    EXPECT_EQ(std::count_if(window.Lines.begin(), window.Lines.end(),
                            [](const std::string& l) {
                                return l.rfind("Link hint: Station 1 gets answers from another "
                                               "unit or for another function",
                                               0) == 0;
                            }),
              1);
    window.Scripts.clear();
    app.Pages().Dispatch("read_var", {"LINK_STATS"});
    ASSERT_EQ(window.Scripts.size(), 1u);
    EXPECT_NE(window.Scripts[0].find("is a second master on the line?"), std::string::npos)
        << window.Scripts[0];

    // The capture holds the device's answers, the good ones and the foreign ones.
    const std::string text = dir.Read(capture.substr(dir.Path().size() + 1));
    EXPECT_NE(text.find("\"port\":\"" + port + "\""), std::string::npos);
    EXPECT_NE(text.find("\"outcome\":\"ok\""), std::string::npos);
    EXPECT_NE(text.find("\"outcome\":\"foreign\""), std::string::npos);

    // The same device chosen again: its figures start anew.
    ASSERT_EQ(sim.Control("clear"), "OK");
    app.Devices().Choose("TCP");
    const TLinkReport fresh = app.Doctor().Report();
    EXPECT_TRUE(fresh.Stations.empty() || fresh.Stations[0].Foreign == 0);
    app.Shutdown();
}

// The user's choice of a serial device survives start-up: stored link settings (none,
// valid, refused) with the device there from the start or plugged in only after the
// program started. A device not there yet is waited for ("connecting RTU", the reason
// in the window) and opened once it appears; closing before it does keeps COMDEV and
// COMPORT as chosen; a refused value is told in the window and stays in the file.
TEST_F(AppCoreDeviceTest, SerialChoiceAndLinkSettingsSurviveADeviceThatComesLater) {
    const struct {
        const char* Settings;
        int32_t Timeout;     // the serial port's time limit the settings give
        const char* Refused; // the key=value told as refused, or null
    } settingCases[] = {
        {"", 100, nullptr},
        {"MODBUS_TIMEOUT=300\nMODBUS_BYTE_GAP=40\nMODBUS_KEEP_BUSY=0\n", 300, nullptr},
        {"MODBUS_TIMEOUT=soon\n", 100, "MODBUS_TIMEOUT=soon"},
    };
    for (const auto& settings : settingCases)
        for (const bool presentAtStart : {true, false}) {
            SCOPED_TRACE(std::string(settings.Settings) +
                         (presentAtStart ? "device present" : "device plugged in later"));
            TTempDir folder;
            const std::string file = folder.File("webhmi.ini");
            TUnpluggableAdapter adapter;
            TMbsimProcess device;
            auto plugIn = [&] {
                ASSERT_EQ(adapter.Plug(), "");
                ASSERT_EQ(
                    device.Start(MBSIM_PATH, {"--rtu", adapter.Pair().DeviceB(), "--baud", "19200",
                                              "--parity", "E", "--unit", "4", "--hr", "5=55"}),
                    "");
            };
            if (presentAtStart)
                plugIn();
            const std::string text = "[SETUP]\nCOMDEV=RTU\nCOMPORT=" + adapter.StableName() +
                                     "\nBAUD=19200\nPAR=EVEN\nMODBUS_ID=4\n" + settings.Settings;
            folder.Write("webhmi.ini", text);
            TTestWindow w;
            w.App.Devices().SerialPort()->SetAcceptAnyPortName(true); // a test folder's name
            w.App.Start(file);
            w.App.Pages().Dispatch("activate_mbregs", {"5"});
            EXPECT_EQ(w.App.Devices().SerialPort()->GetTimeout(), settings.Timeout);
            EXPECT_EQ(w.App.Devices().RtuDriver()->GetReadSomethingAlways(),
                      std::string(settings.Settings).find("KEEP_BUSY=0") == std::string::npos);
            const bool refusedTold =
                std::any_of(w.Notices.begin(), w.Notices.end(), [&](const std::string& n) {
                    return settings.Refused &&
                           n.rfind(std::string("The setting ") + settings.Refused, 0) == 0;
                });
            EXPECT_EQ(refusedTold, settings.Refused != nullptr);
            auto told = [&](const std::string& Call) {
                return std::find(w.Optional.begin(), w.Optional.end(), Call) != w.Optional.end();
            };
            if (!presentAtStart) {
                EXPECT_TRUE(told("updateLinkState(\"connecting RTU\");"));
                EXPECT_FALSE(told("updateLinkState(\"closed\");"));
                ASSERT_FALSE(w.Notices.empty());
                EXPECT_EQ(w.Notices.back().rfind(
                              "Serial device " + adapter.StableName() + " cannot be opened (", 0),
                          0u)
                    << w.Notices.back();
                EXPECT_EQ(w.App.Devices().CurrentDevice(), "RTU");
                // Closing now keeps the choice for the next start.
                w.App.WriteSettings();
                TIniFile stored(file);
                EXPECT_EQ(stored.ReadString("SETUP", "COMDEV", ""), "RTU");
                EXPECT_EQ(stored.ReadString("SETUP", "COMPORT", ""), adapter.StableName());
                plugIn();
            }
            EXPECT_TRUE(PumpUntil([&] { return told("updateLinkState(\"connected RTU\");"); }));
            if (!presentAtStart) {
                EXPECT_EQ(w.Notices.back(), ""); // the device is there: the notice goes
            }
            EXPECT_TRUE(PumpUntil([&] {
                return std::find(w.Scripts.begin(), w.Scripts.end(),
                                 "updateMBReg(\"5\",\"55\");") != w.Scripts.end();
            }));
            w.App.WriteSettings();
            TIniFile stored(file);
            EXPECT_EQ(stored.ReadString("SETUP", "COMDEV", ""), "RTU");
            EXPECT_EQ(stored.ReadString("SETUP", "COMPORT", ""), adapter.StableName());
            EXPECT_EQ(stored.ReadInteger("SETUP", "MODBUS_ID", 0), 4);
            if (settings.Refused) {
                EXPECT_EQ(stored.ReadString("SETUP", "MODBUS_TIMEOUT", ""), "soon");
            }
            w.App.Shutdown();
        }
}

// With DEV=0 the program is quiet while values flow: 20 registers changing ten times
// write fewer than 20 debug lines; DEV=1 writes a line per value change.
TEST_F(AppCoreDeviceTest, AQuietProgramWritesNoLinePerValue) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0"}), "");
    for (const bool dev : {false, true}) {
        SCOPED_TRACE(dev ? "DEV=1" : "DEV=0");
        TTempDir folder;
        folder.Write("webhmi.ini", "[SETUP]\n" + TcpSettings() + (dev ? "DEV=1\n" : "DEV=0\n"));
        TTestWindow w;
        w.App.Start(folder.File("webhmi.ini"));
        w.App.Pages().Dispatch("activate_mbregs", {RegisterList(100, 20)});
        const size_t linesAtStart = w.Lines.size();
        for (int round = 1; round <= 10; ++round) {
            std::string command = "set hr 1 100";
            for (int i = 0; i < 20; ++i) {
                command += ' ';
                command += std::to_string(round * 100 + i);
            }
            ASSERT_EQ(sim.Control(command), "OK");
            // Every register's new value reached the page.
            EXPECT_TRUE(PumpUntil([&] {
                return std::find(w.Scripts.begin(), w.Scripts.end(),
                                 "updateMBReg(\"119\",\"" + std::to_string(round * 100 + 19) +
                                     "\");") != w.Scripts.end();
            }));
        }
        const size_t lines = w.Lines.size() - linesAtStart;
        if (dev) {
            EXPECT_GE(lines, 200u);
        } else {
            EXPECT_LT(lines, 20u);
        }
        w.App.Shutdown();
    }
}

#endif
