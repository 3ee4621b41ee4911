// The simulator as a whole: one device (its memories, faults and replay) served on a TCP
// listening socket or a serial line, with the optional control channel.
//
// Threads: Run() is called on the main thread, which takes the signals, accepts TCP clients,
// answers the control channel and steps the live registers; every TCP client and the serial
// line is served by a thread of its own. A pipe written on stop wakes every serving thread;
// Run() joins them all before it returns.
#pragma once

#include "simoptions.h"
#include "simreplay.h"
#include "simserver.h"
#include "simstate.h"
#include "simtls.h"

#include <modbus/modbus.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mbsim {

// The system refused something the simulator needs (a port, the serial device, a pipe).
class TSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TSimulator {
public:
    // Builds the device from the options: throws TSimError for options that do not fit
    // together (a bad capture, values outside the memory, a wrong fault).
    explicit TSimulator(TSimOptions options);
    ~TSimulator();
    TSimulator(const TSimulator&) = delete;
    TSimulator& operator=(const TSimulator&) = delete;

    // Opens the link and the control channel and takes the stop signals; throws TSetupError.
    void Open();
    // The line printed on start: what is served, and where the control channel listens.
    std::string StartLine() const;
    // Serves until SIGINT/SIGTERM (0) or until the serial line fails (1).
    int Run();

private:
    struct TServingThread {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };
    struct TControlClient {
        int Fd = -1;
        std::string Pending;
    };
    using Clock = std::chrono::steady_clock;

    void TakeSignals();
    void OpenSerial();
    void OpenTcp();
    void StartSerialThread();
    std::vector<pollfd> PollSet() const;
    int PollTimeout() const;
    void StepLiveWhenDue();
    void Accept(int listenFd);
    void ServeTcpClient(int fd);
    // A TLS client: the handshake and tunnel on the client's thread, the Modbus frames
    // served through a socket pair.
    void ServeTlsClient(int fd);
    // Serves one link on fd (a TCP socket or a tunnel's end) with a fresh context.
    void ServeOn(int fd);
    bool ServeControl(TControlClient& client);
    void ServeControlClients(const std::vector<pollfd>& fds, size_t first);
    void ReapFinished();
    void Stop();

    TSimOptions Options;
    TSimState State;
    std::unique_ptr<TReplay> Replay;
    std::unique_ptr<TTlsServer> Tls;
    TLinkOptions Link;
    modbus_t* Ctx = nullptr;
    std::string Serving; // "TCP host:port" or "RTU device settings"
    int SignalFd = -1;
    int StopPipe[2] = {-1, -1};
    int FailPipe[2] = {-1, -1};
    int ListenFd = -1;
    int ControlFd = -1;
    std::list<std::unique_ptr<TServingThread>> Threads;
    std::list<TControlClient> Controls;
    Clock::time_point NextLive;
};

} // namespace mbsim
