// Typed register entries through the program's core against real devices: values of
// every numeric type in each of the four orders, packed by an independent encoder
// (pymodbus's payload builder, and the simulator's own packing), read over Modbus TCP
// and RTU on a pseudo-terminal pair; writes of every kind checked in the device's
// memory, refusals before anything is sent; several stations on one RTU line with one
// of them silent.
#include "childprocess.h"
#include "mbsim_process.h"
#include "ptypair.h"
#include "tempdir.h"
#include "testwindow.h"
#include "trendstore.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#ifdef MBSIM_PATH

namespace {

const char* const kOrders[] = {"abcd", "cdab", "badc", "dcba"};

// What the page is shown of each entry of one order's block (from 100 * k on).
struct TTypedValue {
    int Offset;
    const char* Type;
    const char* Value; // as written to the simulator, and as the page is shown it
};
const TTypedValue kBlock[] = {
    {0, "u32", "287454020"}, {2, "i32", "-123456789"},
    {4, "f32", "230.1"},     {6, "u64", "1234605616436508552"},
    {10, "i64", "-2"},       {14, "f64", "3.141592653589793"},
    {18, "i16", "-2"},       {19, "u16", "65535"},
};

// The simulator's options that hold the block in both register tables, each order.
std::vector<std::string> SimulatorBlocks() {
    std::vector<std::string> args;
    for (int k = 0; k < 4; ++k) {
        std::string values;
        for (const TTypedValue& v : kBlock)
            values +=
                std::string(values.empty() ? "" : ",") + v.Type + ":" + v.Value + ":" + kOrders[k];
        for (const char* table : {"--hr", "--ir"}) {
            args.push_back(table);
            args.push_back(std::to_string(100 * k) + "=" + values);
        }
    }
    return args;
}

class TypedEntriesTest : public ::testing::Test {
protected:
    void StartForm(const std::string& settings) {
        dir.Write("webhmi.ini", "[SETUP]\n" + settings);
        app.Start(dir.File("webhmi.ini"));
    }
    bool WaitForScript(const std::string& script) {
        return PumpUntil([&] {
            return std::find(window.Scripts.begin(), window.Scripts.end(), script) !=
                   window.Scripts.end();
        });
    }
    bool WaitForTold(const std::string& call) {
        return PumpUntil([&] {
            return std::find(window.Optional.begin(), window.Optional.end(), call) !=
                   window.Optional.end();
        });
    }
    static std::string Value(const std::string& Name, const std::string& Text) {
        return "updateMBReg(\"" + Name + "\",\"" + Text + "\");";
    }
    static std::string Written(const std::string& Name, const std::string& V, const char* State) {
        return "updateMBRegWrite(\"" + Name + "\",\"" + V + "\",\"" + State + "\");";
    }
    static std::string State(const std::string& Name, const char* S) {
        return "updateMBRegState(\"" + Name + "\",\"" + S + "\");";
    }
    // Activates every type in every order of both register tables and checks what the
    // page is shown of each.
    void ExpectEveryTypeAndOrder() {
        std::string list;
        std::vector<std::pair<std::string, std::string>> expected;
        for (int k = 0; k < 4; ++k)
            for (const char* table : {"hr", "ir"})
                for (const TTypedValue& v : kBlock) {
                    const std::string entry = std::string(table) +
                                              std::to_string(100 * k + v.Offset) + ":" + v.Type +
                                              ":" + kOrders[k];
                    list += (list.empty() ? "" : "|") + entry;
                    expected.emplace_back(entry, v.Value);
                }
        app.Pages().Dispatch("activate_mbregs", {list});
        for (const auto& [entry, text] : expected) {
            SCOPED_TRACE(entry);
            EXPECT_TRUE(WaitForScript(Value(entry, text)));
            EXPECT_TRUE(WaitForTold(State(entry, "ok")));
        }
    }

