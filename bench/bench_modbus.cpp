// Whole-program measurements of the Modbus drivers against the device simulator
// (tools/mbsim), each a ratio taken in one run:
//
//  1. TCP on loopback: 125-register block reads per second of the driver's scan thread
//     against the design's ceiling, 1 / (1 ms wait + round trip) with the round trip
//     measured in the same run, and against a plain libmodbus client loop
//     (modbus_read_registers, no wait) on the same simulator; and how the scan cycle
//     divides into the round trip, the driver's own work and the rest (the scan
//     thread's 1 ms wait for queued writes and its wake-up).
//  2. RTU on a pseudo-terminal pair at 57600 baud 8E1, the simulator pacing its answers
//     at that line's character time (11 bits): registers per second with 125-register
//     reads against the limit computed from the pacing, the 20 ms write/read pause and
//     the scan cycle.
//  2b. RTU short exchanges at 115200 baud 8E1 on a pseudo-terminal pair, the simulator
//     pacing its answers: 10-register reads per second against the wire limit (the
//     bytes of request and answer on the wire at 11 bits each), and against the limit
//     with the line's quiet times (the port's 1.75 ms before the request, the
//     simulator's 3.5 characters before its answer);
//     once with the pause between a request and reading its answer at its default
//     (20 ms) and once without it.
//  3. Modbus/TCP Security against plain TCP, both on loopback in the same run against
//     the same simulator's device (one simulator serving TLS, one plain): 125-register
//     reads per second of the driver's scan thread and the program's CPU time per read
//     (the whole process: scan thread, main thread, port), their ratios; and the time a
//     TLS handshake takes (connect, handshake with the device's check, the device's
//     verdict on the program's certificate) against a plain TCP connect.
//  4. Instructions per scan step (valgrind's callgrind) of the driver, as the program
//     has it, against libmodbus's modbus_read_registers for the same block, and of
//     the driver with its link statistics switched off: their cost per scan step.
//     The program runs itself under valgrind for these (skipped when valgrind is
//     missing).
//
// Usage: bench_modbus [SECONDS per timed run, default 3] [rtu-short: that case only]
#include "mainthread.h"
#include "mbsim_process.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "networkport.h"
#include "peersocket.h"
#include "ptypair.h"
#include "serialport.h"
#include "testpki.h"
#include "tlslink.h"

#include <modbus/modbus.h>
#include <sys/resource.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef MBSIM_PATH
#error "bench_modbus needs MBSIM_PATH (tools/mbsim)"
#endif

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kBlock = 125; // registers per read, the largest one request may ask for

int64_t Ns(TClock::time_point A, TClock::time_point B) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(B - A).count();
}

// A driver that times its scan steps, its device reads and its framing work.
template <class TBase> class TTimedDriver : public TBase {
public:
    explicit TTimedDriver(uint32_t Registers = kBlock) : TBase(nullptr) {
        // One block of Registers holding registers of unit 1, due at every step.
        this->Stations().Add(1).HoldingRegisters->AddAddress(0, Registers, 1, 0);
    }
    ~TTimedDriver() override { this->ShutdownDriver(); }

    void EncodeRequest(const TTagRec& TagObj, const TArrayOfDouble& ToWrite, int32_t& ResultLen,
                       TBytes& Frame) override {
        const auto t0 = TClock::now();
        TBase::EncodeRequest(TagObj, ToWrite, ResultLen, Frame);
        CodecNs += Ns(t0, TClock::now());
    }
    TProtocolIOResult DecodePkg(const TIOPacket& Pkg, TArrayOfDouble& Values) override {
        const auto t0 = TClock::now();
        const TProtocolIOResult r = TBase::DecodePkg(Pkg, Values);
        CodecNs += Ns(t0, TClock::now());
        if (r == ioOk)
            ++Good;
        return r;
    }
    int32_t RemainingBytes(const TBytes& Buffer) override {
        const auto t0 = TClock::now();
        const int32_t r = TBase::RemainingBytes(Buffer);
        CodecNs += Ns(t0, TClock::now());
        return r;
    }

    struct TSnapshot {
        int64_t Steps, StepNs, ReadNs, CodecNs, Good;
        TClock::time_point At;
    };
    TSnapshot Snap() const {
        return {Steps.load(),   StepNs.load(), ReadNs.load(),
                CodecNs.load(), Good.load(),   TClock::now()};
    }

    std::atomic<int64_t> Steps{0}, StepNs{0}, ReadNs{0}, CodecNs{0}, Good{0};

protected:
    void DoScanRead(TObject* Sender, int32_t& NeedSleep) override {
        const auto t0 = TClock::now();
        TBase::DoScanRead(Sender, NeedSleep);
        StepNs += Ns(t0, TClock::now());
        ++Steps;
    }
    TProtocolIOResult DoRead(const TTagRec& TagRec, TArrayOfDouble& Values, bool Sync) override {
        const auto t0 = TClock::now();
        const TProtocolIOResult r = TBase::DoRead(TagRec, Values, Sync);
        ReadNs += Ns(t0, TClock::now());
        return r;
    }
};

