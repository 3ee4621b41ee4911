// The webhmi program itself under Xvfb, against the device simulator: the page is
// driven and read through the Chromium DevTools protocol on a loopback port.
#include "capturefile.h"
#include "childprocess.h"
#include "devtools.h"
#include "mbsim_process.h"
#include "ptypair.h"
#include "tempdir.h"
#include "testpki.h"
#include "waits.h"
#include "webhmisession.h"

#include <gtest/gtest.h>

#if defined(WEBHMI_PATH) && defined(MBSIM_PATH)

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long a check that something does NOT reach the page gives it to come (a few scans
// of the program); such a wait ends early only when it does come.
constexpr int kQuietMs = 2500;

// The lines of Text.
std::vector<std::string> Split(const std::string& Text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < Text.size()) {
        const size_t end = std::min(Text.find('\n', at), Text.size());
        lines.push_back(Text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Output of a shell command (bounded by `timeout`), or empty.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(("timeout 30 " + command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        ::pclose(p);
    }
    return out;
}

// Counts the times a file of a folder is replaced by a rename (each settings write).
// Creations are watched too: the kernel merges identical events that follow each
// other, and the temporary file created before each rename keeps them apart.
class TRenameCounter {
public:
    TRenameCounter(const std::string& dir, const std::string& name) : FName(name) {
        FFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (FFd >= 0)
            ::inotify_add_watch(FFd, dir.c_str(), IN_MOVED_TO | IN_CREATE);
    }
    ~TRenameCounter() {
        if (FFd >= 0)
            ::close(FFd);
    }
    int Count() {
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while (FFd >= 0 && (n = ::read(FFd, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if ((e->mask & IN_MOVED_TO) && e->len > 0 && FName == e->name)
                    ++FCount;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return FCount;
    }

private:
    std::string FName;
    int FFd = -1;
    int FCount = 0;
};

// Calls the program's channel object the way the web channel protocol does it
// (initialise, then invoke by method index), without the extension's token;
// window.answered tells that the channel has dealt with the call.
const char* const ChannelAttack = R"JS((function () {
    var t = qt.webChannelTransport;
    t.onmessage = function (m) {
      var msg = JSON.parse(m.data);
      if (msg.type === 10 && msg.id === 9002) window.answered = true;
      if (msg.type !== 10 || msg.id !== 9001) return;
      var methods = msg.data.webhmibridge.methods;
      for (var i = 0; i < methods.length; i++) {
        if (methods[i][0] === "Execute") {
          window.invoked = true;
          t.send(JSON.stringify({type: 6, object: "webhmibridge", method: methods[i][1],
                                 args: ["", "write_var", ["COMDEV", "???"]], id: 9002}));
        }
      }
    };
    t.send(JSON.stringify({type: 3, id: 9001}));
    return "sent";
  })())JS";

class WebhmiTest : public TXvfbTest {
protected:
    void SetUp() override {
        if (!XvfbError.empty())
            GTEST_SKIP() << XvfbError;
        exe = dir.File("webhmi");
        fs::copy_file(WEBHMI_PATH, exe);
        page = dir.File("page.html");
        fs::copy_file(WEBHMI_SOURCE_DIR "/tests/e2e/testpage.html", page);
    }
    void WriteSettings(const std::string& settings) {
        dir.Write("webhmi.ini", "[SETUP]\n" + settings);
    }

    // Starts the program (with Options on its command line) and connects to its
    // page; waits until the page can use myextension. The user's configuration
    // folder is one of the test's own.
    void StartApp(const std::vector<std::string>& Options = {}) {
        std::vector<std::string> args{exe};
        args.insert(args.end(), Options.begin(), Options.end());
        ASSERT_EQ(app.Start(args, Xvfb->Display(), dir.Path(), dir.File("webhmi.log"),
                            {{"XDG_CONFIG_HOME", dir.File("config")}}),
                  "")
            << Log();
        ASSERT_TRUE(
            WaitFor("typeof myextension === 'object' && typeof count === 'function'", 30000))
            << Log();
    }

    // Closes the window the normal way and waits for the program to end.
    void CloseApp(int signals = 1) {
        ASSERT_TRUE(app.Close(signals)) << Log();
        EXPECT_EQ(app.ExitCode(), 0) << Log();
    }

    std::string Log() const { return "program output:\n" + dir.Read("webhmi.log"); }
    // Waits until the program's output holds Text; whether it does.
    bool LogShows(const std::string& Text) {
        return WaitUntil([&] { return Log().find(Text) != std::string::npos; }, WaitLimitMs(),
                         kPageCheckStepMs);
    }

    // Evaluates a boolean expression in the page until it holds.
    bool WaitFor(const std::string& expression, int timeoutMs = 10000) {
        return app.WaitFor(expression, timeoutMs);
    }
    // How often the page received exactly this call.
    int Count(const std::string& call) {
        TJson value;
        devtools.Evaluate("count(" + JsonQuote(call) + ")", value);
        return value.Kind == TJson::jNumber ? int(value.Number) : -1;
    }
    bool WaitForCall(const std::string& call, int times = 1, int timeoutMs = 10000) {
        return WaitFor("count(" + JsonQuote(call) + ") >= " + std::to_string(times), timeoutMs);
    }
    std::string Eval(const std::string& expression) { return app.Eval(expression); }

    TTempDir dir;
    std::string exe, page;
    TWebhmiSession app;
    TDevToolsClient& devtools = app.DevTools();
    TMbsimProcess sim;
};

} // namespace

TEST_F(WebhmiTest, TcpDeviceThroughThePage) {
    ASSERT_EQ(
        sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100,110", "--hr", "40=400"}),
        "");
    WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  std::to_string(sim.GetPort()) +
                  "\nMODBUS_ID=1\nPOS_TOP=0\nPOS_LEFT=0\nPOS_WIDTH=800\nPOS_HEIGHT=600\n");
    TRenameCounter writes(dir.Path(), "webhmi.ini");
    StartApp();

    // One update per activated register, with the device's values.
    EXPECT_EQ(Eval("myextension.activate_mbregs('10|11|40')"), "activate_mbregs: OK");
    EXPECT_TRUE(WaitForCall("updateMBReg 10 100")) << Log();
    EXPECT_TRUE(WaitForCall("updateMBReg 11 110"));
    EXPECT_TRUE(WaitForCall("updateMBReg 40 400"));
    // Further scans (hundreds in this time) find the same values: none reaches the page
    // again. The wait ends early only when one does.
    WaitFor("calls.filter(c => c.startsWith('updateMBReg')).length > 3", 1500);
    EXPECT_EQ(Eval("calls.filter(c => c.startsWith('updateMBReg')).join(',')"),
              "updateMBReg 10 100,updateMBReg 11 110,updateMBReg 40 400");

    // A later change in the device reaches the page.
    ASSERT_EQ(sim.Control("set hr 1 11 4242"), "OK");
    EXPECT_TRUE(WaitForCall("updateMBReg 11 4242"));

    // A page write reaches the device; a read answers from the tag.
    EXPECT_EQ(Eval("myextension.write_mbreg('40', '1234')"), "write_mbreg: OK");
    WaitUntil([&] { return sim.Control("get hr 1 40") == "1234"; }, WaitLimitMs(),
              kPageCheckStepMs);
    EXPECT_EQ(sim.Control("get hr 1 40"), "1234");
    EXPECT_EQ(Eval("myextension.read_mbreg('10')"), "read_mbreg: OK");
    EXPECT_TRUE(WaitForCall("updateMBReg 10 100", 2));

    // The variables.
    EXPECT_EQ(Eval("myextension.read_var('COMDEV', 'x')"), "read_var: OK");
    EXPECT_TRUE(WaitForCall("updateVar COMDEV TCP"));
    EXPECT_EQ(Eval("myextension.read_var('COMDEV_LIST')"), "read_var: OK");
    EXPECT_TRUE(WaitFor("calls.some(c => c.startsWith('updateVar COMDEV_LIST TCP'))"));

    // Calls with anything but strings answer undefined and send nothing.
    EXPECT_EQ(Eval("String(myextension.write_mbreg(40, 99))"), "undefined");
    EXPECT_EQ(Eval("String(myextension.write_mbreg('40'))"), "undefined");
    EXPECT_EQ(Eval("String(myextension.read_mbreg(10))"), "undefined");
    EXPECT_EQ(Eval("String(myextension.write_var('COMDEV', null))"), "undefined");
    EXPECT_EQ(Eval("String(myextension.read_var())"), "undefined");
    EXPECT_EQ(Eval("String(myextension.activate_mbregs(['10']))"), "undefined");
    Eval("myextension.read_var('COMDEV')"); // messages arrive in order: this one last
    EXPECT_TRUE(WaitForCall("updateVar COMDEV TCP", 2));
    EXPECT_EQ(Count("updateMBReg 10 100"), 2);
    EXPECT_EQ(sim.Control("get hr 1 40"), "1234");

    // A screenshot of the window shows the page.
    const std::string shot = dir.File("shot.png");
    if (ProgramOnPath("import")) {
        Shell("import -display " + Xvfb->Display() + " -window root " + shot);
        ASSERT_TRUE(fs::exists(shot));
        const std::string colours =
            Shell("convert " + shot + " -crop 800x500+0+0 +repage -format %k info:");
        EXPECT_GT(std::atoi(colours.c_str()), 20) << "the page area looks blank";
        const std::string background =
            Shell("convert " + shot + " -crop 1x1+790+300 +repage -format '%[hex:u]' info:");
        EXPECT_EQ(background.substr(0, 6), "FDF6E3"); // the test page's background
    }

    // Closing the device through the page, then opening it again.
    EXPECT_EQ(Eval("myextension.write_var('COMDEV', '?\?\?')"), "write_var: OK");
    Eval("myextension.read_var('COMDEV')");
    EXPECT_TRUE(WaitForCall("updateVar COMDEV ???"));
    ASSERT_EQ(sim.Control("set hr 1 10 5"), "OK");
    WaitFor("count('updateMBReg 10 5') > 0", kQuietMs); // ends early only when one comes
    EXPECT_EQ(Count("updateMBReg 10 5"), 0);
    Eval("myextension.write_var('COMDEV', 'TCP')");
    EXPECT_TRUE(WaitForCall("updateMBReg 10 5"));

    // Content from elsewhere gets no extension, and the channel ignores its calls.
    TJson ignored;
    ASSERT_EQ(devtools.Call("Page.navigate",
                            "{\"url\":\"data:text/html,<title>other</title><p>other</p>\"}",
                            ignored),
              "");
    ASSERT_TRUE(WaitFor("location.protocol === 'data:'"));
    EXPECT_EQ(Eval("typeof myextension"), "undefined");
    // Speak the channel's protocol directly, as a hostile page could: without the
    // injected script's token, from a page that is not a local file.
    Eval(ChannelAttack);
    EXPECT_TRUE(WaitFor("window.invoked === true"));  // the call did reach the channel
    EXPECT_TRUE(WaitFor("window.answered === true")); // and the channel dealt with it
    ASSERT_EQ(
        devtools.Call("Page.navigate", "{\"url\":" + JsonQuote("file://" + page) + "}", ignored),
        "");
    ASSERT_TRUE(WaitFor("location.protocol === 'file:' && typeof count === 'function'"));
    // The same from the local page itself: still no token.
    Eval(ChannelAttack);
    EXPECT_TRUE(WaitFor("window.invoked === true"));
    EXPECT_TRUE(WaitFor("window.answered === true"));
    Eval("myextension.read_var('COMDEV')");
    EXPECT_TRUE(WaitForCall("updateVar COMDEV TCP"));

    // Closing (asked twice) writes the settings once, the keys in their order.
    CloseApp(2);
    EXPECT_EQ(writes.Count(), 8);
    const std::string port = std::to_string(sim.GetPort());
    EXPECT_EQ(dir.Read("webhmi.ini"),
              "[SETUP]\nHTML=" + page +
                  "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" + port +
                  "\nMODBUS_ID=1\nPOS_TOP=0\nPOS_LEFT=0\nPOS_WIDTH=800\nPOS_HEIGHT=600\n"
                  "COMPORT=/dev/ttyUSB0\n");
}

TEST_F(WebhmiTest, RtuDeviceOnAPseudoTerminal) {
    TPtyPair pair;
    ASSERT_EQ(pair.Start(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--rtu", pair.DeviceB(), "--baud", "38400", "--parity", "N",
                                     "--stop", "2", "--unit", "3", "--hr", "5=55,66"}),
              "");
    WriteSettings("HTML=" + page + "\nCOMDEV=RTU\nCOMPORT=" + pair.DeviceA() +
                  "\nBAUD=38400\nDATA=8\nSTOP=2\nPAR=NONE\nMODBUS_ID=3\n");
    StartApp();
    Eval("myextension.activate_mbregs('5|6')");
    EXPECT_TRUE(WaitForCall("updateMBReg 5 55")) << Log();
    EXPECT_TRUE(WaitForCall("updateMBReg 6 66"));
    Eval("myextension.write_mbreg('6', '0x10')");
    EXPECT_TRUE(WaitForCall("updateMBReg 6 16"));
    EXPECT_EQ(sim.Control("get hr 3 6"), "16");
    Eval("myextension.read_var('COMDEV')");
    EXPECT_TRUE(WaitForCall("updateVar COMDEV RTU"));
    CloseApp();
    const std::string ini = dir.Read("webhmi.ini");
    EXPECT_NE(ini.find("COMDEV=RTU\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("COMPORT=" + pair.DeviceA() + "\n"), std::string::npos) << ini;
}

// Register lists a page should not send: a million entries, a megabyte without a
// delimiter, an address outside the Modbus registers. Each is refused with an error
// on the debug output while the window keeps answering the page; a list refused as
// a whole leaves the registers asked for before scanned; SIGTERM still closes the
// program normally.
TEST_F(WebhmiTest, BadRegisterListsAreRefusedAndTheWindowStaysResponsive) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100", "--hr", "4464=44"}),
              "");
    WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  std::to_string(sim.GetPort()) + "\nMODBUS_ID=1\n");
    StartApp();
    struct Case {
        const char* name;
        const char* list; // a script expression
        const char* error;
        const char* value; // register 10 is set to this and reaches the page, or ""
    };
    const Case cases[] = {
        {"outside the Modbus range", "'10|70000'",
         "Register address outside the Modbus range 0 to 65535: \"70000\"", "100"},
        {"a million entries", "'1|'.repeat(1000000)",
         "Too many registers in one list: 1000000, at most 65536", "101"},
        {"a megabyte of digits", "'7'.repeat(1 << 20)",
         "Invalid register address: \"77777777777777777777777777777777...\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int answered = Count("updateVar COMDEV TCP");
        EXPECT_EQ(Eval(std::string("myextension.activate_mbregs(") + c.list + ")"),
                  "activate_mbregs: OK");
        Eval("myextension.read_var('COMDEV')"); // answered after the list was dealt with
        EXPECT_TRUE(WaitForCall("updateVar COMDEV TCP", answered + 1)) << Log();
        EXPECT_NE(dir.Read("webhmi.log").find(c.error), std::string::npos) << Log();
        if (*c.value) {
            ASSERT_EQ(sim.Control(std::string("set hr 1 10 ") + c.value), "OK");
            EXPECT_TRUE(WaitForCall(std::string("updateMBReg 10 ") + c.value)) << Log();
        }
    }
    // 70000 never became register 4464.
    EXPECT_EQ(Eval("calls.filter(c => c.startsWith('updateMBReg 4464') || "
                   "c.startsWith('updateMBReg 70000')).join(',')"),
              "");
    CloseApp();
    EXPECT_NE(dir.Read("webhmi.ini").find("COMDEV=TCP\n"), std::string::npos);
}

