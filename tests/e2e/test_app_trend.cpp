// The trend view of the running program under Xvfb, against the device simulator: the
// page asks for it with write_var("TREND", ...), and what it plots (read through the
// DevTools protocol from the trend page) is checked against what the simulator served:
// every plotted value of a counting register is one the page was sent, in order, and a
// register the device refused for a while is a gap with the refusal as its state, with
// the captured exchanges behind it. The recording made meanwhile, opened in the view,
// shows the same points. The page's decoder of the columns' bytes takes the edges of
// trendcolumncases.h as the program encodes them. With WEBHMI_TREND_SCREENSHOT set, the
// trend window is saved there as a PNG (the README's picture).
#include "devtools.h"
#include "mbsim_process.h"
#include "tempdir.h"
#include "trendcolumncases.h"
#include "waits.h"
#include "webhmisession.h"

#include <gtest/gtest.h>

#if defined(WEBHMI_PATH) && defined(MBSIM_PATH)

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Standard base64, as the DevTools protocol sends a screenshot.
std::string Base64Decode(const std::string& Text) {
    std::string out;
    int bits = 0, value = 0;
    for (const char c : Text) {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(table, c);
        if (!at || c == '\0')
            continue;
        value = value << 6 | int(at - table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((value >> bits) & 0xFF);
        }
    }
    return out;
}

class TrendTest : public TXvfbTest {
protected:
    void SetUp() override {
        if (!XvfbError.empty())
            GTEST_SKIP() << XvfbError;
        exe = dir.File("webhmi");
        fs::copy_file(WEBHMI_PATH, exe);
        page = dir.File("page.html");
        fs::copy_file(WEBHMI_SOURCE_DIR "/tests/e2e/statepage.html", page);
    }
    std::string Log() const { return "program output:\n" + dir.Read("webhmi.log"); }
    // A boolean expression in the trend page, until it holds.
    bool TrendWaitFor(const std::string& Expression, int TimeoutMs = 15000) {
        return WaitUntil(
            [&] {
                TJson value;
                return trend.Evaluate("!!(" + Expression + ")", value).empty() &&
                       value.Kind == TJson::jBool && value.Bool;
            },
            uint32_t(TimeoutMs), kPageCheckStepMs);
    }
    // A value of the trend page, as JSON.
    TJson TrendValue(const std::string& Expression) {
        TJson value;
        EXPECT_EQ(trend.Evaluate(Expression, value, 30000), "") << Expression;
        return value;
    }
    // Runs a call of the trend page that answers through a promise and waits for it.
    TJson TrendAwait(const std::string& Expression) {
        trend.Evaluate(
            "window.awaited = undefined; (" + Expression +
                ").then(function (r) { window.awaited = r === undefined ? null : r; }); 0",
            ignored);
        EXPECT_TRUE(TrendWaitFor("window.awaited !== undefined", 30000)) << Expression;
        return TrendValue("window.awaited");
    }

    TTempDir dir;
    std::string exe, page;
    TWebhmiSession app;
    TDevToolsClient trend;
    TMbsimProcess sim;
    TJson ignored;
};

} // namespace