    TTempDir dir;
    TTestWindow window;
    TAppCore& app = window.App;
    TMbsimProcess sim;
};

std::string TcpSettings(int Port) {
    return "COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" +
           std::to_string(Port) + "\n";
}

std::string RtuSettings(const std::string& Device) {
    return "COMDEV=RTU\nCOMPORT=" + Device +
           "\nBAUD=19200\nDATA=8\nSTOP=1\nPAR=NONE\nMODBUS_ID=1\n";
}

bool HavePymodbus() {
    return std::system("/usr/bin/python3 -c 'import pymodbus, serial' >/dev/null 2>&1") == 0;
}

TEST_F(TypedEntriesTest, EveryTypeAndOrderFromTheSimulatorOverTcp) {
    std::vector<std::string> args = {"--tcp", "127.0.0.1:0"};
    const std::vector<std::string> blocks = SimulatorBlocks();
    args.insert(args.end(), blocks.begin(), blocks.end());
    ASSERT_EQ(sim.Start(MBSIM_PATH, args), "");
    StartForm(TcpSettings(sim.GetPort()));
    ExpectEveryTypeAndOrder();
    app.Shutdown();
}

// The trend follows typed entries by the page's names for them, with the numbers the
// page was shown (a 32-bit float as its text reads), and a string entry by its states.
TEST_F(TypedEntriesTest, TheTrendFollowsEntriesByThePagesNames) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--unit", "1", "--unit", "2", "--ir",
                                     "1:30=f32:230.1", "--hr", "1:100=u32:287454020:cdab", "--hr",
                                     "1:200=str8:PUMP-7", "--coil", "1:5=1", "--hr", "2:0=i16:-2"}),
              "");
    StartForm(TcpSettings(sim.GetPort()));
    app.Pages().Dispatch("activate_mbregs", {"ir30:f32|hr100:U32:CDAB|hr200:str8|co5|2/hr0:i16"});
    const struct {
        const char* Entry;
        double Value;
    } numbers[] = {
        {"ir30:f32", 230.1}, {"hr100:U32:CDAB", 287454020}, {"co5", 1}, {"2/hr0:i16", -2}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.Entry);
        ASSERT_TRUE(WaitForTold(State(n.Entry, "ok")));
        const TTrendSeries* series = app.Trend().Live().Find(n.Entry);
        ASSERT_NE(series, nullptr);
        ASSERT_FALSE(series->Values.empty());
        EXPECT_EQ(series->Values.back(), n.Value);
    }
    ASSERT_TRUE(WaitForTold(State("hr200:str8", "ok")));
    const TTrendSeries* text = app.Trend().Live().Find("hr200:str8");
    ASSERT_NE(text, nullptr);
    for (const double v : text->Values)
        EXPECT_TRUE(std::isnan(v)) << "a string has no number to plot, not " << v;
    EXPECT_EQ(app.Trend().Live().Find("30"), nullptr) << "no plain name for a typed entry";
    app.Shutdown();
}

std::string PymodbusPeer() {
    return std::string(WEBHMI_SOURCE_DIR) + "/tests/support/pymodbus_typed_peer.py";
}

TEST_F(TypedEntriesTest, EveryTypeAndOrderFromPymodbusOverTcp) {
    if (!HavePymodbus())
        GTEST_SKIP() << "python3-pymodbus is not installed";
    const int port = FreeLoopbackPort();
    TChildProcess device;
    ASSERT_EQ(device.Start({"/usr/bin/python3", PymodbusPeer(), "tcp", std::to_string(port)}, {},
                           dir.File("tcp.log")),
              "");
    StartForm(TcpSettings(port));
    ExpectEveryTypeAndOrder();
    app.Shutdown();
}

TEST_F(TypedEntriesTest, EveryTypeAndOrderFromPymodbusOverRtu) {
    if (!HavePymodbus())
        GTEST_SKIP() << "python3-pymodbus is not installed";
    TPtyPair pair;
    ASSERT_EQ(pair.Start(), "");
    TChildProcess device;
    ASSERT_EQ(device.Start({"/usr/bin/python3", PymodbusPeer(), "rtu", pair.DeviceB(), "19200"}, {},
                           dir.File("rtu.log")),
              "");
    StartForm(RtuSettings(pair.DeviceA()));
    ExpectEveryTypeAndOrder();
    app.Shutdown();
}