// Closing with 2,000 registers on a device that took a request and never answers:
// SIGTERM ends the program normally and soon, without sending the device anything
// more, and the settings are written as usual.
TEST_F(WebhmiTest, ClosingWithASilentDeviceEndsNormally) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0"}), "");
    WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  std::to_string(sim.GetPort()) + "\nMODBUS_ID=1\n");
    StartApp();
    Eval("myextension.activate_mbregs(Array.from({length: 2000}, (_, i) => i).join('|'))");
    EXPECT_TRUE(WaitForCall("updateMBReg 1999 0")) << Log();
    ASSERT_EQ(sim.Control("fault silent on"), "OK");
    const long before = sim.Requests();
    // A request now waits.
    WaitUntil([&] { return sim.Requests() != before; }, WaitLimitMs(), kPageCheckStepMs);
    const long waiting = sim.Requests();
    ASSERT_GT(waiting, before);
    const auto closing = Clock::now();
    CloseApp();
    // Waiting on the device took 21 s once; the program now ends in about 0.1 s (see
    // bench_app --silent-close), so this bound leaves room for a busy machine.
    EXPECT_LT(Clock::now() - closing, std::chrono::seconds(5));
    EXPECT_LE(sim.Requests() - waiting, 1);
    EXPECT_NE(dir.Read("webhmi.ini").find("COMDEV=TCP\n"), std::string::npos);
}

