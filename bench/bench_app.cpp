// Whole-program measurements of webhmi under Xvfb against the device simulator,
// through the DevTools protocol (the same harness as the end-to-end tests):
//   - start-up: from starting the program to the page's load event;
//   - update delay: from a register change in the simulator to the page's
//     updateMBReg call (median and 99th percentile over 100 changes; tag period
//     1000 ms, so the delay is dominated by where in its period a change falls);
//   - activate_mbregs of 2,000 registers, then of 20,000: CPU time of the program's
//     main thread and wall time until every register reached the page once, and the
//     program's resident memory before and after (per register);
//   - a register list of 1,000,000 entries (refused): main-thread CPU time and wall
//     time until the page's next call is answered;
//   - with those 2,000 registers, the CPU time of the whole program's process (all its
//     threads, not the browser engine's helper processes) per second, first with the
//     device answering, then with a device that takes every request and never answers
//     (the connection stays open). A dead device must not cost more than a live one;
//   - with --no-link, the same once the device has gone away (the link down, the port
//     reconnecting), and closing then;
//   - with --memory, only activate_mbregs of 2,000, 20,000 and 65,536 registers (a
//     whole list), each replacing the one before: main-thread CPU, wall time until
//     every register reached the page, the resident memory per register, and the
//     resident memory of Chromium's helper processes, apart;
//   - with --no-device, only the program idle with no device open at all (COMDEV=???,
//     the page loaded, nothing activated): the whole process's share of a core over
//     20 s, its busiest threads, and Chromium's helper processes (renderer, zygote,
//     ...) reported apart;
//   - with the live device and the 2,000 registers, the CPU of the program and of the
//     simulator, and the same for a plain libmodbus loop (bench_mbpoll) reading the
//     same 16 blocks at the rate the program read them;
//   - closing with the 2,000 registers: from SIGTERM to the program's end, with the
//     device live again, or with --silent-close still silent (a request taken and never
//     answered is in progress when the program is told to end).
// The device is the simulator on Modbus TCP, or with --rtu on a serial line (a
// pseudo-terminal pair, 19200 baud 8E1, answers sent at that line's pace).
// Prints one line per figure. Needs the program built (-DWEBHMI_BUILD_APP=ON).
#include "childprocess.h"
#include "devtools.h"
#include "mbsim_process.h"
#include "ptypair.h"
#include "tempdir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(WEBHMI_PATH) && defined(MBSIM_PATH)

