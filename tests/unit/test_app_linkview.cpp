// The link doctor as the user and the page see it: the Link view's text and the
// LINK_STATS answer for a report, and the window's logic around them: hints told once
// on the debug output, figures reset with the device, captures beside the settings.
#include "capturefile.h"
#include "linkview.h"
#include "modbustcp.h"
#include "tempdir.h"
#include "testdriver.h"
#include "testwindow.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A station with every figure set, and a second one that only had a write refused
// for want of a link.
TLinkReport SampleReport() {
    TLinkReport report;
    report.Port = "TCP 127.0.0.1:1502";
    report.TimeLimitMs = 3000;
    TStationFigures f;
    f.Station = 1;
    f.Requests = 20;
    f.Good = 12;
    f.Timeouts = 2;
    f.ExceptionAnswers = 3;
    f.Exceptions[2] = 2;
    f.Exceptions[6] = 1;
    f.Foreign = 1;
    f.Late = 4;
    f.Broken = 1;
    f.Lost = 1;
    f.WritesConfirmed = 5;
    f.WritesRejected = 1;
    f.WritesUnknown = 2;
    f.LatencySamples = 15;
    f.LatencyMedianMs = 1.25;
    f.LatencyP99Ms = 40.5;
    f.LatencyMaxMs = 41;
    report.Stations.push_back(f);
    TStationFigures idle;
    idle.Station = 7;
    idle.WritesNotSent = 1;
    report.Stations.push_back(idle);
    report.Hints.push_back({1, hkLateAnswers, "Station 1 answers \"late\"."});
    return report;
}

TEST(LinkView, TheAnswerToLinkStats) {
    EXPECT_EQ(
        LinkStatsJson(SampleReport()),
        "{\"port\":\"TCP 127.0.0.1:1502\",\"time_limit_ms\":3000,\"capture\":\"\",\"stations\":["
        "{\"station\":1,\"requests\":20,\"good\":12,\"timeouts\":2,\"exceptions\":{\"2\":2,\"6\":1}"
        ","
        "\"foreign\":1,\"late\":4,\"broken\":1,\"lost\":1,"
        "\"latency_ms\":{\"samples\":15,\"median\":1.250,\"p99\":40.500,\"max\":41.000},"
        "\"writes\":{\"confirmed\":5,\"rejected\":1,\"unknown\":2,\"not_sent\":0},"
        "\"hints\":[\"Station 1 answers \\\"late\\\".\"]},"
        "{\"station\":7,\"requests\":0,\"good\":0,\"timeouts\":0,\"exceptions\":{},"
        "\"foreign\":0,\"late\":0,\"broken\":0,\"lost\":0,"
        "\"latency_ms\":{\"samples\":0,\"median\":0.000,\"p99\":0.000,\"max\":0.000},"
        "\"writes\":{\"confirmed\":0,\"rejected\":0,\"unknown\":0,\"not_sent\":1},\"hints\":[]}]}");
    TLinkReport none;
    none.Capture = "/tmp/c.jsonl";
    EXPECT_EQ(LinkStatsJson(none),
              "{\"port\":\"\",\"time_limit_ms\":0,\"capture\":\"/tmp/c.jsonl\",\"stations\":[]}");
}

TEST(LinkView, TheLinkViewText) {
    TLinkReport report = SampleReport();
    report.Capture = "/home/op/webhmi-capture-1.jsonl";
    EXPECT_EQ(LinkViewText(report),
              "TCP 127.0.0.1:1502, the port waits 3000 ms for an answer; capture: "
              "/home/op/webhmi-capture-1.jsonl\n"
              "Station 1: 20 requests: 12 good, 2 time-outs, 3 exceptions (code 2: 2, code 6: 1), "
              "1 foreign, 4 late, 1 broken, 1 lost\n"
              "  latency of the last 15 answers: median 1.2 ms, 99th percentile 40.5 ms, maximum "
              "41.0 ms\n"
              "  writes: 5 confirmed, 1 rejected, 2 unknown (no usable answer), 0 not sent\n"
              "Station 7: 0 requests: 0 good, 0 time-outs, 0 exceptions, 0 foreign, 0 late, 0 "
              "broken, 0 lost\n"
              "  latency: no answers in the window\n"
              "  writes: 0 confirmed, 0 rejected, 0 unknown (no usable answer), 1 not sent\n"
              "Hint: Station 1 answers \"late\".");
    report.Stations.clear();
    report.Hints.clear();
    report.Capture.clear();
    EXPECT_EQ(LinkViewText(report), "TCP 127.0.0.1:1502, the port waits 3000 ms for an answer; "
                                    "capture: off\nNo exchanges since the figures were reset.");
    EXPECT_EQ(LinkViewText(TLinkReport()), "No Modbus device chosen yet; capture: off");
}