TEST_F(WebhmiTest, NoSettingsFileGivesTheDefaults) {
    // The default serial device must not exist here: the program would open it.
    if (fs::exists("/dev/ttyUSB0"))
        GTEST_SKIP() << "/dev/ttyUSB0 exists on this machine";
    // With no settings beside the program the user's file is used, and the default
    // page "app.html" is looked up in its folder.
    const std::string config = dir.File("config/webhmi");
    fs::create_directories(config);
    fs::rename(page, config + "/app.html");
    page = config + "/app.html";
    TRenameCounter writes(config, "webhmi.ini");
    StartApp();
    Eval("myextension.read_var('COMDEV')");
    EXPECT_TRUE(WaitForCall("updateVar COMDEV ???")) << Log();
    CloseApp();
    EXPECT_EQ(writes.Count(), 8);
    EXPECT_EQ(dir.Read("config/webhmi/webhmi.ini"),
              "[SETUP]\nCOMDEV=???\nCOMPORT=/dev/ttyUSB0\nMODBUS_IP_ADDR=192.168.1.10\n"
              "MODBUS_IP_PORT=502\nPOS_TOP=260\nPOS_LEFT=807\nPOS_HEIGHT=622\nPOS_WIDTH=554\n");
    EXPECT_FALSE(fs::exists(dir.File("webhmi.ini")));
}

