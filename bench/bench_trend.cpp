// The trend and the recorder at the rate of a busy night: 200 entries, each changing
// once a second, for 8 hours of simulated time (5.76 million samples).
//   - the recorder's CPU: alone (TRecorder), and with the live history (TTrend), as a
//     share of one core at the real rate (8 hours); the reference is formatting the same
//     lines and writing them with one fwrite each, measured in the same run;
//   - the file's size per hour;
//   - opening the recording (TTrend::OpenRecording), against reading its bytes alone;
//   - the full 8-hour window as 1000 columns, the program's part of a redraw: the columns
//     made (TTrend::Window) and encoded for the page (EncodeTrendColumns), against a
//     one-minute window; with --app also the whole redraw in the running program's
//     trend view under Xvfb (the columns asked for over webhmi://trend/, decoded and
//     drawn by uPlot, until the next frame), of all 200 entries and, as the reference
//     in the same run, of one entry.
// Usage: bench_trend [--app] [HOURS]
#include "recorder.h"
#include "recordfile.h"
#include "tempdir.h"
#include "trend.h"

#if defined(WEBHMI_PATH)
#include "devtools.h"
#include "waits.h"
#include "webhmisession.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 200;
constexpr int64_t kT0 = 1714651200000; // 2024-05-02T12:00:00Z

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> EntryNames() {
    std::vector<std::string> names;
    for (int e = 0; e < kEntries; ++e)
        names.push_back(std::to_string(100 + e));
    return names;
}

// Calls Sample(time, entry index, value) for every change of the night, in time order,
// and Tick(time) four times a second.
template <class S, class T> void Night(int Hours, S&& Sample, T&& Tick) {
    for (int64_t s = 0; s < int64_t{Hours} * 3600; ++s) {
        for (int e = 0; e < kEntries; ++e) {
            const int64_t t = kT0 + s * 1000 + e * 5;
            // A new value every second, now and then with a fraction.
            Sample(t, e, double((s * 7 + e * 13) % 1000) + (s % 97 == e % 97 ? 0.5 : 0));
            if (e % 50 == 49)
                Tick(t);
        }
    }
}

std::string OnlyFile(const std::string& Folder) {
    for (const auto& item : fs::directory_iterator(Folder))
        return item.path().string();
    return std::string();
}

void Report(const char* What, double Seconds, double Hours, double Reference) {
    std::printf("%-44s %8.2f s CPU  %6.3f %% of a core at the real rate  (%.2fx the reference)\n",
                What, Seconds, 100.0 * Seconds / (Hours * 3600), Seconds / Reference);
}