// Pumps the main-thread queue (port events are delivered there) for Ms milliseconds.
void PumpFor(uint32_t Ms) {
    const auto end = TClock::now() + std::chrono::milliseconds(Ms);
    while (TClock::now() < end)
        MainThreadQueue().ProcessUntil([] { return false; }, 20);
}

bool PumpUntil(const std::function<bool()>& Done, uint32_t Ms) {
    return MainThreadQueue().ProcessUntil(Done, Ms);
}

// Lets the driver's scan thread run for Seconds after a short warm-up and returns the
// counters at the start and the end of the measured window.
template <class D>
std::pair<typename D::TSnapshot, typename D::TSnapshot> RunScan(D& Drv, double Seconds) {
    Drv.AfterConstruction();
    PumpFor(500);
    const auto a = Drv.Snap();
    PumpFor(static_cast<uint32_t>(Seconds * 1000));
    const auto b = Drv.Snap();
    return {a, b};
}

// A network port to 127.0.0.1:Port, connected; over TLS with Tls when given.
std::unique_ptr<TNetworkPort> TcpPort(int Port, const TTlsSettings* Tls = nullptr) {
    auto port = std::make_unique<TNetworkPort>(nullptr);
    port->SetHostName("127.0.0.1");
    port->SetPortNumber(Port);
    if (Tls != nullptr)
        port->SetTls(true, *Tls);
    port->SetActive(true);
    PumpUntil([&] { return port->ReallyActive(); }, 5000);
    return port;
}

// modbus_read_registers in a loop for Seconds; reads per second.
double LibmodbusReadsPerSecond(int Port, double Seconds) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", Port);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return 0;
    }
    uint16_t regs[kBlock];
    int64_t n = 0;
    const auto t0 = TClock::now();
    const auto end = t0 + std::chrono::duration<double>(Seconds);
    while (TClock::now() < end)
        if (modbus_read_registers(ctx, 0, kBlock, regs) == kBlock)
            ++n;
    const double s = Ns(t0, TClock::now()) / 1e9;
    modbus_close(ctx);
    modbus_free(ctx);
    return n / s;
}

void BenchTcp(double Seconds) {
    TMbsimProcess sim;
    const std::string error = sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--live", "0:125"});
    if (!error.empty()) {
        std::printf("TCP: simulator did not start: %s\n", error.c_str());
        return;
    }
    double driverRate = 0, stepMs = 0, readMs = 0, codecMs = 0, cycleMs = 0;
    int64_t bad = 0;
    {
        auto port = TcpPort(sim.GetPort());
        TTimedDriver<TModBusTCPDriver> drv;
        drv.SetCommPort(port.get());
        const auto [a, b] = RunScan(drv, Seconds);
        const double s = Ns(a.At, b.At) / 1e9;
        const double steps = double(b.Steps - a.Steps);
        driverRate = (b.Good - a.Good) / s;
        bad = (b.Steps - a.Steps) - (b.Good - a.Good);
        cycleMs = s * 1e3 / steps;
        stepMs = (b.StepNs - a.StepNs) / 1e6 / steps;
        readMs = (b.ReadNs - a.ReadNs) / 1e6 / steps;
        codecMs = (b.CodecNs - a.CodecNs) / 1e6 / steps;
        drv.SetCommPort(nullptr);
    }
    const double libRate = LibmodbusReadsPerSecond(sim.GetPort(), Seconds);
    // The round trip: the device read without the framing work done inside it.
    const double roundTripMs = readMs - codecMs;
    const double ownMs = stepMs - roundTripMs;
    // The most the design allows: one request per round trip plus the scan cycle's
    // 1 ms wait for writes, with the round trip of this run.
    const double ceiling = 1000.0 / (1.0 + roundTripMs);
    std::printf("TCP loopback, 125-register block reads per second\n");
    std::printf("  driver scan thread      %9.0f /s  (%lld steps without a good answer)\n",
                driverRate, static_cast<long long>(bad));
    std::printf("  design ceiling          %9.0f /s  (1 / (1 ms wait + %.3f ms round trip))\n",
                ceiling, roundTripMs);
    std::printf("  ratio driver/ceiling    %9.3f\n", driverRate / ceiling);
    std::printf("  libmodbus client loop   %9.0f /s  (no wait between reads)\n", libRate);
    std::printf("  ratio driver/libmodbus  %9.3f\n", libRate > 0 ? driverRate / libRate : 0);
    std::printf("  scan cycle %.3f ms = round trip %.3f ms + driver's own work %.3f ms "
                "(planning %.3f, framing %.3f) + rest %.3f ms (the 1 ms wait for writes and "
                "its wake-up: %.3f ms past the wait)\n",
                cycleMs, roundTripMs, ownMs, stepMs - readMs, codecMs, cycleMs - stepMs,
                cycleMs - stepMs - 1.0);
    std::printf("  share of the cycle outside the wait and the round trip: %.1f %%\n\n",
                100.0 * ownMs / cycleMs);
}