TEST_F(WebhmiTest, SettingsAndPageFromTheCommandLine) {
    // Named relative to the folder the program is started in; the page named in the
    // settings does not exist, so only the command line's page can show.
    fs::create_directories(dir.File("site"));
    dir.Write("site/plant.ini", "[SETUP]\nHTML=nowhere.html\nCOMDEV=?\?\?\n");
    StartApp({"--settings", "site/plant.ini", "--page=page.html"});
    Eval("myextension.read_var('COMDEV')");
    EXPECT_TRUE(WaitForCall("updateVar COMDEV ???")) << Log();
    CloseApp();
    // The settings went back to the file named, the page of this run was not saved,
    // and no other settings file appeared.
    const std::string ini = dir.Read("site/plant.ini");
    EXPECT_EQ(ini.rfind("[SETUP]\nHTML=nowhere.html\nCOMDEV=???\n", 0), 0u) << ini;
    EXPECT_NE(ini.find("\nPOS_WIDTH="), std::string::npos) << ini;
    EXPECT_FALSE(fs::exists(dir.File("webhmi.ini")));
    EXPECT_FALSE(fs::exists(dir.File("config")));
}

// A page with the state functions knows what it shows: a refused register and back,
// the link and its registers through a device restart, a write while the link is down
// refused at once (never sent later) and a write afterwards confirmed by the device.
TEST_F(WebhmiTest, ThePageKnowsWhatItShowsThroughADeviceRestart) {
    fs::copy_file(WEBHMI_SOURCE_DIR "/tests/e2e/statepage.html", page,
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(
        sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100", "--exception", "40:2"}),
        "");
    const std::string port = std::to_string(sim.GetPort());
    WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  port + "\nMODBUS_ID=1\n");
    StartApp();
    EXPECT_TRUE(WaitForCall("updateLinkState connected TCP")) << Log();

    Eval("myextension.activate_mbregs('10|40')");
    EXPECT_TRUE(WaitForCall("updateMBRegState 10 ok"));
    EXPECT_TRUE(WaitForCall("updateMBRegState 40 exception 2"));
    EXPECT_TRUE(WaitForCall("updateMBReg 10 100"));
    Eval("myextension.write_mbreg('40', '3')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 40 3 exception 2"));
    ASSERT_EQ(sim.Control("clear"), "OK");
    EXPECT_TRUE(WaitForCall("updateMBRegState 40 ok"));
    EXPECT_EQ(Count("updateMBRegState 10 ok"), 1); // told on changes only

    // The device restarts.
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_TRUE(WaitForCall("updateLinkState reconnecting TCP"));
    EXPECT_TRUE(WaitForCall("updateMBRegState 10 no link"));
    EXPECT_TRUE(WaitForCall("updateMBRegState 40 no link"));
    Eval("myextension.write_mbreg('10', '7')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 10 7 not sent: no link"));
    Eval("myextension.read_var('LINK_STATE')");
    EXPECT_TRUE(WaitForCall("updateVar LINK_STATE reconnecting TCP"));
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:" + port, "--hr", "10=200"}), "");
    EXPECT_TRUE(WaitForCall("updateLinkState connected TCP", 2, 20000));
    EXPECT_TRUE(WaitForCall("updateMBRegState 10 ok", 2));
    EXPECT_TRUE(WaitForCall("updateMBReg 10 200"));
    EXPECT_EQ(sim.Control("get hr 1 10"), "200"); // the refused write never came
    Eval("myextension.write_mbreg('10', '8')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 10 8 ok"));
    EXPECT_EQ(sim.Control("get hr 1 10"), "8");
    EXPECT_EQ(Eval("calls.filter(c => c.startsWith('updateLinkState')).slice(-3).join(',')"),
              "updateLinkState connected TCP,updateLinkState reconnecting TCP,"
              "updateLinkState connected TCP");
    EXPECT_EQ(Eval("calls.filter(c => c.startsWith('updateMBRegWrite')).join(',')"),
              "updateMBRegWrite 40 3 exception 2,updateMBRegWrite 10 7 not sent: no link,"
              "updateMBRegWrite 10 8 ok");

    // A page from elsewhere that defines the functions is told nothing: neither when it
    // loads nor when the link and the registers (still active) lose their device.
    const std::string other =
        "data:text/html,<script>window.calls=[];function updateLinkState(s){calls.push(s)}"
        "function updateMBRegState(a,s){calls.push(s)}</script>";
    TJson ignored;
    ASSERT_EQ(devtools.Call("Page.navigate", "{\"url\":" + JsonQuote(other) + "}", ignored), "");
    ASSERT_TRUE(WaitFor("location.protocol === 'data:' && Array.isArray(window.calls)"));
    ASSERT_EQ(sim.Stop(), 0);
    WaitFor("window.calls.length > 0", kQuietMs); // ends early only when one comes
    EXPECT_EQ(Eval("String(window.calls.length)"), "0");
    CloseApp();
}