// A Modbus TCP device on a port of 127.0.0.1 where nothing answers.
const std::string SRefusedTcpDevice = "MODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=1\n";

// A window started from a settings file that opens no port.
class AppLinkDoctor : public ::testing::Test {
protected:
    void Start(const std::string& Extra = "") {
        dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=?\?\?\n" + Extra);
        app.Start(dir.File("webhmi.ini"));
        PumpFor(50); // deliver the closing events
    }
    // Counts an exchange of station 1 on the TCP driver, as the scan thread would.
    void Record(TLinkOutcome Outcome, uint16_t Late = 0) {
        TExchangeNote note;
        note.Station = 1;
        note.Outcome = Outcome;
        note.LateAnswers = Late;
        app.Devices().TcpDriver()->GetLinkStats().Record(note);
    }
    std::vector<std::string> HintLines() const {
        std::vector<std::string> lines;
        for (const std::string& l : window.Lines)
            if (l.rfind("Link hint: ", 0) == 0)
                lines.push_back(l);
        return lines;
    }
    TTempDir dir;
    TTestWindow window;
    TAppCore& app = window.App;
};

TEST_F(AppLinkDoctor, AHintIsToldOnceWhenItAppears) {
    Start(SRefusedTcpDevice);
    // The TCP device chosen: its figures are shown (nothing answers on its port).
    app.Devices().Choose("TCP");
    EXPECT_EQ(app.Doctor().Report().Port, "TCP 127.0.0.1:1");

    Record(loGood, 2);
    app.Doctor().Tick();
    app.Doctor().Tick();
    // The port waits 3 x 1000 ms: twice that is MODBUS_TIMEOUT=2000 with three tries.
    const std::string late =
        "Link hint: Station 1 answers after the program has given up on the request (late "
        "answers: 2): the time limit is too short for this device or gateway. Answers come "
        "after the port's limit of 3000 ms; set MODBUS_TIMEOUT=2000.";
    EXPECT_EQ(HintLines(), std::vector<std::string>{late});

    // Another kind appears: only it is told.
    Record(loForeign);
    app.Doctor().Tick();
    ASSERT_EQ(HintLines().size(), 2u);
    EXPECT_EQ(HintLines()[1].rfind("Link hint: Station 1 gets answers from another unit", 0), 0u);

    // Reset, the figures say nothing; when late answers come again, told again.
    app.Doctor().ResetFigures();
    EXPECT_TRUE(app.Doctor().Tick().Hints.empty());
    Record(loGood, 1);
    app.Doctor().Tick();
    EXPECT_EQ(HintLines().size(), 3u);
}

// A hint of slow answers names the setting and a value from the longest answer: a
// quarter more, rounded up to 100 ms, at the port's answer limit for that value (TCP:
// the time limit times the tries).
TEST_F(AppLinkDoctor, ASlowAnswerHintNamesTheTimeLimitThatGivesThemTime) {
    const struct {
        const char* Settings;
        uint32_t LatencyMs;
        const char* Ending;
    } cases[] = {
        {"MODBUS_TIMEOUT=200\nMODBUS_TRIES=1\n", 620,
         " Answers take up to 620 ms; set MODBUS_TIMEOUT=800."},
        {"MODBUS_TIMEOUT=200\nMODBUS_TRIES=3\n", 620,
         " Answers take up to 620 ms; set MODBUS_TIMEOUT=300."},
        {"MODBUS_TIMEOUT=100\nMODBUS_TRIES=1\n", 99,
         " Answers take up to 99 ms; set MODBUS_TIMEOUT=200."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Settings);
        TTempDir folder;
        folder.Write("webhmi.ini",
                     std::string("[SETUP]\nCOMDEV=???\n") + SRefusedTcpDevice + c.Settings);
        TTestWindow w;
        w.App.Start(folder.File("webhmi.ini"));
        w.App.Devices().Choose("TCP");
        for (int i = 0; i < 5; ++i) {
            TExchangeNote note;
            note.Station = 1;
            note.Outcome = loGood;
            note.LatencyUs = c.LatencyMs * 1000;
            w.App.Devices().TcpDriver()->GetLinkStats().Record(note);
        }
        const TLinkReport report = w.App.Doctor().Report();
        ASSERT_EQ(report.Hints.size(), 1u);
        EXPECT_EQ(report.Hints[0].Kind, hkSlowAnswers);
        const std::string& text = report.Hints[0].Text;
        ASSERT_GE(text.size(), std::strlen(c.Ending));
        EXPECT_EQ(text.substr(text.size() - std::strlen(c.Ending)), c.Ending) << text;
        w.App.Shutdown();
    }
}