TEST_F(TrendTest, PlotsWhatTheDeviceServedWithGapsWhereItRefusedAndRecordsTheSame) {
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100", "--hr", "1000=5",
                                     "--live", "10", "--live-period", "400"}),
              "");
    dir.Write("webhmi.ini",
              "[SETUP]\nHTML=" + page + "\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" +
                  std::to_string(sim.GetPort()) +
                  "\nMODBUS_ID=1\nMODBUS_CAPTURE=1\nRECORD=1\nRECORD_ENTRIES=10|1000\n"
                  "POS_TOP=0\nPOS_LEFT=0\nPOS_WIDTH=700\nPOS_HEIGHT=500\n");
    const std::string dataHome = dir.File("data");
    ASSERT_EQ(app.Start({exe}, Xvfb->Display(), dir.Path(), dir.File("webhmi.log"),
                        {{"XDG_CONFIG_HOME", dir.File("config")}, {"XDG_DATA_HOME", dataHome}}),
              "")
        << Log();
    ASSERT_TRUE(
        app.WaitFor("typeof myextension === 'object' && typeof count === 'function'", 30000))
        << Log();
    app.Eval("myextension.activate_mbregs('10|1000')");
    ASSERT_TRUE(app.WaitFor("count('updateMBReg 1000 5') === 1")) << Log();
    EXPECT_EQ(app.Eval("myextension.write_var('TREND', '10|1000')"), "write_var: OK");
    ASSERT_EQ(trend.Connect(app.DebugPort(), "webhmi://trend/", 30000), "") << Log();
    ASSERT_TRUE(TrendWaitFor("window.trendView && trendView.view.data && "
                             "trendView.view.data.entries.length === 2"))
        << Log();
    EXPECT_EQ(TrendValue("trendView.view.status.entries.join('|')").String, "10|1000");

    // The device refuses register 1000 for a while, then serves it again.
    ASSERT_TRUE(app.WaitFor("calls.filter(c => c.startsWith('updateMBReg 10 ')).length >= 4"));
    ASSERT_EQ(sim.Control("fault exception 1000:2"), "OK");
    ASSERT_TRUE(app.WaitFor("count('updateMBRegState 1000 exception 2') === 1")) << Log();
    WaitUntil([] { return false; }, 2500, 100);
    ASSERT_EQ(sim.Control("clear"), "OK");
    ASSERT_TRUE(app.WaitFor("count('updateMBRegState 1000 ok') === 2")) << Log();
    WaitUntil([] { return false; }, 1500, 100);

    // The last minute, paused, one column per 100 ms.
    TrendAwait("(function () { var v = trendView.view; v.live = false; v.to = Date.now() - 500; "
               "v.from = v.to - 60000; return trendView.refresh(); })()");
    const TJson data = TrendValue("trendView.plain()");
    ASSERT_EQ(data["entries"].Array.size(), 2u);
    const TJson& e10 = data["entries"].Array[0];
    const TJson& e1000 = data["entries"].Array[1];
    ASSERT_EQ(e10["entry"].String, "10");
    ASSERT_EQ(e1000["entry"].String, "1000");
    auto state = [&](const TJson& e, size_t c) {
        return data["states"].Array[size_t(e["state"].Array[c].Number)].String;
    };

    // Register 10: every plotted value was sent to the page, and they only count up.
    std::set<int> served;
    const TJson calls = [&] {
        TJson v;
        app.DevTools().Evaluate("calls.filter(c => c.startsWith('updateMBReg 10 '))"
                                ".map(c => Number(c.split(' ')[2]))",
                                v);
        return v;
    }();
    for (const TJson& v : calls.Array)
        served.insert(int(v.Number));
    ASSERT_GE(served.size(), 4u);
    int plotted = 0, last = -1;
    for (size_t c = 0; c < e10["min"].Array.size(); ++c) {
        for (const TJson* v : {&e10["min"].Array[c], &e10["max"].Array[c]}) {
            if (v->IsNull())
                continue;
            SCOPED_TRACE("column " + std::to_string(c));
            EXPECT_EQ(served.count(int(v->Number)), 1u) << v->Number << " was never served";
            EXPECT_GE(int(v->Number), last);
            last = int(v->Number);
            ++plotted;
        }
    }
    EXPECT_GT(plotted, 20);

    // Register 1000: 5 while ok, a gap while refused, whose state is the refusal. The
    // two columns where it changed hold both: the value, and the refusal as the state.
    int gapColumns = 0, mixedColumns = 0;
    size_t gapColumn = 0;
    bool okBefore = false, okAfter = false;
    for (size_t c = 0; c < e1000["min"].Array.size(); ++c) {
        SCOPED_TRACE("column " + std::to_string(c));
        const std::string s = state(e1000, c);
        const bool gap = e1000["min"].Array[c].IsNull();
        EXPECT_EQ(gap, e1000["max"].Array[c].IsNull());
        if (!gap) {
            EXPECT_EQ(e1000["min"].Array[c].Number, 5);
            EXPECT_EQ(e1000["max"].Array[c].Number, 5);
        }
        if (s == "exception 2" && gap)
            gapColumn = gapColumns++ == 0 ? c : gapColumn;
        else if (s == "exception 2")
            ++mixedColumns;
        else if (s == "ok")
            (gapColumns ? okAfter : okBefore) = true;
    }
    EXPECT_GE(gapColumns, 15) << "about 2.5 s of refusal in columns of 100 ms";
    EXPECT_LE(mixedColumns, 2);
    EXPECT_TRUE(okBefore && okAfter);
    const double step = (data["to"].Number - data["from"].Number) / data["width"].Number;
    const double gapTime = data["from"].Number + (double(gapColumn) + 3.5) * step;
    // What the view says under the cursor there.
    EXPECT_EQ(TrendValue("trendView.valueAt('1000', " + std::to_string(gapTime) + ").state").String,
              "exception 2");

    // The exchanges behind the gap: the refused reads of register 1000.
    const TJson exchanges =
        TrendAwait("ask('exchanges', ['1000', " + std::to_string(gapTime) + "]).then(JSON.parse)");
    ASSERT_FALSE(exchanges.Array.empty()) << Log();
    EXPECT_EQ(exchanges.Array[0]["outcome"].String, "exception 2");
    EXPECT_EQ(exchanges.Array[0]["request"].String.substr(12, 8), "010303E8")
        << "unit 1, read 1000";
    EXPECT_LE(exchanges.Array[0]["time"].String.size(), 29u);

    // The screenshot of the view, for the README.
    if (const char* shot = std::getenv("WEBHMI_TREND_SCREENSHOT")) {
        TJson picture;
        ASSERT_EQ(trend.Call("Page.captureScreenshot", "{\"format\":\"png\"}", picture), "");
        std::ofstream(shot, std::ios::binary) << Base64Decode(picture["data"].String);
    }

    // The recording made meanwhile shows the same points, opened in the view.
    const std::string folder = dataHome + "/webhmi";
    std::string recording;
    for (const auto& item : fs::directory_iterator(folder))
        recording = item.path().string();
    ASSERT_FALSE(recording.empty());
    const std::string columns = "trendView.fetchColumns(" +
                                std::to_string(int64_t(data["from"].Number)) + ", " +
                                std::to_string(int64_t(data["to"].Number)) + ", " +
                                std::to_string(int64_t(data["width"].Number)) + ")";
    const TJson live = TrendAwait(columns + ".then(trendView.plain)");
    const TJson opened =
        TrendAwait("ask('openFile', [" + JsonQuote(recording) + "]).then(function () { return " +
                   columns + "; }).then(trendView.plain)");
    for (size_t e = 0; e < 2; ++e) {
        SCOPED_TRACE(live["entries"].Array[e]["entry"].String);
        for (const char* field : {"min", "max"}) {
            const auto& a = live["entries"].Array[e][field].Array;
            const auto& b = opened["entries"].Array[e][field].Array;
            ASSERT_EQ(a.size(), b.size());
            for (size_t c = 0; c < a.size(); ++c) {
                EXPECT_EQ(a[c].IsNull(), b[c].IsNull()) << field << " column " << c;
                EXPECT_EQ(a[c].Number, b[c].Number) << field << " column " << c;
            }
        }
    }
    ASSERT_TRUE(app.Close());
    EXPECT_EQ(app.ExitCode(), 0) << Log();
}

