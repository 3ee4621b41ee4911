// mbsim: a Modbus TCP/RTU device simulator for people and for tests. See README.md.
//
// Threads: the main thread waits for signals, accepts TCP clients, runs the control channel
// and steps the live registers; every TCP client and the serial line is served by a thread of
// its own. A pipe that the main thread writes to on stop wakes every serving thread.
#include "simoptions.h"
#include "simreplay.h"
#include "simserver.h"
#include "simstate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace mbsim;

namespace {

using Clock = std::chrono::steady_clock;

// A control line longer than this is refused and the connection closed.
constexpr size_t MaxControlLine = 4096;

struct TServingThread {
    std::thread Thread;
    std::atomic<bool> Done{false};
};

struct TControlClient {
    int Fd = -1;
    std::string Pending;
};

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "mbsim: %s\n", text.c_str());
    std::exit(1);
}

int BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail(std::string("getsockname: ") + strerror(errno));
    }
    return ntohs(address.sin_port);
}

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
        Fail("cannot open the control channel on 127.0.0.1:" + std::to_string(port) + ": " +
             strerror(errno));
    }
    return fd;
}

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

// Reads what a control client sent and answers each complete line; false when the client
// is gone or must be dropped.
bool ServeControl(TSimState& state, TControlClient& client) {
    char buffer[1024];
    const ssize_t got = recv(client.Fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
        return got < 0 && (errno == EAGAIN || errno == EINTR);
    }
    client.Pending.append(buffer, size_t(got));
    size_t end;
    while ((end = client.Pending.find('\n')) != std::string::npos) {
        std::string line = client.Pending.substr(0, end);
        client.Pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string answer = state.Command(line) + "\n";
        // Answers are short; a client that does not read them is dropped.
        if (send(client.Fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            ssize_t(answer.size())) {
            return false;
        }
    }
    if (client.Pending.size() > MaxControlLine) {
        const char* answer = "ERR line too long\n";
        send(client.Fd, answer, strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
        return false;
    }
    return true;
}

void ReapFinished(std::list<std::unique_ptr<TServingThread>>& threads) {
    for (auto it = threads.begin(); it != threads.end();) {
        if ((*it)->Done) {
            (*it)->Thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    TSimOptions options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const TSimError& error) {
        std::fprintf(stderr, "mbsim: %s\n%s", error.what(), UsageText());
        return 2;
    }
    if (options.Help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }

    TSimState state(options.Units, options.Size, options.Rtu);
    std::unique_ptr<TReplay> replay;
    try {
        if (!options.Replay.empty()) {
            replay =
                std::make_unique<TReplay>(LoadCapture(options.Replay, options.Rtu), options.Rtu);
            state.SetReplayProgress([&replay] { return replay->Progress(); });
        }
        for (const auto& block : options.Values) {
            state.SetValues(block);
        }
        for (const auto& range : options.Live) {
            state.AddLive(range);
        }
        for (const auto& [name, value] : options.Faults) {
            state.ApplyFault(name, value);
        }
    } catch (const TSimError& error) {
        std::fprintf(stderr, "mbsim: %s\n", error.what());
        return 2;
    }

    // Signals are taken by the main loop only; the serving threads inherit the mask. A shell
    // starts background jobs with SIGINT ignored, which would keep it from the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    int stopPipe[2];
    int failPipe[2];
    if (signalFd < 0 || pipe2(stopPipe, O_CLOEXEC) != 0 || pipe2(failPipe, O_CLOEXEC) != 0) {
        Fail(std::string("cannot set up: ") + strerror(errno));
    }

    TLinkOptions link;
    link.Rtu = options.Rtu;
    link.Verbose = options.Verbose;
    link.PaceBaud = options.PaceBaud;
    link.PaceBits = options.PaceBits;
    link.Replay = replay.get();

    modbus_t* ctx = nullptr;
    int listenFd = -1;
    std::string serving;
    if (options.Rtu) {
        ctx = modbus_new_rtu(options.Device.c_str(), options.Baud, options.Parity, options.DataBits,
                             options.StopBits);
        if (ctx == nullptr || modbus_connect(ctx) != 0) {
            Fail("cannot open " + options.Device + ": " + modbus_strerror(errno));
        }
        ConfigureContext(ctx);
        serving = "RTU " + options.Device + " " + std::to_string(options.Baud) + " " +
                  std::to_string(options.DataBits) + options.Parity +
                  std::to_string(options.StopBits);
    } else {
        if (options.Host == "localhost") {
            options.Host = "127.0.0.1";
        }
        in_addr check{};
        if (inet_pton(AF_INET, options.Host.c_str(), &check) != 1) {
            Fail("not an IPv4 address: " + options.Host);
        }
        ctx = modbus_new_tcp(options.Host.c_str(), options.Port);
        listenFd = ctx == nullptr ? -1 : modbus_tcp_listen(ctx, 16);
        if (listenFd < 0) {
            Fail("cannot listen on " + options.Host + ":" + std::to_string(options.Port) + ": " +
                 modbus_strerror(errno));
        }
        fcntl(listenFd, F_SETFD, FD_CLOEXEC);
        serving = "TCP " + options.Host + ":" + std::to_string(BoundPort(listenFd));
    }
    const int controlFd = options.ControlPort >= 0 ? ListenControl(options.ControlPort) : -1;

    std::string line = "mbsim: serving " + serving + " units " + UnitList(options.Units);
    if (replay) {
        line += " replay " + std::to_string(replay->Size()) + " exchanges";
    }
    if (controlFd >= 0) {
        line += " control 127.0.0.1:" + std::to_string(BoundPort(controlFd));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    std::list<std::unique_ptr<TServingThread>> threads;
    if (options.Rtu) {
        auto serial = std::make_unique<TServingThread>();
        TServingThread* self = serial.get();
        serial->Thread = std::thread([&state, ctx, link, &stopPipe, &failPipe, self] {
            if (ServeLink(state, ctx, link, stopPipe[0]) == leFailed) {
                const char byte = 1;
                (void)!write(failPipe[1], &byte, 1);
            }
            self->Done = true;
        });
        threads.push_back(std::move(serial));
    }

    std::list<TControlClient> controls;
    const auto period = std::chrono::milliseconds(options.LivePeriodMs);
    auto nextLive = Clock::now() + period;
    int exitCode = 0;
    bool running = true;
    while (running) {
        ReapFinished(threads);
        std::vector<pollfd> fds = {{signalFd, POLLIN, 0}, {failPipe[0], POLLIN, 0}};
        if (listenFd >= 0) {
            fds.push_back({listenFd, POLLIN, 0});
        }
        if (controlFd >= 0) {
            fds.push_back({controlFd, POLLIN, 0});
        }
        const size_t firstControl = fds.size();
        for (const auto& client : controls) {
            fds.push_back({client.Fd, POLLIN, 0});
        }
        int timeout = -1;
        const bool live = state.HasLive();
        if (live) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextLive - Clock::now());
            timeout = int(std::max<long>(0, long(left.count())));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            Fail(std::string("poll: ") + strerror(errno));
        }
        if (live && Clock::now() >= nextLive) {
            state.StepLive();
            nextLive += period;
            if (nextLive < Clock::now()) {
                nextLive = Clock::now() + period;
            }
        }
        if (fds[0].revents != 0) {
            running = false;
        }
        if (fds[1].revents != 0) {
            std::fprintf(stderr, "mbsim: the serial line %s failed\n", options.Device.c_str());
            exitCode = 1;
            running = false;
        }
        for (size_t i = 2; i < firstControl; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            if (fds[i].fd == controlFd) {
                fcntl(client, F_SETFL, O_NONBLOCK);
                controls.push_back({client, {}});
                continue;
            }
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            modbus_t* clientCtx = modbus_new_tcp(options.Host.c_str(), options.Port);
            if (clientCtx == nullptr) {
                close(client);
                continue;
            }
            ConfigureContext(clientCtx);
            modbus_set_socket(clientCtx, client);
            state.CountConnection(true);
            if (options.Verbose) {
                std::fprintf(stderr, "mbsim: client connected\n");
            }
            auto clientThread = std::make_unique<TServingThread>();
            TServingThread* self = clientThread.get();
            clientThread->Thread = std::thread([&state, clientCtx, client, link, &stopPipe, self] {
                ServeLink(state, clientCtx, link, stopPipe[0]);
                close(client);
                modbus_free(clientCtx);
                state.CountConnection(false);
                if (link.Verbose) {
                    std::fprintf(stderr, "mbsim: client left\n");
                }
                self->Done = true;
            });
            threads.push_back(std::move(clientThread));
        }
        auto client = controls.begin();
        for (size_t i = firstControl; i < fds.size(); ++i) {
            if (fds[i].revents != 0 && !ServeControl(state, *client)) {
                close(client->Fd);
                client = controls.erase(client);
            } else {
                ++client;
            }
        }
    }

    const char byte = 1;
    (void)!write(stopPipe[1], &byte, 1);
    for (auto& thread : threads) {
        thread->Thread.join();
    }
    for (const auto& client : controls) {
        close(client.Fd);
    }
    if (controlFd >= 0) {
        close(controlFd);
    }
    if (listenFd >= 0) {
        close(listenFd);
    }
    if (options.Rtu) {
        modbus_close(ctx);
    }
    modbus_free(ctx);
    return exitCode;
}