// Typed entries through the running program's page: several tables, types and byte
// orders and a second station; each callback names the entry by the page's own text,
// with its value and state. A typed write reaches the device in one request; a value
// out of the type's range and a write to an input register are refused and send
// nothing.
TEST_F(WebhmiTest, TypedEntriesOfSeveralTablesTypesAndStations) {
    fs::copy_file(WEBHMI_SOURCE_DIR "/tests/e2e/statepage.html", page,
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp",     "127.0.0.1:0",
                                     "--unit",    "1",
                                     "--unit",    "2",
                                     "--ir",      "1:30=f32:230.1",
                                     "--hr",      "1:100=u32:287454020:cdab",
                                     "--hr",      "1:200=str8:PUMP-7",
                                     "--coil",    "1:5=1",
                                     "--hr",      "2:0=i16:-2",
                                     "--hr",      "1:300=u64:18446744073709551615",
                                     "--control", "0"}),
              "");
    WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  std::to_string(sim.GetPort()) + "\nMODBUS_ID=1\n");
    StartApp();
    EXPECT_EQ(Eval("myextension.activate_mbregs('ir30:f32|hr100:U32:CDAB|hr200:str8|co5|2/hr0:i16|"
                   "hr300:u64|10')"),
              "activate_mbregs: OK");
    const char* const shown[][2] = {
        {"ir30:f32", "230.1"},
        {"hr100:U32:CDAB", "287454020"},
        {"hr200:str8", "PUMP-7"},
        {"co5", "1"},
        {"2/hr0:i16", "-2"},
        {"hr300:u64", "18446744073709551615"},
        {"10", "0"},
    };
    for (const auto& [entry, value] : shown) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(WaitForCall(std::string("updateMBReg ") + entry + " " + value)) << Log();
        EXPECT_TRUE(WaitForCall(std::string("updateMBRegState ") + entry + " ok"));
    }

    // Typed writes: a 32-bit value in one request, a coil, the second station.
    Eval("myextension.write_mbreg('hr100:U32:CDAB', '4294967295')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite hr100:U32:CDAB 4294967295 ok"));
    EXPECT_EQ(sim.Control("get hr 1 100 2"), "65535 65535");
    Eval("myextension.write_mbreg('co5', '0')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite co5 0 ok"));
    EXPECT_TRUE(WaitForCall("updateMBReg co5 0"));
    Eval("myextension.write_mbreg('2/hr0:i16', '-300')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 2/hr0:i16 -300 ok"));
    EXPECT_EQ(sim.Control("get hr 2 0"), "65236");
    EXPECT_TRUE(WaitForCall("updateMBReg 2/hr0:i16 -300"));

    // Refused before anything goes out.
    Eval("myextension.write_mbreg('10', '70000')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 10 70000 not sent: invalid value"));
    Eval("myextension.write_mbreg('ir30:f32', '1')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite ir30:f32 1 not sent: read only"));
    EXPECT_EQ(sim.Control("get hr 1 10"), "0");
    EXPECT_EQ(sim.Control("get ir 1 30 2"), "17254 6554");
    CloseApp();
}

