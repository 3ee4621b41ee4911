#include "mbsim_process.h"

#include "childprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Port of a "HOST:PORT" word, 0 when it has none.
int PortOf(const std::string& word) {
    const auto colon = word.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(word.c_str() + colon + 1);
}

// Reads from `fd` into `pending` until it holds a line end or the deadline passes; gives the
// line without its end, or sets `error`.
bool ReadLine(int fd, std::string& pending, Clock::time_point deadline, std::string& line,
              std::string& error) {
    size_t end;
    while ((end = pending.find('\n')) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            error = ready == 0 ? "timed out" : std::string("poll: ") + strerror(errno);
            return false;
        }
        char buffer[512];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = got == 0 ? "closed" : std::string("read: ") + strerror(errno);
            return false;
        }
        pending.append(buffer, size_t(got));
    }
    line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

} // namespace

TMbsimProcess::~TMbsimProcess() {
    Stop();
}

std::string TMbsimProcess::Fail(const std::string& text) {
    Stop();
    return text;
}

std::string TMbsimProcess::Start(const std::string& binary, const std::vector<std::string>& args,
                                 int timeoutMs) {
    if (pid_ > 0) {
        return "mbsim already runs";
    }
    std::vector<std::string> words = {binary};
    words.insert(words.end(), args.begin(), args.end());
    bool haveControl = false;
    for (const auto& arg : args) {
        haveControl = haveControl || arg == "--control";
    }
    if (!haveControl) {
        words.push_back("--control");
        words.push_back("0");
    }
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + strerror(errno);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return std::string("fork: ") + strerror(errno);
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    pid_ = pid;
    stdoutFd_ = out[0];

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string pending;
    std::string line;
    std::string error;
    while (ReadLine(stdoutFd_, pending, deadline, line, error)) {
        if (line.rfind("mbsim: serving ", 0) != 0) {
            continue;
        }
        startupLine_ = line;
        std::istringstream in(line);
        std::vector<std::string> parts;
        std::string part;
        while (in >> part) {
            parts.push_back(part);
        }
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i] == "TCP") {
                port_ = PortOf(parts[i + 1]);
            } else if (parts[i] == "control") {
                controlPort_ = PortOf(parts[i + 1]);
            }
        }
        return "";
    }
    return Fail("no start-up line from " + binary + ": " + error);
}

long TMbsimProcess::Requests() {
    long requests = -1, accepted = 0, open = 0;
    std::sscanf(Control("stats").c_str(), "requests %ld accepted %ld open %ld", &requests,
                &accepted, &open);
    return requests;
}

std::string TMbsimProcess::Control(const std::string& line, int timeoutMs) {
    if (pid_ <= 0 || controlPort_ == 0) {
        return "ERR no control channel";
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (controlFd_ < 0) {
        controlFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(controlPort_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connect on the loopback interface is answered at once by the kernel.
        if (controlFd_ < 0 ||
            connect(controlFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const std::string error = strerror(errno);
            CloseControl();
            return "ERR control connect: " + error;
        }
    }
    const std::string text = line + "\n";
    if (send(controlFd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
        const std::string error = strerror(errno);
        CloseControl();
        return "ERR control send: " + error;
    }
    std::string answer;
    std::string error;
    if (!ReadLine(controlFd_, controlPending_, deadline, answer, error)) {
        CloseControl();
        return "ERR control answer: " + error;
    }
    return answer;
}

void TMbsimProcess::CloseControl() {
    if (controlFd_ >= 0) {
        close(controlFd_);
    }
    controlFd_ = -1;
    controlPending_.clear();
}

int TMbsimProcess::Stop(int timeoutMs) {
    CloseControl();
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    if (pid_ <= 0) {
        return -1;
    }
    const pid_t pid = pid_;
    pid_ = -1;
    port_ = 0;
    controlPort_ = 0;
    startupLine_.clear();
    return StopProcess(pid, timeoutMs);
}