// The value found for a limit that is not the time limit itself: a serial line's
// answer limit adds the pause between the halves and the bytes' time to a share of it.
TEST(LinkView, TheSuggestedTimeLimitIsTheFirstStepThatReachesTheNeed) {
    auto serialLike = [](int32_t TimeoutMs) { return uint32_t(20 + 3 * (16 + TimeoutMs / 4)); };
    const struct {
        uint32_t NeedMs;
        int32_t Expected;
    } cases[] = {
        {1, 100}, {143, 100}, {144, 200}, {775, 1000}, {100000000, kMaxSuggestedTimeoutMs}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.NeedMs);
        EXPECT_EQ(SuggestedTimeoutMs(c.NeedMs, serialLike), c.Expected);
        EXPECT_GE(serialLike(c.Expected),
                  std::min<uint32_t>(c.NeedMs, serialLike(kMaxSuggestedTimeoutMs)));
    }
}

TEST_F(AppLinkDoctor, ThePageAsksForTheFigures) {
    Start(SRefusedTcpDevice);
    app.Pages().Dispatch("read_var", {"LINK_STATS"});
    EXPECT_EQ(
        window.Scripts,
        std::vector<std::string>{"updateVar(\"LINK_STATS\",\"{\\\"port\\\":\\\"\\\",\\\"time_limit_"
                                 "ms\\\":0,\\\"capture\\\":\\\"\\\",\\\"stations\\\":[]}\");"});
    app.Devices().Choose("TCP");
    Record(loTimeout);
    window.Scripts.clear();
    app.Pages().Dispatch("read_var", {"LINK_STATS"});
    ASSERT_EQ(window.Scripts.size(), 1u);
    // The TCP port waits 3 attempts of 1000 ms for an answer.
    EXPECT_NE(window.Scripts[0].find("\\\"time_limit_ms\\\":3000"), std::string::npos)
        << window.Scripts[0];
    EXPECT_NE(window.Scripts[0].find("\\\"timeouts\\\":1"), std::string::npos) << window.Scripts[0];
}

TEST_F(AppLinkDoctor, CapturesGoBesideTheSettingsFile) {
    // Off by default.
    Start();
    EXPECT_EQ(app.Doctor().CaptureFile(), "");
    // Started by the setting: a new file in the settings file's folder.
    TTestWindow second;
    dir.Write("other.ini", "[SETUP]\nCOMDEV=?\?\?\nMODBUS_CAPTURE=1\n");
    second.App.Start(dir.File("other.ini"));
    const std::string file = second.App.Doctor().CaptureFile();
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(dir.Path()));
    EXPECT_EQ(fs::path(file).filename().string().rfind("webhmi-capture-", 0), 0u) << file;
    EXPECT_EQ(fs::path(file).extension(), ".jsonl");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(second.HasLine("Capture started: " + file));
    EXPECT_NE(LinkViewText(second.App.Doctor().Report()).find(file), std::string::npos);
    second.App.Doctor().StopCapture();
    EXPECT_EQ(second.App.Doctor().CaptureFile(), "");
    EXPECT_TRUE(second.HasLine("Capture stopped: " + file));

    // From the panel, for settings in a folder not made yet: the folder is made.
    TTestWindow third;
    third.App.Start(dir.File("later/webhmi.ini"));
    third.App.Doctor().StartCapture();
    EXPECT_EQ(fs::path(third.App.Doctor().CaptureFile()).parent_path(),
              fs::path(dir.File("later")));
    // No error but the default serial device's absence, which is waited for.
    for (const std::string& error : third.Errors)
        EXPECT_EQ(error.rfind("Serial device ", 0), 0u) << error;
    third.App.Doctor().StopCapture();
}

} // namespace
