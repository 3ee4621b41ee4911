/*
 * Runs the simulator. The constructor applies the options to State: replay capture, values, live
 * ranges and faults, plus the TLS context. Open then takes the signals, makes the stop and failure
 * pipes and opens the serial line or TCP listener and the optional control port; it must come
 * before Run. Run is a poll loop on the main thread. It steps live registers on schedule, starts a
 * thread per TCP or TLS client, answers control lines inline, and exits on a signal or a serial
 * failure. Serving threads share State and Link, watch the read end of StopPipe, and set Done when
 * they finish so ReapFinished can join them.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mbsim {

namespace {

// A control line longer than this is refused and the connection closed.
constexpr size_t MaxControlLine = 4096;

// The fixed head of the poll set: the signals and the serial line's failure.
constexpr size_t SignalSlot = 0;
// Listening sockets follow from index 2, and control clients come last.
constexpr size_t FailSlot = 1;

// Reads errno when called, so it must come straight after the failing call.
std::string SystemError(const std::string& what) {
    return what + ": " + strerror(errno);
}

// Reports the port actually bound, which differs from the one asked for when port 0 let the system
// choose; the sockaddr_storage holds either family.
int BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw TSetupError(SystemError("getsockname"));
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The control channel listens only on loopback. If socket() fails, setsockopt and bind on -1 also
// fail, and the check below throws.
int ListenControl(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0) {
        throw TSetupError(
            SystemError("cannot open the control channel on 127.0.0.1:" + std::to_string(port)));
    }
    return fd;
}

// Joins units with commas, e.g. {1, 247} gives "1,247"; an empty list gives "".
std::string UnitList(const std::vector<int>& units) {
    std::string text;
    for (int unit : units) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(unit);
    }
    return text;
}

void CloseIfOpen(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// One byte makes the pipe's read end readable for every poller; the write's result is deliberately
// discarded.
void Wake(int fd) {
    const char byte = 1;
    (void)!write(fd, &byte, 1);
}

} // namespace

// Link copies the serving settings that every link shares; Link.Replay is a non-owning pointer
// into Replay.
TSimulator::TSimulator(TSimOptions options)
    : Options(std::move(options)), State(Options.Units, Options.Size, RtuFraming(Options)) {
    if (!Options.Replay.empty()) {
        Replay = std::make_unique<TReplay>(LoadCapture(Options.Replay, Options.Rtu), Options.Rtu);
        State.SetReplayProgress([this] { return Replay->Progress(); });
    }
    for (const auto& block : Options.Values) {
        State.SetValues(block);
    }
    for (const auto& range : Options.Live) {
        State.AddLive(range);
    }
    for (const auto& [name, value] : Options.Faults) {
        State.ApplyFault(name, value);
    }
    if (Options.Tls) {
        Tls = std::make_unique<TTlsServer>(Options.TlsFiles);
    }
    Link.Rtu = RtuFraming(Options);
    Link.Verbose = Options.Verbose;
    Link.PaceBaud = Options.PaceBaud;
    Link.PaceBits = Options.PaceBits;
    Link.Replay = Replay.get();
}

// Serving threads are stopped first, so none of them is still using the context or the pipes
// closed below. Only the RTU context was connected through modbus_connect; the TCP listener is
// closed as ListenFd.
TSimulator::~TSimulator() {
    Stop();
    for (const auto& client : Controls) {
        close(client.Fd);
    }
    CloseIfOpen(ControlFd);
    CloseIfOpen(ListenFd);
    if (Ctx != nullptr) {
        if (Options.Rtu) {
            modbus_close(Ctx);
        }
        modbus_free(Ctx);
    }
    for (int fd : {SignalFd, StopPipe[0], StopPipe[1], FailPipe[0], FailPipe[1]}) {
        CloseIfOpen(fd);
    }
}

void TSimulator::Open() {
    // Signals are blocked before any thread exists, and the pipes exist before any serving thread
    // watches them.
    TakeSignals();
    if (pipe2(StopPipe, O_CLOEXEC) != 0 || pipe2(FailPipe, O_CLOEXEC) != 0) {
        throw TSetupError(SystemError("cannot set up"));
    }
    if (Options.Rtu) {
        OpenSerial();
    } else {
        OpenTcp();
    }
    if (Options.ControlPort >= 0) {
        ControlFd = ListenControl(Options.ControlPort);
    }
}

// Signals are taken by the main loop only; the serving threads inherit the mask. A shell
// starts background jobs with SIGINT ignored, which would keep it from the signalfd.
void TSimulator::TakeSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Restoring the default undoes an ignore inherited from the shell; blocked signals still reach
    // only the signalfd. Ignoring SIGPIPE makes writes to a closed socket fail with EPIPE instead
    // of killing the process.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    SignalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (SignalFd < 0) {
        throw TSetupError(SystemError("cannot set up"));
    }
}

void TSimulator::OpenSerial() {
    Ctx = modbus_new_rtu(Options.Device.c_str(), Options.Baud, Options.Parity, Options.DataBits,
                         Options.StopBits);
    if (Ctx == nullptr || modbus_connect(Ctx) != 0) {
        throw TSetupError("cannot open " + Options.Device + ": " + modbus_strerror(errno));
    }
    ConfigureContext(Ctx);
    // The line reads like "RTU <device> 19200 8N1": data bits, parity letter and stop bits.
    Serving = "RTU " + Options.Device + " " + std::to_string(Options.Baud) + " " +
              std::to_string(Options.DataBits) + Options.Parity + std::to_string(Options.StopBits);
}

void TSimulator::OpenTcp() {
    // Only numeric addresses are accepted below, so the single name "localhost" is mapped to its
    // IPv4 loopback address.
    if (Options.Host == "localhost") {
        Options.Host = "127.0.0.1";
    }
    in_addr check{};
    in6_addr check6{};
    const bool ipv6 = inet_pton(AF_INET6, Options.Host.c_str(), &check6) == 1;
    if (!ipv6 && inet_pton(AF_INET, Options.Host.c_str(), &check) != 1) {
        throw TSetupError("not an IPv4 or IPv6 address: " + Options.Host);
    }
    // libmodbus's protocol-independent TCP context listens on IPv6 addresses too.
    Ctx = ipv6 ? modbus_new_tcp_pi(Options.Host.c_str(), std::to_string(Options.Port).c_str())
               : modbus_new_tcp(Options.Host.c_str(), Options.Port);
    ListenFd = Ctx == nullptr ? -1
               : ipv6         ? modbus_tcp_pi_listen(Ctx, 16)
                              : modbus_tcp_listen(Ctx, 16);
    if (ListenFd < 0) {
        throw TSetupError("cannot listen on " + Options.Host + ":" + std::to_string(Options.Port) +
                          ": " + modbus_strerror(errno));
    }
    // libmodbus creates the listening socket itself, so close-on-exec is set afterwards.
    fcntl(ListenFd, F_SETFD, FD_CLOEXEC);
    // BoundPort shows the real port when 0 was asked for; Tls was already made by the constructor.
    Serving = std::string(Options.RtuOverTcp ? "RTU over TCP " : "TCP ") + Options.Host + ":" +
              std::to_string(BoundPort(ListenFd)) + (Tls ? " with TLS" : "");
}

std::string TSimulator::StartLine() const {
    std::string line = "mbsim: serving " + Serving + " units " + UnitList(Options.Units);
    if (Replay) {
        line += " replay " + std::to_string(Replay->Size()) + " exchanges";
    }
    if (ControlFd >= 0) {
        line += " control 127.0.0.1:" + std::to_string(BoundPort(ControlFd));
    }
    return line;
}

int TSimulator::Run() {
    if (Options.Rtu) {
        StartSerialThread();
    }
    // NextLive is only used while State has live registers.
    NextLive = Clock::now() + std::chrono::milliseconds(Options.LivePeriodMs);
    int exitCode = 0;
    for (bool running = true; running;) {
        ReapFinished();
        std::vector<pollfd> fds = PollSet();
        // On EINTR every revents is still 0 from PollSet, so the pass only steps live registers
        // and reaps.
        if (poll(fds.data(), fds.size(), PollTimeout()) < 0 && errno != EINTR) {
            std::fprintf(stderr, "mbsim: %s\n", SystemError("poll").c_str());
            exitCode = 1;
            break;
        }
        StepLiveWhenDue();
        if (fds[SignalSlot].revents != 0) {
            running = false;
        }
        if (fds[FailSlot].revents != 0) {
            std::fprintf(stderr, "mbsim: the serial line %s failed\n", Options.Device.c_str());
            exitCode = 1;
            running = false;
        }
        // Control clients occupy the tail of the poll set. A client accepted during this pass is
        // appended to Controls after the ones in fds, so ServeControlClients' paired walk stays
        // aligned.
        const size_t firstControl = fds.size() - Controls.size();
        for (size_t i = FailSlot + 1; i < firstControl; ++i) {
            if (fds[i].revents != 0) {
                Accept(fds[i].fd);
            }
        }
        ServeControlClients(fds, firstControl);
    }
    Stop();
    return exitCode;
}

void TSimulator::StartSerialThread() {
    auto serial = std::make_unique<TServingThread>();
    TServingThread* self = serial.get();
    serial->Thread = std::thread([this, self] {
        // A failed serial link wakes the main loop through FailPipe, which then exits with code 1.
        if (ServeLink(State, Ctx, Link, StopPipe[0]) == leFailed) {
            Wake(FailPipe[1]);
        }
        self->Done = true;
    });
    Threads.push_back(std::move(serial));
}

// The signals, the serial line's failure, the listening sockets, then one entry per control
// client in the order of Controls.
std::vector<pollfd> TSimulator::PollSet() const {
    // These two entries must stay at SignalSlot and FailSlot.
    std::vector<pollfd> fds = {{SignalFd, POLLIN, 0}, {FailPipe[0], POLLIN, 0}};
    for (int fd : {ListenFd, ControlFd}) {
        if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
        }
    }
    for (const auto& client : Controls) {
        fds.push_back({client.Fd, POLLIN, 0});
    }
    return fds;
}

// Without live registers the loop sleeps until something arrives.
int TSimulator::PollTimeout() const {
    // Otherwise the timeout is the time left until the next step, e.g. 250 ms to go gives 250, and
    // an overdue step gives 0.
    if (!State.HasLive()) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(NextLive - Clock::now());
    return int(std::max<long>(0, long(left.count())));
}

// A step that came too late (a slow machine) starts the period anew rather than catching up.
void TSimulator::StepLiveWhenDue() {
    if (!State.HasLive() || Clock::now() < NextLive) {
        return;
    }
    // With a 1000 ms period and NextLive at 10.0 s, a step at 10.2 s sets 11.0 s. A step at 12.5 s
    // gets 11.0 s, which has passed, so it becomes 13.5 s.
    const auto period = std::chrono::milliseconds(Options.LivePeriodMs);
    State.StepLive();
    NextLive += period;
    if (NextLive < Clock::now()) {
        NextLive = Clock::now() + period;
    }
}

void TSimulator::Accept(int listenFd) {
    const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        return;
    }
    if (listenFd == ControlFd) {
        // Control sockets are non-blocking so that ServeControl's recv cannot stall the main loop.
        fcntl(client, F_SETFL, O_NONBLOCK);
        Controls.push_back({client, {}});
        return;
    }
    ServeTcpClient(client);
}

// A TCP client gets a thread that serves it until it leaves or the simulator stops.
void TSimulator::ServeTcpClient(int fd) {
    const int on = 1;
    // Modbus frames are small, and disabling Nagle's delay sends each answer at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (Tls) {
        ServeTlsClient(fd);
        return;
    }
    auto clientThread = std::make_unique<TServingThread>();
    TServingThread* self = clientThread.get();
    clientThread->Thread = std::thread([this, fd, self] {
        // The thread owns fd and closes it after serving.
        ServeOn(fd);
        close(fd);
        self->Done = true;
    });
    Threads.push_back(std::move(clientThread));
}

void TSimulator::ServeTlsClient(int fd) {
    auto clientThread = std::make_unique<TServingThread>();
    TServingThread* self = clientThread.get();
    clientThread->Thread = std::thread([this, fd, self] {
        // If socketpair fails, the client is just closed.
        int pair[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            // The frames are served on one end while the tunnel carries the other.
            std::thread serving([this, pair] {
                ServeOn(pair[0]);
                // Shutting pair[0] makes the tunnel's recv on pair[1] return 0, so the tunnel ends
                // when serving does.
                shutdown(pair[0], SHUT_RDWR);
            });
            Tls->Tunnel(fd, pair[1], StopPipe[0], Link.Verbose);
            // In the other direction, shutting pair[1] lets ServeOn see the link close, so the
            // join below returns.
            shutdown(pair[1], SHUT_RDWR);
            serving.join();
            close(pair[0]);
            close(pair[1]);
        }
        close(fd);
        self->Done = true;
    });
    Threads.push_back(std::move(clientThread));
}

// A link gets a libmodbus context of its own on its socket.
void TSimulator::ServeOn(int fd) {
    // RTU over TCP: an RTU context that is never connected; its frames go to the
    // connection's socket.
    modbus_t* clientCtx = Options.RtuOverTcp ? modbus_new_rtu("/dev/null", 19200, 'N', 8, 1)
                                             : modbus_new_tcp("127.0.0.1", Options.Port);
    // The TCP context's address and port are never used to connect; only the socket set below is
    // served.
    if (clientCtx == nullptr) {
        return;
    }
    ConfigureContext(clientCtx);
    modbus_set_socket(clientCtx, fd);
    State.CountConnection(true);
    if (Options.Verbose) {
        std::fprintf(stderr, "mbsim: client connected\n");
    }
    ServeLink(State, clientCtx, Link, StopPipe[0]);
    modbus_free(clientCtx);
    State.CountConnection(false);
    if (Link.Verbose) {
        std::fprintf(stderr, "mbsim: client left\n");
    }
}

// Walks fds and Controls in step; erase returns the next client, so both advance together.
void TSimulator::ServeControlClients(const std::vector<pollfd>& fds, size_t first) {
    auto client = Controls.begin();
    for (size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !ServeControl(*client)) {
            close(client->Fd);
            client = Controls.erase(client);
        } else {
            ++client;
        }
    }
}

// Reads what a control client sent and answers each complete line; false when the client
// is gone or must be dropped.
bool TSimulator::ServeControl(TControlClient& client) {
    char buffer[1024];
    const ssize_t got = recv(client.Fd, buffer, sizeof buffer, 0);
    // Zero means the client closed; only EAGAIN or EINTR keep a failed read's client.
    if (got <= 0) {
        return got < 0 && (errno == EAGAIN || errno == EINTR);
    }
    client.Pending.append(buffer, size_t(got));
    size_t end;
    // E.g. Pending "status\r\nfau" answers "status" and keeps "fau" for the next read.
    while ((end = client.Pending.find('\n')) != std::string::npos) {
        std::string line = client.Pending.substr(0, end);
        client.Pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string answer = State.Command(line) + "\n";
        // Answers are short; a client that does not read them is dropped.
        if (send(client.Fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            ssize_t(answer.size())) {
            return false;
        }
    }
    // Checked after complete lines are taken out, so only an unterminated remainder counts.
    if (client.Pending.size() > MaxControlLine) {
        const char* answer = "ERR line too long\n";
        send(client.Fd, answer, strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
        return false;
    }
    return true;
}

// Joins only threads that have set Done, so the main loop never waits on a live client.
void TSimulator::ReapFinished() {
    for (auto it = Threads.begin(); it != Threads.end();) {
        if ((*it)->Done) {
            (*it)->Thread.join();
            it = Threads.erase(it);
        } else {
            ++it;
        }
    }
}

// Wakes every serving thread through the stop pipe and waits for them all.
void TSimulator::Stop() {
    // Run and the destructor both call Stop; the second call returns here because Threads was
    // cleared.
    if (Threads.empty()) {
        return;
    }
    Wake(StopPipe[1]);
    for (auto& thread : Threads) {
        thread->Thread.join();
    }
    Threads.clear();
}

} // namespace mbsim