// Modbus/TCP Security through the page: the simulator serves TLS; the page reads and
// writes, a write the device refuses with exception 1 gets the role's hint in the link
// statistics. The device then comes back with a certificate for another host: the page
// is told the refusal in words that name what the certificate is for and the pin to
// set, and nothing is pinned by itself.
TEST_F(WebhmiTest, TlsDeviceThroughThePage) {
    fs::copy_file(WEBHMI_SOURCE_DIR "/tests/e2e/statepage.html", page,
                  fs::copy_options::overwrite_existing);
    TTestPki pki;
    auto simArgs = [&](const std::string& Address, const std::string& Cert) {
        return std::vector<std::string>{"--tcp",
                                        Address,
                                        "--hr",
                                        "10=100,110",
                                        "--exception",
                                        "30:1",
                                        "--tls",
                                        "--tls-cert",
                                        pki.File(Cert),
                                        "--tls-key",
                                        pki.File("device.key"),
                                        "--tls-ca",
                                        pki.File("ca.pem")};
    };
    ASSERT_EQ(sim.Start(MBSIM_PATH, simArgs("127.0.0.1:0", "device.pem")), "");
    const std::string port = std::to_string(sim.GetPort());
    WriteSettings("HTML=" + page + "\nCOMDEV=TLS\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  port + "\nMODBUS_ID=1\nMODBUS_TLS_CERT=" + pki.File("client.pem") +
                  "\nMODBUS_TLS_KEY=" + pki.File("client.key") +
                  "\nMODBUS_TLS_CA=" + pki.File("ca.pem") + "\n");
    StartApp();
    EXPECT_TRUE(WaitForCall("updateLinkState connected TLS")) << Log();

    Eval("myextension.activate_mbregs('10|11|30')");
    EXPECT_TRUE(WaitForCall("updateMBReg 10 100")) << Log();
    EXPECT_TRUE(WaitForCall("updateMBReg 11 110"));
    EXPECT_EQ(Eval("myextension.write_mbreg('11', '4321')"), "write_mbreg: OK");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 11 4321 ok"));
    EXPECT_EQ(sim.Control("get hr 1 11"), "4321");
    EXPECT_TRUE(WaitForCall("updateMBReg 11 4321"));
    Eval("myextension.write_mbreg('30', '1')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 30 1 exception 1"));
    // The link statistics tell the program's role and, once the doctor saw the refusal,
    // the role's hint; the page asks again until they do.
    const std::string roleHint = "calls.some(c => c.startsWith('updateVar LINK_STATS') && "
                                 "c.includes('\"role\":\"operator\"') && "
                                 "c.includes('may not allow'))";
    EXPECT_TRUE(WaitUntil(
        [&] {
            Eval("myextension.read_var('LINK_STATS')");
            return Eval("String(" + roleHint + ")") == "true";
        },
        WaitLimitMs(), 2 * kPageCheckStepMs))
        << Eval("calls.filter(c => c.startsWith('updateVar LINK_STATS')).join('\\n')");

    // The device comes back at the same address with a certificate the CA issued for
    // another host.
    ASSERT_EQ(sim.Stop(), 0);
    ASSERT_EQ(sim.Start(MBSIM_PATH, simArgs("127.0.0.1:" + port, "othername.pem")), "");
    const std::string refused =
        "updateLinkState failed TLS: The device's certificate is for meter-7.plant.example, "
        "192.0.2.7, not for 127.0.0.1 (subject CN=mbsim device,O=webhmi test); if this is the "
        "right device, pin it with MODBUS_TLS_PIN=" +
        pki.Pin("othername.pem") + ".";
    EXPECT_TRUE(WaitForCall(refused, 1, 20000))
        << Eval("calls.filter(c => c.startsWith('updateLinkState')).join('\\n')");
    Eval("myextension.read_var('LINK_STATE')");
    EXPECT_TRUE(WaitForCall("updateVar LINK_STATE" + refused.substr(15)));
    Eval("myextension.write_mbreg('11', '5')");
    EXPECT_TRUE(WaitForCall("updateMBRegWrite 11 5 not sent: no link"));
    EXPECT_EQ(sim.Control("get hr 1 11"), "110");
    CloseApp();
    // Nothing was pinned by itself, and the key never left its file.
    EXPECT_NE(dir.Read("webhmi.ini").find("MODBUS_TLS_PIN=\n"), std::string::npos)
        << dir.Read("webhmi.ini");
    EXPECT_EQ(Log().find("PRIVATE KEY"), std::string::npos);
}