namespace {

double NowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// CPU time (user + system) from a /proc stat file, in milliseconds.
double StatCpuMs(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// CPU time of one thread of a process, in milliseconds.
double ThreadCpuMs(pid_t pid, pid_t tid) {
    return StatCpuMs("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

// CPU time of a whole process (all its threads), in milliseconds.
double ProcessCpuMs(pid_t pid) {
    return StatCpuMs("/proc/" + std::to_string(pid) + "/stat");
}

// The simulator's process id. TMbsimProcess keeps it in a long, a type that holds a
// Windows process id too; here it is the pid_t the child was started with, so it fits.
pid_t SimulatorPid(const TMbsimProcess& Sim) {
    return static_cast<pid_t>(Sim.GetPid());
}

// The process's CPU milliseconds per second over Seconds.
double ProcessCpuPerSecond(pid_t pid, int Seconds) {
    const double before = ProcessCpuMs(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (ProcessCpuMs(pid) - before) / wall;
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The processes started by pid, and theirs (Chromium's helpers of the program).
std::vector<pid_t> Descendants(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parentOf; // (child, parent)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadLine(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        parentOf.emplace_back(pid_t(std::stol(name)), pid_t(parent));
    }
    std::vector<pid_t> found{pid};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [child, parent] : parentOf)
            if (parent == found[i])
                found.push_back(child);
    found.erase(found.begin());
    return found;
}

// Nanoseconds a thread has run (its scheduler statistics, finer than the tick counts).
double ThreadRunNs(const std::string& taskDir) {
    std::istringstream in(ReadLine(taskDir + "/schedstat"));
    double ns = 0;
    in >> ns;
    return ns;
}

// The program's share of a core over Seconds, its busiest threads, and its helper
// processes' share, each printed with Label. Returns the program's CPU ms per second.
double ReportProcessCpu(pid_t pid, int Seconds, const std::string& Label) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::map<std::string, double> threadsBefore;
    for (const auto& entry : std::filesystem::directory_iterator(tasks))
        threadsBefore[entry.path().string()] = ThreadRunNs(entry.path().string());
    const std::vector<pid_t> helpers = Descendants(pid);
    double helpersBefore = 0;
    for (pid_t h : helpers)
        helpersBefore += ProcessCpuMs(h);
    const double before = ProcessCpuMs(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double own = ProcessCpuMs(pid) - before;
    double helpersAfter = 0;
    for (pid_t h : helpers)
        helpersAfter += std::max(ProcessCpuMs(h), 0.0);
    std::vector<std::pair<double, std::string>> threads;
    for (const auto& [dir, ns] : threadsBefore) {
        if (!std::filesystem::exists(dir))
            continue;
        const double ranMs = (ThreadRunNs(dir) - ns) / 1e6;
        threads.emplace_back(ranMs, ReadLine(dir + "/comm"));
    }
    std::sort(threads.rbegin(), threads.rend());
    double threadsMs = 0;
    for (const auto& t : threads)
        threadsMs += t.first;
    // The tick count includes threads that ended meanwhile; the threads' own run times
    // are finer (nanoseconds) where the share is small.
    std::printf("process_cpu_pct_of_core_%s %.3f (its threads' run time: %.4f)\n", Label.c_str(),
                100.0 * own / wallMs, 100.0 * threadsMs / wallMs);
    std::printf("helpers_cpu_pct_of_core_%s %.3f (%zu processes)\n", Label.c_str(),
                100.0 * (helpersAfter - helpersBefore) / wallMs, helpers.size());
    for (size_t i = 0; i < threads.size() && i < 8 && threads[i].first > 0; ++i)
        std::printf("  thread %-16s %.3f %% of a core\n", threads[i].second.c_str(),
                    100.0 * threads[i].first / wallMs);
    return 1000.0 * own / wallMs;
}

// Resident memory of a process, in KiB.
long RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double Evaluate(TDevToolsClient& devtools, const std::string& expression) {
    TJson value;
    if (!devtools.Evaluate(expression, value).empty() || value.Kind != TJson::jNumber)
        return -1;
    return value.Number;
}

bool WaitFor(TDevToolsClient& devtools, const std::string& expression, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Evaluate(devtools, "(" + expression + ") ? 1 : 0") == 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// activate_mbregs of Count registers 0 ... Count - 1 (replacing those active): the
// main thread's CPU and the wall time until each reached the page, the main thread's
// CPU in the seconds after, and the resident memory then per register, counted from
// RssBefore (the program with 10 registers). With Report false nothing is printed.
bool ActivateRegisters(TDevToolsClient& devtools, pid_t pid, int Count, long RssBefore,
                       bool Report) {
    const double cpuBefore = ThreadCpuMs(pid, pid);
    const double activatedAt = NowMs();
    devtools.EvaluateString(
        "distinct = 0; for (var k in window) if (k.startsWith('seen')) delete window[k]; "
        "myextension.activate_mbregs(Array.from({length: " +
        std::to_string(Count) + "}, (_, i) => i).join('|'))");
    if (!WaitFor(devtools, "distinct === " + std::to_string(Count), 120000))
        return false;
    const double allArrived = NowMs();
    const double cpuAfter = ThreadCpuMs(pid, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000)); // a few scans more
    const double cpuSteady = ThreadCpuMs(pid, pid);
    const long rssAfter = RssKiB(pid);
    if (!Report)
        return true;
    const std::string n = std::to_string(Count);
    std::printf("activate_%s_until_all_on_page_ms %.0f\n", n.c_str(), allArrived - activatedAt);
    std::printf("activate_%s_main_thread_cpu_ms %.0f\n", n.c_str(), cpuAfter - cpuBefore);
    std::printf("steady_%s_main_thread_cpu_ms_per_s %.0f\n", n.c_str(),
                (cpuSteady - cpuAfter) / 3.0);
    std::printf("rss_after_%s_kib %ld (%.0f bytes per register)\n", n.c_str(), rssAfter,
                1024.0 * double(rssAfter - RssBefore) / Count);
    // Chromium's helper processes (the renderer holds the page and its values), apart.
    const std::vector<pid_t> helpers = Descendants(pid);
    long helpersRss = 0;
    for (pid_t h : helpers)
        helpersRss += std::max(RssKiB(h), 0L);
    std::printf("helpers_rss_after_%s_kib %ld (%zu processes)\n", n.c_str(), helpersRss,
                helpers.size());
    return true;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "bench_app: %s\n", what.c_str());
    return 1;
}

const char* const Page = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8">
<script>
  // Arrival times (ms since the epoch) of the page calls, by register and value.
  window.arrived = {};
  window.distinct = 0;
  function updateMBReg(addr, value) {
    var key = addr + " " + value;
    if (!(key in arrived)) arrived[key] = Date.now();
    if (!window["seen" + addr]) { window["seen" + addr] = true; distinct++; }
  }
  function updateVar() { window.varAt = Date.now(); }
  function updateTxt() {}
  window.addEventListener("load", function () { window.loadedAt = Date.now(); });
</script></head><body><p>bench</p></body></html>)HTML";

} // namespace

int main(int argc, char** argv) {
    bool silentClose = false, rtu = false, noLinkCase = false, noDevice = false, memoryOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--silent-close")
            silentClose = true;
        else if (option == "--rtu")
            rtu = true;
        else if (option == "--no-link")
            noLinkCase = true;
        else if (option == "--no-device")
            noDevice = true;
        else if (option == "--memory")
            memoryOnly = true;
        else
            return Fail("usage: bench_app [--silent-close] [--rtu] [--no-link] [--no-device] "
                        "[--memory]");
    }
    TXvfb xvfb;
    if (const std::string e = xvfb.Start(); !e.empty())
        return Fail(e);
    TPtyPair line;
    TMbsimProcess sim;
    std::string device;
    if (noDevice) {
        device = "COMDEV=???\nMODBUS_ID=1\n";
    } else if (rtu) {
        if (const std::string e = line.Start(); !e.empty())
            return Fail(e);
        if (const std::string e =
                sim.Start(MBSIM_PATH, {"--rtu", line.DeviceB(), "--baud", "19200", "--pace-baud",
                                       "19200", "--size", "65536"});
            !e.empty())
            return Fail(e);
        device = "COMDEV=RTU\nCOMPORT=" + line.DeviceA() +
                 "\nBAUD=19200\nDATA=8\nSTOP=1\nPAR=EVEN\nMODBUS_ID=1\n";
    } else {
        if (const std::string e =
                sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--size", "65536"});
            !e.empty())
            return Fail(e);
        device = "COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" +
                 std::to_string(sim.GetPort()) + "\n";
    }
    std::printf("device %s\n", noDevice ? "none" : rtu ? "rtu_19200_paced" : "tcp");
    TTempDir dir;
    const std::string exe = dir.File("webhmi");
    std::filesystem::copy_file(WEBHMI_PATH, exe);
    dir.Write("page.html", Page);
    dir.Write("webhmi.ini", "[SETUP]\nHTML=" + dir.File("page.html") + "\n" + device);
    const int debugPort = FreeLoopbackPort();
    TChildProcess app;
    const double startedAt = NowMs();
    if (const std::string e =
            app.Start({exe},
                      {{"DISPLAY", xvfb.Display()},
                       {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(debugPort)},
                       {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                       {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
                       {"QT_LOGGING_RULES", "qt.webenginecontext.debug=false"}},
                      dir.File("webhmi.log"), dir.Path());
        !e.empty())
        return Fail(e);
    TDevToolsClient devtools;
    if (const std::string e = devtools.Connect(debugPort, "file://", 60000); !e.empty())
        return Fail(e);
    if (!WaitFor(devtools, "window.loadedAt > 0 && typeof myextension === 'object'", 60000))
        return Fail("the page did not load");
    std::printf("startup_to_page_loaded_ms %.0f\n",
                Evaluate(devtools, "window.loadedAt") - startedAt);

    if (noDevice) {
        // The program idle: no device, nothing to scan, the page shown. What it costs
        // then is what its threads and timers cost by themselves.
        devtools.Close();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        ReportProcessCpu(app.Pid(), 20, "no_device");
        const double closeAt = NowMs();
        app.Signal(SIGTERM);
        app.WaitExit(60000);
        std::printf("close_no_device_ms %.0f\n", NowMs() - closeAt);
        return app.ExitCode() == 0 ? 0 : Fail("the program did not end normally");
    }

    devtools.EvaluateString("myextension.activate_mbregs('10')");
    if (!WaitFor(devtools, "distinct === 1", 10000))
        return Fail("no first update");

    if (memoryOnly) {
        // Resident memory per register for 2,000, 20,000 and a whole list of 65,536,
        // each replacing the one before, counted from the program with 10 registers.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long rssBefore = RssKiB(app.Pid());
        std::printf("rss_before_kib %ld\n", rssBefore);
        for (int count : {2000, 20000, 65536})
            if (!ActivateRegisters(devtools, app.Pid(), count, rssBefore, true))
                return Fail("not every one of " + std::to_string(count) + " registers arrived");
        devtools.Close();
        app.Signal(SIGTERM);
        app.WaitExit(60000);
        return app.ExitCode() == 0 ? 0 : Fail("the program did not end normally");
    }

    // Update delay over 100 changes, each at a random point of the scan period.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 1000);
    std::vector<double> delays;
    for (int i = 1; i <= 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const std::string value = std::to_string(1000 + i);
        const double changedAt = NowMs();
        if (sim.Control("set hr 1 10 " + value) != "OK")
            return Fail("control channel");
        const std::string key = "arrived['10 " + value + "']";
        if (!WaitFor(devtools, key + " > 0", 5000))
            return Fail("change " + value + " did not arrive");
        delays.push_back(Evaluate(devtools, key) - changedAt);
    }
    std::sort(delays.begin(), delays.end());
    std::printf("update_delay_median_ms %.0f\n", delays[delays.size() / 2]);
    std::printf("update_delay_p99_ms %.0f\n", delays[size_t(double(delays.size()) * 0.99) - 1]);

    // activate_mbregs of 2,000 registers, then of 20,000 (replacing them), then of the
    // 2,000 again for what follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long rssBefore = RssKiB(app.Pid());
    std::printf("rss_before_kib %ld\n", rssBefore);
    const struct {
        int count;
        bool report;
    } activations[] = {{2000, true}, {20000, true}, {2000, false}};
    for (const auto& a : activations)
        if (!ActivateRegisters(devtools, app.Pid(), a.count, rssBefore, a.report))
            return Fail("not every one of " + std::to_string(a.count) + " registers arrived");

    // A list the program refuses; the next page call shows when it is done.
    const double cpuBeforeHuge = ThreadCpuMs(app.Pid(), app.Pid());
    const double hugeAt = NowMs();
    devtools.EvaluateString("window.varAt = 0; myextension.activate_mbregs('1|'.repeat(1000000)); "
                            "myextension.read_var('COMDEV')");
    if (!WaitFor(devtools, "window.varAt > 0", 60000))
        return Fail("no answer after the oversized list");
    std::printf("refuse_1000000_entries_until_next_answer_ms %.0f\n",
                Evaluate(devtools, "window.varAt") - hugeAt);
    std::printf("refuse_1000000_entries_main_thread_cpu_ms %.0f\n",
                ThreadCpuMs(app.Pid(), app.Pid()) - cpuBeforeHuge);

    // The whole process with 2,000 registers: a live device, then a silent one
    // (requests taken, never answered, the connection kept). The silent device is
    // given a few seconds to settle.
    constexpr int kWindow = 10;
    const long requestsBefore = sim.Requests();
    const double simBefore = ProcessCpuMs(SimulatorPid(sim));
    const auto liveStart = std::chrono::steady_clock::now();
    const double live = ReportProcessCpu(app.Pid(), kWindow, "2000_live_device");
    const double liveSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - liveStart).count();
    const double readsPerSecond = double(sim.Requests() - requestsBefore) / liveSeconds;
    const double simLive = (ProcessCpuMs(SimulatorPid(sim)) - simBefore) / liveSeconds;
    if (sim.Control("fault silent on") != "OK")
        return Fail("control channel");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double silent = ProcessCpuPerSecond(app.Pid(), kWindow);
    std::printf("process_cpu_ms_per_s_2000_live_device %.0f\n", live);
    std::printf("device_reads_per_s_2000_live_device %.0f\n", readsPerSecond);
    std::printf("simulator_cpu_ms_per_s_2000_live_device %.1f\n", simLive);
    std::printf("process_cpu_ms_per_s_2000_silent_device %.0f\n", silent);

    if (noLinkCase) {
        // The device goes away: the port reconnects every 5 s; in between there is no
        // link, and nothing is read.
        sim.Stop();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double noLink = ProcessCpuPerSecond(app.Pid(), kWindow);
        std::printf("process_cpu_ms_per_s_2000_no_link %.0f\n", noLink);
    } else if (!silentClose) {
        // Closing with the 2,000 registers. A silent device has a request of the program
        // in hand by now; a live one first shows a fresh value on the page again.
        if (sim.Control("fault silent off") != "OK" || sim.Control("set hr 1 0 4321") != "OK")
            return Fail("control channel");
        if (!WaitFor(devtools, "arrived['0 4321'] > 0", 30000))
            return Fail("no fresh value once the device answers again");
    }
    devtools.Close();
    const double closeAt = NowMs();
    app.Signal(SIGTERM);
    app.WaitExit(60000);
    std::printf("close_2000_%s_device_ms %.0f\n",
                noLinkCase    ? "absent"
                : silentClose ? "silent"
                              : "live",
                NowMs() - closeAt);
    if (app.ExitCode() != 0)
        return Fail("the program did not end normally");
    if (!rtu && !noLinkCase && !silentClose) {
        // The reference: a plain libmodbus loop reading the same 16 blocks of 125
        // registers at the rate the program read them, against the same simulator.
        TChildProcess loop;
        if (const std::string e =
                loop.Start({MBPOLL_PATH, "127.0.0.1", std::to_string(sim.GetPort()), "16",
                            std::to_string(readsPerSecond), "60"});
            !e.empty())
            return Fail(e);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long loopRequestsBefore = sim.Requests();
        const double loopSimBefore = ProcessCpuMs(SimulatorPid(sim));
        const auto loopStart = std::chrono::steady_clock::now();
        const double loopCpu = ProcessCpuPerSecond(loop.Pid(), kWindow);
        const double loopSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count();
        std::printf("libmodbus_loop_cpu_ms_per_s_same_blocks_and_rate %.1f\n", loopCpu);
        std::printf("libmodbus_loop_reads_per_s %.0f\n",
                    double(sim.Requests() - loopRequestsBefore) / loopSeconds);
        std::printf("simulator_cpu_ms_per_s_libmodbus_loop %.1f\n",
                    (ProcessCpuMs(SimulatorPid(sim)) - loopSimBefore) / loopSeconds);
        loop.Stop();
    }
    return 0;
}

#else

int main() {
    std::fprintf(stderr, "bench_app: build with -DWEBHMI_BUILD_APP=ON\n");
    return 0;
}

#endif