#if defined(WEBHMI_PATH)
// The whole redraw in the program: the trend view opens the recording and draws the
// full window again and again.
void MeasureInTheProgram(const std::string& Recording, const std::string& Folder) {
    TXvfb xvfb;
    if (const std::string error = xvfb.Start(1280, 800); !error.empty()) {
        std::printf("no redraw in the program: %s\n", error.c_str());
        return;
    }
    TTempDir dir;
    const std::string page = dir.File("page.html");
    std::ofstream(page) << "<!DOCTYPE html><html><body><script>function updateMBReg(){}"
                           "function updateVar(){}function updateTxt(){}</script></body></html>";
    std::ofstream(dir.File("webhmi.ini"))
        << "[SETUP]\nHTML=" << page << "\nCOMDEV=???\nPOS_WIDTH=600\nPOS_HEIGHT=400\n";
    const std::string exe = dir.File("webhmi");
    fs::copy_file(WEBHMI_PATH, exe);
    TWebhmiSession app;
    if (const std::string error = app.Start({exe}, xvfb.Display(), dir.Path(), dir.File("log"),
                                            {{"XDG_DATA_HOME", Folder}});
        !error.empty()) {
        std::printf("no redraw in the program: %s\n", error.c_str());
        return;
    }
    app.WaitFor("typeof myextension === 'object'", 30000);
    app.Eval("myextension.write_var('TREND', '')");
    TDevToolsClient trend;
    if (trend.Connect(app.DebugPort(), "webhmi://trend/", 30000) != "") {
        std::printf("no redraw in the program: the trend view did not open\n");
        return;
    }
    WaitUntil(
        [&] {
            return trend.EvaluateString("String(!!(window.trendView && trendView.view.status))") ==
                   "true";
        },
        30000, 100);
    TJson value;
    const double t0 = WallSeconds();
    trend.Evaluate("window.done = false; ask('openFile', [" + JsonQuote(Recording) +
                       "]).then(function (s) { return trendView.reload(); })"
                       ".then(function () { window.done = true; }); 0",
                   value);
    WaitUntil([&] { return trend.EvaluateString("String(window.done)") == "true"; }, 120000, 50);
    std::printf("%-44s %8.0f ms (opened and first drawn)\n", "open in the trend view",
                1000 * (WallSeconds() - t0));
    // The full window, redrawn ten times; each until the frame after it was drawn.
    auto redraw = [&](const char* What, const std::string& Entries) {
        TJson value;
        trend.Evaluate("window.runs = []; (async function () { var v = trendView.view;"
                       "await ask('setEntries', [" +
                           JsonQuote(Entries) +
                           "]).then(function (s) { v.status = JSON.parse(s); });"
                           "v.live = false; v.from = v.status.first; v.to = v.status.last + 1;"
                           "for (var i = 0; i < 11; i++) { var t = performance.now();"
                           "await trendView.refresh(); var drawn = performance.now();"
                           "await new Promise(function (r) { requestAnimationFrame(function () {"
                           "setTimeout(r, 0); }); });"
                           "if (i > 0) window.runs.push([performance.now() - t, v.lastDrawMs,"
                           "drawn - t]); } })(); 0",
                       value);
        WaitUntil([&] { return trend.EvaluateString("String(window.runs.length)") == "10"; },
                  120000, 50);
        trend.Evaluate("window.runs", value, 10000);
        double total = 0, draw = 0, fetched = 0;
        for (const TJson& run : value.Array) {
            total += run.Array[0].Number / 10;
            draw += run.Array[1].Number / 10;
            fetched += (run.Array[2].Number - run.Array[1].Number) / 10;
        }
        const std::string width = trend.EvaluateString("String(trendView.view.data.width)");
        const std::string shown =
            trend.EvaluateString("String(trendView.view.data.entries.length)");
        std::printf("%-44s %8.1f ms per redraw (%s entries, %s columns; asked for and decoded "
                    "%.1f ms, drawn %.1f ms, on screen after %.1f ms more)\n",
                    What, total, shown.c_str(), width.c_str(), fetched, draw,
                    total - fetched - draw);
        return total;
    };
    const double one = redraw("full 8 h window, one entry (reference)", "100");
    const double all = redraw("full 8 h window in the trend view", "");
    std::printf("%-44s %8.1fx one entry's redraw; %.2fx the goal of 50 ms\n", "", all / one,
                all / 50);
    app.Close();
}
#endif

} // namespace