// A page written before the state functions existed works as it did, and its console
// shows no error for the functions it does not define; an error of its own does show.
TEST_F(WebhmiTest, APageWithoutTheStateFunctionsSeesNoError) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100"}), "");
    WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  std::to_string(sim.GetPort()) + "\nMODBUS_ID=1\n");
    StartApp();
    Eval("myextension.activate_mbregs('10|11')");
    EXPECT_TRUE(WaitForCall("updateMBReg 10 100")) << Log();
    Eval("myextension.write_mbreg('10', '5')");
    Eval("myextension.write_mbreg('99', '5')");
    EXPECT_TRUE(WaitForCall("updateMBReg 10 5"));
    Eval("myextension.read_var('LINK_STATE')");
    EXPECT_TRUE(WaitForCall("updateVar LINK_STATE connected TCP"));
    ASSERT_EQ(sim.Stop(), 0);
    // Asks again until an answer tells of the lost link.
    WaitUntil(
        [&] {
            if (Count("updateVar LINK_STATE reconnecting TCP") != 0)
                return true;
            Eval("myextension.read_var('LINK_STATE')");
            return false;
        },
        WaitLimitMs(), 2 * kPageCheckStepMs);
    ASSERT_EQ(Count("updateVar LINK_STATE reconnecting TCP"), 1);
    Eval("myextension.write_mbreg('10', '6')");
    Eval("myextension.activate_mbregs('12')");

    Eval("setTimeout(function () { notDefinedAnywhere(); }, 0)");
    LogShows("notDefinedAnywhere");
    const std::string log = Log();
    ASSERT_NE(log.find("notDefinedAnywhere"), std::string::npos) << log;
    for (const char* function : {"updateMBRegState", "updateMBRegWrite", "updateLinkState"})
        EXPECT_EQ(log.find(function), std::string::npos) << function << "\n" << log;
    CloseApp();
}

// A field problem taken home. A session against a device with faults (a refused block
// and write, another unit answering, a device that hangs, an answer that comes after
// the program gave up) is captured (MODBUS_CAPTURE); the simulator replays the capture
// (mbsim --replay) to the unchanged program, and the page sees the same sequence of
// values and states of every register and the same write outcomes, the link doctor
// the same faults.
TEST_F(WebhmiTest, ACapturedFieldProblemReplaysAtTheDesk) {
    fs::copy_file(WEBHMI_SOURCE_DIR "/tests/e2e/statepage.html", page,
                  fs::copy_options::overwrite_existing);
    // Each step: a line for the simulator (field run only), a page action (both runs),
    // then the page call (and how many of it) that ends the step.
    struct TStep {
        const char* Control;
        const char* Action;
        const char* Call;
        int Times;
    };
    const TStep steps[] = {
        {"", "myextension.activate_mbregs('10|11|12')", "updateMBRegState 10 ok", 1},
        {"set hr 1 11 111", "", "updateMBReg 11 111", 1},
        // Register 12 refused: the block read of 10..12 and the write to it.
        {"fault exception 12:2", "", "updateMBRegState 10 exception 2", 1},
        {"", "myextension.write_mbreg('12', '5')", "updateMBRegWrite 12 5 exception 2", 1},
        {"clear", "", "updateMBRegState 10 ok", 2},
        {"fault wrong-unit on", "", "updateMBRegState 10 comm error", 1},
        {"clear", "", "updateMBRegState 10 ok", 3},
        {"fault silent on", "", "updateMBRegState 10 timeout", 1},
        {"clear", "", "updateMBRegState 10 ok", 4},
        // Answered 3.5 s late: after the program gave up (3 attempts of 1 s).
        {"fault late 10:3500", "", "updateMBRegState 10 timeout", 2},
        {"", "", "updateMBRegState 10 ok", 5},
        {"", "myextension.write_mbreg('12', '77')", "updateMBRegWrite 12 77 ok", 1},
        {"", "", "updateMBReg 12 77", 1},
    };
    auto settings = [&](int Port) {
        WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                      std::to_string(Port) + "\nMODBUS_ID=1\nMODBUS_CAPTURE=1\n");
    };
    // Runs the steps; what the page was told of the registers and writes, and the
    // capture file the run wrote.
    struct TRun {
        std::vector<std::string> Calls;
        std::string LinkStats;
        std::string Capture;
    };
    auto run = [&](bool Field) {
        TRun result;
        StartApp();
        for (const TStep& step : steps) {
            SCOPED_TRACE(step.Call);
            if (Field && *step.Control) {
                EXPECT_EQ(sim.Control(step.Control), "OK");
            }
            if (*step.Action)
                Eval(step.Action);
            EXPECT_TRUE(WaitForCall(step.Call, step.Times, 20000)) << Log();
        }
        Eval("myextension.read_var('LINK_STATS')");
        EXPECT_TRUE(WaitFor("calls.some(c => c.startsWith('updateVar LINK_STATS'))"));
        result.LinkStats = Eval("calls.filter(c => c.startsWith('updateVar LINK_STATS'))[0]");
        result.Calls = Split(Eval("calls.filter(c => /^updateMBReg(State|Write)? /.test(c))"
                                  ".join('\\n')"));
        CloseApp();
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("webhmi-capture-", 0) == 0 && name.find(".jsonl") != std::string::npos)
                result.Capture = entry.path().string();
        }
        return result;
    };

    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100,110,120"}), "");
    settings(sim.GetPort());
    const TRun field = run(true);
    ASSERT_NE(field.Capture, "") << Log();
    ASSERT_EQ(sim.Stop(), 0);
    const std::string capture = dir.File("field.jsonl");
    fs::rename(field.Capture, capture);

    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--replay", capture}), "");
    settings(sim.GetPort());
    const TRun desk = run(false);
    ASSERT_NE(desk.Capture, "") << Log();

    // Every register's values and states in the same order, and the same writes.
    auto of = [](const std::vector<std::string>& Calls, const std::string& Prefix) {
        std::vector<std::string> out;
        for (const std::string& c : Calls)
            if (c.rfind(Prefix, 0) == 0)
                out.push_back(c);
        // The replay ends where the capture ended: a desk run that outlasts it may see
        // the link go before the program closes.
        while (!out.empty() && out.back().size() > 8 &&
               out.back().compare(out.back().size() - 8, 8, " no link") == 0)
            out.pop_back();
        return out;
    };
    for (const char* prefix :
         {"updateMBReg 10 ", "updateMBReg 11 ", "updateMBReg 12 ", "updateMBRegState 10 ",
          "updateMBRegState 11 ", "updateMBRegState 12 ", "updateMBRegWrite "}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(of(desk.Calls, prefix), of(field.Calls, prefix));
    }
    EXPECT_EQ(of(field.Calls, "updateMBRegWrite "),
              (std::vector<std::string>{"updateMBRegWrite 12 5 exception 2",
                                        "updateMBRegWrite 12 77 ok"}));
    // The link doctor saw the same faults: the late answer, the foreign ones.
    for (const TRun* r : {&field, &desk}) {
        EXPECT_EQ(r->LinkStats.find("\"late\":0,"), std::string::npos) << r->LinkStats;
        EXPECT_EQ(r->LinkStats.find("\"foreign\":0,"), std::string::npos) << r->LinkStats;
        EXPECT_NE(r->LinkStats.find("\"exceptions\":{\"2\":"), std::string::npos) << r->LinkStats;
    }
    // Both captures tell the same story, exchange kinds in the same order.
    auto story = [](const std::string& File) {
        std::vector<std::string> kinds;
        for (const std::string& outcome : CaptureColumn(ReadCaptureFile(File), "outcome"))
            if (kinds.empty() || kinds.back() != outcome)
                kinds.push_back(outcome);
        // Closing the program may cut the exchange then under way: it ends the story
        // as "lost" in one run and not in the other.
        if (!kinds.empty() && kinds.back() == "lost")
            kinds.pop_back();
        return kinds;
    };
    EXPECT_EQ(story(desk.Capture), story(capture));
    EXPECT_EQ(story(capture), (std::vector<std::string>{"ok", "exception 2", "ok", "foreign", "ok",
                                                        "timeout", "ok", "timeout", "ok"}));
}