void BenchRtu(double Seconds) {
    constexpr int kBaud = 57600;
    constexpr int kBitsPerChar = 11;
    TPtyPair pair;
    std::string error = pair.Start();
    if (!error.empty()) {
        std::printf("RTU: pseudo-terminal pair failed: %s\n", error.c_str());
        return;
    }
    TMbsimProcess sim;
    error = sim.Start(MBSIM_PATH, {"--rtu", pair.DeviceB(), "--baud", "57600", "--parity", "E",
                                   "--pace-baud", "57600", "--pace-bits", "11"});
    if (!error.empty()) {
        std::printf("RTU: simulator did not start: %s\n", error.c_str());
        return;
    }
    auto port = std::make_unique<TSerialPortDriver>(nullptr);
    port->SetComPort(pair.DeviceA());
    port->SetBaudRate(br57600);
    port->SetParity(spEven);
    port->SetDataBits(db8);
    port->SetStopBits(sb1);
    port->SetActive(true);
    double rate = 0, cycleMs = 0;
    int64_t bad = 0;
    const double pauseMs = port->GetWriteReadDelay();
    {
        TTimedDriver<TModBusRTUDriver> drv;
        drv.SetCommPort(port.get());
        const auto [a, b] = RunScan(drv, Seconds);
        const double s = Ns(a.At, b.At) / 1e9;
        rate = (b.Good - a.Good) * double(kBlock) / s;
        bad = (b.Steps - a.Steps) - (b.Good - a.Good);
        cycleMs = s * 1e3 / double(b.Steps - a.Steps);
        drv.SetCommPort(nullptr);
    }
    port.reset();
    // The limit: the device waits 3.5 character times, then sends the answer (station,
    // function, byte count, 250 data bytes, CRC) one character time per byte. The
    // driver's 20 ms pause after the request runs while the answer is on the line, so
    // it adds only what is longer than the answer; the scan cycle adds its 1 ms wait.
    const double charMs = 1000.0 * kBitsPerChar / kBaud;
    const double answerMs = (3.5 + 5 + 2 * kBlock) * charMs;
    const double limitCycleMs = std::max(answerMs, pauseMs) + 1.0;
    const double limit = kBlock * 1000.0 / limitCycleMs;
    std::printf("RTU 57600 8E1 (paced by the simulator), 125-register reads\n");
    std::printf("  registers per second    %9.0f /s  (%lld steps without a good answer)\n", rate,
                static_cast<long long>(bad));
    std::printf("  computed limit          %9.0f /s  (answer %.2f ms, pause %.0f ms overlapped, "
                "scan wait 1 ms: cycle %.2f ms; measured cycle %.2f ms)\n",
                limit, answerMs, pauseMs, limitCycleMs, cycleMs);
    std::printf("  ratio measured/limit    %9.3f\n\n", rate / limit);
}