TEST_F(TrendTest, ThePageDecodesTheColumnsAtTheirEdges) {
    dir.Write("webhmi.ini",
              "[SETUP]\nHTML=" + page + "\nCOMDEV=???\nPOS_WIDTH=600\nPOS_HEIGHT=400\n");
    ASSERT_EQ(
        app.Start({exe}, Xvfb->Display(), dir.Path(), dir.File("webhmi.log"),
                  {{"XDG_CONFIG_HOME", dir.File("config")}, {"XDG_DATA_HOME", dir.File("data")}}),
        "")
        << Log();
    ASSERT_TRUE(app.WaitFor("typeof myextension === 'object'", 30000)) << Log();
    EXPECT_EQ(app.Eval("myextension.write_var('TREND', '')"), "write_var: OK");
    ASSERT_EQ(trend.Connect(app.DebugPort(), "webhmi://trend/", 30000), "") << Log();
    ASSERT_TRUE(TrendWaitFor("window.trendView && trendView.view.status")) << Log();
    // The bytes as a script's array buffer.
    auto buffer = [](const std::string& Bytes) {
        std::string list;
        for (const char c : Bytes) {
            if (!list.empty())
                list += ',';
            list += std::to_string(int(static_cast<unsigned char>(c)));
        }
        return "new Uint8Array([" + list + "]).buffer";
    };
    for (const TTrendColumnsCase& c : TrendColumnsCases()) {
        SCOPED_TRACE(c.Name);
        const TTrendFrame& f = c.Frame;
        const TJson d =
            TrendValue("(function () { var d = trendView.decodeColumns(" +
                       buffer(EncodeTrendColumns(f, c.EndMs)) +
                       "), p = trendView.plain(d); p.x = Array.from(d.x);"
                       " var text = function (v) { return v === null ? null : String(v); };"
                       " p.entries.forEach(function (e) { e.min = e.min.map(text);"
                       " e.max = e.max.map(text); }); return p; })()");
        EXPECT_EQ(d["from"].Number, double(f.From));
        EXPECT_EQ(d["to"].Number, double(f.To));
        EXPECT_EQ(d["end"].Number, double(c.EndMs));
        ASSERT_EQ(d["width"].Number, double(f.Width));
        ASSERT_EQ(d["states"].Array.size(), f.States.size());
        for (size_t i = 0; i < f.States.size(); ++i)
            EXPECT_EQ(d["states"].Array[i].String, f.States[i]);
        ASSERT_EQ(d["x"].Array.size(), 2 * size_t(f.Width));
        EXPECT_EQ(d["x"].Array[0].Number, double(f.From));
        ASSERT_EQ(d["entries"].Array.size(), f.Entries.size());
        for (size_t e = 0; e < f.Entries.size(); ++e) {
            const TJson& entry = d["entries"].Array[e];
            EXPECT_EQ(entry["entry"].String, f.Entries[e].Entry);
            for (size_t col = 0; col < size_t(f.Width); ++col) {
                SCOPED_TRACE("column " + std::to_string(col));
                for (const auto& [got, want] :
                     {std::pair{&entry["min"].Array[col], f.Entries[e].Min[col]},
                      std::pair{&entry["max"].Array[col], f.Entries[e].Max[col]}}) {
                    EXPECT_EQ(got->IsNull(), std::isnan(want));
                    // As text: the protocol's reader takes no subnormal numbers.
                    if (!std::isnan(want)) {
                        EXPECT_EQ(std::strtod(got->String.c_str(), nullptr), want) << got->String;
                    }
                }
                EXPECT_EQ(entry["state"].Array[col].Number, f.Entries[e].State[col]);
            }
        }
    }
    // Bytes that are not the columns, or cut short, are refused with what is wrong.
    const std::string bytes = EncodeTrendColumns(TrendColumnsCases()[1].Frame, 0);
    auto refusal = [&](const std::string& Bytes) {
        return TrendValue("(function () { try { trendView.decodeColumns(" + buffer(Bytes) +
                          "); return ''; } catch (e) { return e.message; } })()")
            .String;
    };
    EXPECT_EQ(refusal("WTC2" + bytes.substr(4)), "not the trend's columns");
    EXPECT_EQ(refusal(bytes.substr(0, 6)), "not the trend's columns");
    EXPECT_EQ(refusal(bytes.substr(0, bytes.size() - 8)), "the trend's columns are cut short");
    ASSERT_TRUE(app.Close());
    EXPECT_EQ(app.ExitCode(), 0) << Log();
}

#endif