TEST_F(TypedEntriesTest, WritesReachTheDeviceAndRefusalsSendNothing) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "40=0x8", "--hr",
                                     "700=str8:PUMP-7", "--control", "0"}),
              "");
    StartForm(TcpSettings(sim.GetPort()));
    app.Pages().Dispatch("activate_mbregs",
                         {"hr500:u32:cdab|hr510:i64|hr520:f32:badc|hr530:str8|co3|ir5|hr40.3|"
                          "600|hr610:u64:dcba|hr700:str8|2/hr620:i16"});
    EXPECT_TRUE(WaitForScript(Value("hr40.3", "1")));
    EXPECT_TRUE(WaitForScript(Value("hr700:str8", "PUMP-7")));
    ASSERT_TRUE(WaitForTold(State("hr500:u32:cdab", "ok")));

    const struct {
        const char* Entry;
        const char* Value;
        const char* Get;   // the control channel's question
        const char* Holds; // and the device's answer once written
    } writes[] = {
        {"hr500:u32:cdab", "287454020", "get hr 1 500 2", "13124 4386"},
        {"hr510:i64", "9223372036854775807", "get hr 1 510 4", "32767 65535 65535 65535"},
        {"hr520:f32:badc", "-1.5", "get hr 1 520 2", "49343 0"},
        {"hr530:str8", "AB\"C", "get hr 1 530 4", "16706 8771 0 0"},
        {"co3", "1", "get coil 1 3", "1"},
        {"600", "-3", "get hr 1 600", "65533"},
        {"hr610:u64:dcba", "18446744073709551614", "get hr 1 610 4", "65279 65535 65535 65535"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.Entry);
        app.Pages().Dispatch("write_mbreg", {w.Entry, w.Value});
        EXPECT_TRUE(PumpUntil([&] { return sim.Control(w.Get) == w.Holds; }));
        EXPECT_TRUE(WaitForTold(
            Written(w.Entry, std::string(w.Value) == "AB\"C" ? "AB\\\"C" : w.Value, "ok")));
    }
    // The page is shown what it wrote, read back exactly.
    EXPECT_TRUE(WaitForScript(Value("hr510:i64", "9223372036854775807")));
    EXPECT_TRUE(WaitForScript(Value("hr530:str8", "AB\\\"C")));
    EXPECT_TRUE(WaitForScript(Value("co3", "1")));

    // Refused before anything goes out: the device keeps what it holds.
    const struct {
        const char* Entry;
        const char* Value;
        const char* State;
    } refused[] = {
        {"ir5", "1", "not sent: read only"},
        {"hr40.3", "0", "not sent: read only"},
        {"600", "70000", "not sent: invalid value"},
        {"600", "-40000", "not sent: invalid value"},
        {"hr500:u32:cdab", "1.5", "not sent: invalid value"},
        {"hr500:u32:cdab", "4294967296", "not sent: invalid value"},
        {"hr510:i64", "1e3", "not sent: invalid value"},
        {"hr530:str8", "123456789", "not sent: invalid value"},
        {"co3", "2", "not sent: invalid value"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.Entry) + " <- " + r.Value);
        app.Pages().Dispatch("write_mbreg", {r.Entry, r.Value});
        EXPECT_TRUE(WaitForTold(Written(r.Entry, r.Value, r.State)));
    }
    EXPECT_EQ(sim.Control("get hr 1 600"), "65533");
    EXPECT_EQ(sim.Control("get hr 1 500 2"), "13124 4386");
    EXPECT_EQ(sim.Control("get hr 1 530 5"), "16706 8771 0 0 0");
    EXPECT_EQ(sim.Control("get hr 1 40"), "8");
    app.Shutdown();
}

TEST_F(TypedEntriesTest, ASilentStationCostsTheOthersOnlyItsOwnTimeLimit) {
    TPtyPair pair;
    ASSERT_EQ(pair.Start(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH,
                        {"--rtu", pair.DeviceB(), "--baud", "19200", "--parity", "N", "--live",
                         "0:1", "--live-period", "100", "--unit", "1", "--unit", "2"}),
              "");
    StartForm(RtuSettings(pair.DeviceA()));
    // Station 3 is on the line's list but never answers.
    app.Pages().Dispatch("activate_mbregs", {"1/hr0|2/hr0|3/hr0|2/co0"});
    EXPECT_TRUE(WaitForTold(State("3/hr0", "timeout")));
    EXPECT_TRUE(WaitForTold(State("1/hr0", "ok")));
    EXPECT_TRUE(WaitForTold(State("2/hr0", "ok")));
    EXPECT_TRUE(WaitForScript(Value("2/co0", "0")));
    // Stations 1 and 2 keep their period (1 s): several new values each while 3 fails.
    const size_t mark = window.Scripts.size();
    auto values = [&](const std::string& Name) {
        std::set<std::string> seen;
        for (size_t i = mark; i < window.Scripts.size(); ++i)
            if (window.Scripts[i].rfind("updateMBReg(\"" + Name + "\"", 0) == 0)
                seen.insert(window.Scripts[i]);
        return seen.size();
    };
    EXPECT_TRUE(PumpUntil([&] { return values("1/hr0") >= 3 && values("2/hr0") >= 3; },
                          WaitLimitMs() + 6000));
    // The figures are the station's own: only station 3 times out.
    window.Scripts.clear();
    app.Pages().Dispatch("read_var", {"LINK_STATS"});
    ASSERT_EQ(window.Scripts.size(), 1u);
    const std::string& stats = window.Scripts[0];
    EXPECT_NE(stats.find("{\\\"station\\\":3,"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\\\"timeouts\\\":0"), std::string::npos) << stats;
    app.Shutdown();
}

} // namespace

#endif // MBSIM_PATH