// Short exchanges: 10-register reads at 115200 baud 8E1 with the answer pause PauseMs
// (-1: the port's default); reads per second and the measured cycle.
std::pair<double, double> RtuShortRun(double Seconds, int PauseMs, int64_t& Bad,
                                      double& DefaultPauseMs) {
    TPtyPair pair;
    if (!pair.Start().empty())
        return {0, 0};
    TMbsimProcess sim;
    if (!sim.Start(MBSIM_PATH, {"--rtu", pair.DeviceB(), "--baud", "115200", "--parity", "E",
                                "--pace-baud", "115200", "--pace-bits", "11"})
             .empty())
        return {0, 0};
    auto port = std::make_unique<TSerialPortDriver>(nullptr);
    port->SetComPort(pair.DeviceA());
    port->SetBaudRate(br115200);
    port->SetParity(spEven);
    DefaultPauseMs = port->GetWriteReadDelay();
    if (PauseMs >= 0)
        port->SetRWTimeout(PauseMs);
    port->SetActive(true);
    TTimedDriver<TModBusRTUDriver> drv(10);
    drv.SetCommPort(port.get());
    const auto [a, b] = RunScan(drv, Seconds);
    const double s = Ns(a.At, b.At) / 1e9;
    Bad = (b.Steps - a.Steps) - (b.Good - a.Good);
    drv.SetCommPort(nullptr);
    return {double(b.Good - a.Good) / s, s * 1e3 / double(std::max<int64_t>(b.Steps - a.Steps, 1))};
}

void BenchRtuShort(double Seconds) {
    // A read of 10 registers: request 8 bytes, answer 5 + 20 bytes, 11 bits a byte.
    constexpr double kCharMs = 1000.0 * 11 / 115200;
    const double wireMs = (8 + 25) * kCharMs;
    const double quietMs = 1.75 + 3.5 * kCharMs;
    std::printf("RTU 115200 8E1 (paced by the simulator), 10-register reads\n");
    std::printf("  wire limit              %9.0f /s  (%.2f ms of bytes on the wire)\n",
                1000.0 / wireMs, wireMs);
    std::printf("  with the quiet times    %9.0f /s  (+ 1.75 ms + 3.5 characters: %.2f ms)\n",
                1000.0 / (wireMs + quietMs), wireMs + quietMs);
    for (const int pause : {-1, 0}) {
        int64_t bad = 0;
        double defaultPause = 0;
        const auto [rate, cycleMs] = RtuShortRun(Seconds, pause, bad, defaultPause);
        std::printf("  answer pause %2.0f ms      %9.0f /s  (cycle %.2f ms; %lld steps without a "
                    "good answer)\n",
                    pause < 0 ? defaultPause : pause, rate, cycleMs, static_cast<long long>(bad));
        std::printf("    ratio to the wire limit %7.3f, to the limit with quiet times %.3f\n",
                    rate * wireMs / 1000.0, rate * (wireMs + quietMs) / 1000.0);
    }
    std::printf("\n");
}

// ---- Modbus/TCP Security against plain TCP ------------------------------------------

// The process's CPU time (all its threads), in seconds.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct TScanFigures {
    double ReadsPerSecond = 0;
    double CpuUsPerRead = 0;
    double CpuShare = 0;    // of one core
    double RoundTripMs = 0; // the device read without the framing work inside it
    int64_t Bad = 0;
};

// The driver's scan thread against 127.0.0.1:Port for Seconds, over TLS with Tls.
TScanFigures ScanFigures(int Port, const TTlsSettings* Tls, double Seconds) {
    TScanFigures f;
    auto port = TcpPort(Port, Tls);
    if (!port->ReallyActive())
        return f;
    TTimedDriver<TModBusTCPDriver> drv;
    drv.SetCommPort(port.get());
    drv.AfterConstruction();
    PumpFor(500);
    const auto a = drv.Snap();
    const double cpu0 = ProcessCpuSeconds();
    PumpFor(static_cast<uint32_t>(Seconds * 1000));
    const double cpu1 = ProcessCpuSeconds();
    const auto b = drv.Snap();
    const double s = Ns(a.At, b.At) / 1e9;
    const double good = double(b.Good - a.Good);
    f.ReadsPerSecond = good / s;
    f.CpuUsPerRead = good > 0 ? (cpu1 - cpu0) * 1e6 / good : 0;
    f.CpuShare = (cpu1 - cpu0) / s;
    f.Bad = (b.Steps - a.Steps) - (b.Good - a.Good);
    f.RoundTripMs = double((b.ReadNs - a.ReadNs) - (b.CodecNs - a.CodecNs)) / 1e6 /
                    double(std::max<int64_t>(b.Steps - a.Steps, 1));
    drv.SetCommPort(nullptr);
    return f;
}