// Register values reach the page in bursts: a page function that throws for one
// register keeps neither the calls after it from the page nor its error from the log.
TEST_F(WebhmiTest, AValueThePageThrowsOnKeepsNoOtherFromIt) {
    ASSERT_EQ(
        sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100,110", "--hr", "40=400"}),
        "");
    WriteSettings("HTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  std::to_string(sim.GetPort()) + "\nMODBUS_ID=1\n");
    StartApp();
    Eval("window.updateMBReg = (function (record) { return function (a, v) { record(a, v); "
         "if (a === '10') throw new Error('pageFaultAt' + a); }; })(window.updateMBReg)");
    Eval("myextension.activate_mbregs('10|11|40')");
    EXPECT_TRUE(WaitForCall("updateMBReg 40 400")) << Log();
    EXPECT_EQ(Eval("calls.filter(c => c.startsWith('updateMBReg')).slice(0, 3).join(',')"),
              "updateMBReg 10 100,updateMBReg 11 110,updateMBReg 40 400");
    LogShows("pageFaultAt10");
    EXPECT_NE(Log().find("pageFaultAt10"), std::string::npos) << Log();
    CloseApp();
}

// Help, version and mistakes need no display: nothing of the toolkit starts.
TEST(WebhmiCommandLine, AnswersWithoutADisplay) {
    TTempDir dir;
    const struct {
        std::vector<std::string> Options;
        int Status;
        const char* Starts;
    } cases[] = {
        {{"--help"}, 0, "Usage: webhmi [--settings FILE] [--page FILE]\n"},
        {{"--version"}, 0, "webhmi "},
        {{"--verbose"}, 2, "webhmi: unknown option '--verbose'\nUsage: webhmi "},
        {{"--settings"}, 2, "webhmi: a file name must follow '--settings'\n"},
        {{"page.html"}, 2, "webhmi: unexpected argument 'page.html'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Options.front());
        std::vector<std::string> args{WEBHMI_PATH};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        const std::string log = "out-" + std::to_string(&c - cases);
        TChildProcess program;
        ASSERT_EQ(program.Start(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, dir.File(log)),
                  "");
        ASSERT_TRUE(program.WaitExit(10000));
        EXPECT_EQ(program.ExitCode(), c.Status);
        const std::string out = dir.Read(log);
        EXPECT_EQ(out.rfind(c.Starts, 0), 0u) << out;
    }
}

#endif