int main(int argc, char** argv) {
    bool inApp = false;
    int hours = 8;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--app") == 0)
            inApp = true;
        else
            hours = std::max(1, std::atoi(argv[i]));
    }
    const std::vector<std::string> names = EntryNames();
    TTempDir dir;
    std::printf("%d entries, one change a second each, %d h simulated (%lld samples)\n", kEntries,
                hours, (long long)kEntries * hours * 3600);

    // The reference: the same lines, formatted and written with one fwrite each.
    double reference = 0;
    {
        FILE* f = std::fopen(dir.File("reference.csv").c_str(), "wb");
        const double c0 = CpuSeconds();
        Night(
            hours,
            [&](int64_t t, int e, double v) {
                const std::string line = RecordLine(t, names[size_t(e)], v, "ok");
                std::fwrite(line.data(), 1, line.size(), f);
            },
            [](int64_t) {});
        std::fclose(f);
        reference = CpuSeconds() - c0;
        fs::remove(dir.File("reference.csv"));
    }
    Report("reference: format and fwrite", reference, hours, reference);

    // The recorder alone.
    const TRecorderLimits limits{uint64_t{4} << 30, 16, 250};
    {
        TRecorder recorder(limits);
        recorder.Start(dir.File("recorder"), kT0);
        const double c0 = CpuSeconds();
        Night(
            hours,
            [&](int64_t t, int e, double v) { recorder.Record(t, names[size_t(e)], v, "ok"); },
            [&](int64_t t) { recorder.Tick(t); });
        recorder.Stop();
        Report("recorder (TRecorder)", CpuSeconds() - c0, hours, reference);
        fs::remove_all(dir.File("recorder"));
    }

    // The trend: live history and recorder, as the program runs them.
    std::string recording;
    {
        TTrend trend(limits);
        trend.StartRecording(dir.File("webhmi"), "", kT0);
        const double c0 = CpuSeconds();
        Night(
            hours,
            [&](int64_t t, int e, double v) {
                if (e == 7 && t / 1000 % 600 == 0)
                    trend.State(names[size_t(e)], "timeout", t);
                trend.Value(names[size_t(e)], v, t);
            },
            [&](int64_t t) { trend.Tick(t); });
        trend.StopRecording(kT0 + int64_t{hours} * 3600 * 1000);
        Report("trend: live history and recorder (TTrend)", CpuSeconds() - c0, hours, reference);
        recording = OnlyFile(dir.File("webhmi"));
    }
    const double bytes = double(fs::file_size(recording));
    std::printf("%-44s %8.1f MB per hour (%.1f bytes per sample)\n", "recording file",
                bytes / hours / 1e6, bytes / (double(kEntries) * hours * 3600));

    // Opening it.
    double readAlone = 0;
    {
        const double w0 = WallSeconds();
        std::ifstream in(recording, std::ios::binary);
        std::string data(size_t(bytes), '\0');
        in.read(data.data(), std::streamsize(data.size()));
        readAlone = WallSeconds() - w0;
    }
    TTrend viewer;
    const double w0 = WallSeconds();
    const std::string error = viewer.OpenRecording(recording);
    const double open = WallSeconds() - w0;
    std::printf("%-44s %8.2f s  (%.1fx reading its bytes alone, %.2f s)%s\n", "open the recording",
                open, open / readAlone, readAlone, error.c_str());

    // The full window as 1000 columns, against a one-minute window: made, and encoded.
    struct TPart {
        double Make = 0, Encode = 0;
        size_t Bytes = 0;
    };
    auto columns = [&](int64_t from, int64_t to, TPart& part) {
        const double t = WallSeconds();
        int64_t known = 0;
        const TTrendFrame window = viewer.Window(from, to, 1000, to, known);
        const double made = WallSeconds();
        part.Bytes = EncodeTrendColumns(window, known).size();
        part.Make += (made - t) / 5;
        part.Encode += (WallSeconds() - made) / 5;
    };
    TPart full, minute;
    const int64_t end = kT0 + int64_t{hours} * 3600 * 1000;
    for (int i = 0; i < 5; ++i) {
        columns(kT0, end, full);
        columns(end - 60000, end, minute);
    }
    std::printf("%-44s %8.1f ms (made %.1f ms, encoded %.1f ms: %.1f MB; a one-minute window "
                "%.1f ms)\n",
                "full window, 1000 columns (program's part)", 1000 * (full.Make + full.Encode),
                1000 * full.Make, 1000 * full.Encode, double(full.Bytes) / 1e6,
                1000 * (minute.Make + minute.Encode));
#if defined(WEBHMI_PATH)
    if (inApp)
        MeasureInTheProgram(recording, dir.Path());
#else
    (void)inApp;
#endif
    return 0;
}