// Milliseconds of Count connects to 127.0.0.1:Port, each followed by a TLS handshake
// with Tls when given, sorted.
std::vector<double> ConnectTimes(int Port, const TTlsSettings* Tls, int Count) {
    std::vector<double> times;
    for (int i = 0; i < Count; ++i) {
        const auto t0 = TClock::now();
        const TSocket s = PeerTCPSocket(true);
        bool ok =
            s != INVALID_SOCKET && PeerConnect(s, uint16_t(Port)) >= 0 && PeerWait(s, true, 2000);
        if (ok && Tls != nullptr) {
            TTlsReport report;
            std::unique_ptr<TTlsLink> link =
                TTlsLink::Open(s, *Tls, "127.0.0.1", 3000, nullptr, report);
            ok = link != nullptr;
            if (ok)
                link->Close();
        }
        const auto t1 = TClock::now();
        if (s != INVALID_SOCKET)
            PeerClose(s);
        if (ok)
            times.push_back(Ns(t0, t1) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times;
}

double Quantile(const std::vector<double>& Sorted, double Q) {
    return Sorted.empty() ? 0 : Sorted[size_t(Q * double(Sorted.size() - 1))];
}

void BenchTls(double Seconds) {
    constexpr int kConnects = 50;
    TTestPki pki;
    const TTlsSettings tls{pki.File("client.pem"), pki.File("client.key"), pki.File("ca.pem"), ""};
    TMbsimProcess plain, secure;
    std::string error = plain.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--live", "0:125"});
    if (error.empty())
        error = secure.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--live", "0:125", "--tls",
                                          "--tls-cert", pki.File("device.pem"), "--tls-key",
                                          pki.File("device.key"), "--tls-ca", pki.File("ca.pem")});
    if (!error.empty()) {
        std::printf("TLS: simulator did not start: %s\n", error.c_str());
        return;
    }
    const TScanFigures tcp = ScanFigures(plain.GetPort(), nullptr, Seconds);
    const TScanFigures over = ScanFigures(secure.GetPort(), &tls, Seconds);
    const std::vector<double> connect = ConnectTimes(plain.GetPort(), nullptr, kConnects);
    const std::vector<double> shake = ConnectTimes(secure.GetPort(), &tls, kConnects);
    std::printf("Modbus/TCP Security (TLS) against plain TCP, loopback, 125-register reads\n");
    auto line = [](const char* Name, const TScanFigures& F) {
        std::printf("  %-23s %9.0f /s  round trip %.3f ms, program CPU %.1f us/read (%.0f %% "
                    "of a core; %lld steps without a good answer)\n",
                    Name, F.ReadsPerSecond, F.RoundTripMs, F.CpuUsPerRead, 100 * F.CpuShare,
                    static_cast<long long>(F.Bad));
    };
    line("plain TCP scan thread", tcp);
    line("TLS scan thread", over);
    std::printf("  ratio TLS/TCP           %9.3f reads/s, %.2f CPU per read\n",
                tcp.ReadsPerSecond > 0 ? over.ReadsPerSecond / tcp.ReadsPerSecond : 0,
                tcp.CpuUsPerRead > 0 ? over.CpuUsPerRead / tcp.CpuUsPerRead : 0);
    std::printf("  TLS connect + handshake %9.2f ms median, %.2f ms p90 (%zu of %d, P-256 "
                "certificates, CA check)\n",
                Quantile(shake, 0.5), Quantile(shake, 0.9), shake.size(), kConnects);
    std::printf("  plain TCP connect       %9.3f ms median, %.3f ms p90 (%zu of %d)\n\n",
                Quantile(connect, 0.5), Quantile(connect, 0.9), connect.size(), kConnects);
}

// ---- Instruction counts (run under callgrind) --------------------------------------------

// The driver as the program has it, with the one block due at every step: nothing of
// the timing above is counted.
class TPlainTCPDriver : public TModBusTCPDriver {
public:
    TPlainTCPDriver() : TModBusTCPDriver(nullptr) {
        Stations().Add(1).HoldingRegisters->AddAddress(0, kBlock, 1, 0);
    }
    ~TPlainTCPDriver() override { ShutdownDriver(); }
    uint32_t GoodReads() {
        return Stations().Find(1)->HoldingRegisters->BlockAt(0)->GetReadSuccess();
    }
};

// Stats: the driver keeps its link statistics (as it always does in the program).
int CallgrindDriver(int Port, int Steps, bool Stats) {
    constexpr int kWarmUp = 10;
    auto port = TcpPort(Port);
    TPlainTCPDriver drv; // its threads stay suspended: steps run here
    drv.GetLinkStats().SetEnabled(Stats);
    drv.SetCommPort(port.get());
    int32_t needSleep = 0;
    for (int i = 0; i < kWarmUp; i++)
        drv.SafeScanRead(nullptr, needSleep);
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < Steps; i++)
        drv.SafeScanRead(nullptr, needSleep);
    CALLGRIND_STOP_INSTRUMENTATION;
    const bool allGood = drv.GoodReads() == uint32_t(Steps + kWarmUp);
    drv.SetCommPort(nullptr);
    return allGood ? 0 : 1;
}

int CallgrindLibmodbus(int Port, int Steps) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", Port);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0)
        return 1;
    uint16_t regs[kBlock];
    int good = 0;
    for (int i = 0; i < 10; i++)
        modbus_read_registers(ctx, 0, kBlock, regs);
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < Steps; i++)
        good += modbus_read_registers(ctx, 0, kBlock, regs) == kBlock;
    CALLGRIND_STOP_INSTRUMENTATION;
    modbus_close(ctx);
    modbus_free(ctx);
    return good == Steps ? 0 : 1;
}

// Runs this program under callgrind in one of the modes above; instructions counted.
// Only: a function whose instructions alone are counted (with what it calls), empty
// for all of them.
long long CountInstructions(const char* Self, const std::string& Mode, int Port, int Steps,
                            const std::string& Only = std::string()) {
    const std::string out = "/tmp/bench_modbus_callgrind." + std::to_string(getpid()) + "." + Mode +
                            (Only.empty() ? "" : ".only");
    std::vector<std::string> args{"valgrind", "--tool=callgrind", "--instr-atstart=no", "--quiet",
                                  "--callgrind-out-file=" + out};
    if (!Only.empty()) {
        // Collected from the function's entry to its exit only.
        args.push_back("--collect-atstart=no");
        args.push_back("--toggle-collect=" + Only);
    }
    args.insert(args.end(), {std::string(Self), std::string("--callgrind"), Mode,
                             std::to_string(Port), std::to_string(Steps)});
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp("valgrind", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    std::ifstream in(out);
    std::string line;
    long long total = -1;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            total = std::stoll(line.substr(line.find(':') + 1));
    std::remove(out.c_str());
    return total;
}

void BenchInstructions(const char* Self) {
    constexpr int kSteps = 200;
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
        std::printf("Instructions per scan step: valgrind not found, skipped\n");
        return;
    }
    TMbsimProcess sim;
    if (!sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0"}).empty()) {
        std::printf("Instructions: simulator did not start\n");
        return;
    }
    const long long driver = CountInstructions(Self, "driver", sim.GetPort(), kSteps);
    const long long noStats = CountInstructions(Self, "driver-nostats", sim.GetPort(), kSteps);
    const long long lib = CountInstructions(Self, "libmodbus", sim.GetPort(), kSteps);
    const long long record =
        CountInstructions(Self, "driver", sim.GetPort(), kSteps, "TLinkStats::Record*");
    std::printf("Instructions per 125-register read (callgrind, TCP loopback, %d reads)\n", kSteps);
    if (driver <= 0 || noStats <= 0 || lib <= 0 || record <= 0) {
        std::printf("  a callgrind run failed (driver %lld, without statistics %lld, libmodbus "
                    "%lld, statistics alone %lld)\n",
                    driver, noStats, lib, record);
        return;
    }
    std::printf("  driver scan step        %9lld\n", driver / kSteps);
    std::printf("  modbus_read_registers   %9lld\n", lib / kSteps);
    std::printf("  ratio driver/libmodbus  %9.2f\n", double(driver) / double(lib));
    // The statistics' own instructions (TLinkStats::Record with its lock), counted
    // alone; the step with them switched off shows the same from the outside, within
    // the noise of the waits for the answer.
    std::printf("  link statistics         %9lld per step (%.2f %% of the step; the step "
                "with them switched off: %lld)\n",
                record / kSteps, 100.0 * double(record) / double(driver), noStats / kSteps);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--callgrind") {
        const std::string mode = argv[2];
        const int port = std::atoi(argv[3]), steps = std::atoi(argv[4]);
        if (mode == "libmodbus")
            return CallgrindLibmodbus(port, steps);
        return CallgrindDriver(port, steps, mode == "driver");
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (argc > 2 && std::string(argv[2]) == "rtu-short") {
        BenchRtuShort(seconds);
        return 0;
    }
    BenchTcp(seconds);
    BenchRtu(seconds);
    BenchRtuShort(seconds);
    BenchTls(seconds);
    BenchInstructions(argv[0]);
    return 0;
}
