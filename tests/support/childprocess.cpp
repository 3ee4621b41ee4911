/*
 * Starts, watches and stops the child processes of a test on Linux, with small helpers around
 * them. TChildProcess::Start forks and execs with a prepared environment and log file. Running,
 * WaitExit, Signal and Stop all reap through waitpid, store the exit code in FExitCode, and set
 * FPid back to -1 once the child is gone. StopProcess stops a process by its id with SIGTERM and
 * then SIGKILL. TXvfb runs an X server through a TChildProcess and learns its display number over
 * a pipe, and MsLeft turns deadlines into poll and loop timeouts.
 */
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
#include <cstring>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int MsLeft(std::chrono::steady_clock::time_point Deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Deadline - std::chrono::steady_clock::now())
                          .count();
    // A negative remainder becomes 0, so a passed deadline makes poll return at once instead of
    // taking a negative timeout, which would mean waiting forever.
    return left > 0 ? int(left) : 0;
}

TChildProcess::~TChildProcess() {
    Stop();
}

std::string TChildProcess::Start(const std::vector<std::string>& Args,
                                 const std::map<std::string, std::string>& Env,
                                 const std::string& LogFile, const std::string& Dir) {
    if (Args.empty())
        return "no program";
    // Everything the child needs is prepared before fork.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An inherited variable whose name Env also sets is dropped, so Env's value replaces it
        // instead of appearing twice.
        const std::string name = entry.substr(0, entry.find('='));
        if (!Env.count(name))
            envText.push_back(entry);
    }
    for (const auto& [name, value] : Env)
        envText.push_back(name + "=" + value);
    // argv and envp point into the strings of Args and envText, which are still alive at fork, so
    // the child can hand them straight to execve.
    std::vector<char*> argv, envp;
    for (const std::string& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envText)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // O_CLOEXEC keeps the log descriptor itself out of the executed program. The dup2 copies onto
    // 1 and 2 do not carry the flag, so they survive exec.
    const int log = ::open(LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        return "cannot open " + LogFile + ": " + std::strerror(errno);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive the test
        // If the parent ended before prctl took effect, the death signal would never come, so the
        // child gives up.
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // execve takes Args[0] as a path and searches no PATH. 127 is the exit code for any
        // failure before the program runs.
        if (!Dir.empty() && ::chdir(Dir.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(log);
    FPid = pid;
    FExitCode = -1;
    return "";
}

bool TChildProcess::Running() {
    if (FPid <= 0)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
        // A death by signal is stored as 128 plus its number: SIGTERM (15) gives 143.
        FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        FPid = -1;
        return false;
    }
    // Any other waitpid result, an error included, counts as still running.
    return true;
}

void TChildProcess::Signal(int Sig) {
    // Calling Running first reaps a child that has finished, so no signal goes to a process id
    // that was already released.
    if (Running())
        ::kill(FPid, Sig);
}

bool TChildProcess::WaitExit(int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Running()) {
        // The deadline is checked before sleeping, so TimeoutMs 0 gives one look and no wait.
        if (MsLeft(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int TChildProcess::Stop(int TimeoutMs) {
    // When not running, the result is the code stored when the child was reaped, or -1 if it was
    // never started.
    if (!Running())
        return FPid < 0 ? FExitCode : -1;
    FExitCode = StopProcess(FPid, TimeoutMs);
    FPid = -1;
    return FExitCode;
}

int StopProcess(pid_t Pid, int TimeoutMs) {
    if (Pid <= 0)
        return -1;
    ::kill(Pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    int status = 0;
    pid_t done = 0;
    // Polls every 5 ms. An interrupted waitpid is retried rather than taken as done.
    while (((done = ::waitpid(Pid, &status, WNOHANG)) == 0 || (done < 0 && errno == EINTR)) &&
           MsLeft(deadline) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done != Pid) {
        ::kill(Pid, SIGKILL);
        // After SIGKILL the wait blocks, retrying only on EINTR.
        while ((done = ::waitpid(Pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    if (done != Pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string TXvfb::Start(int Width, int Height, int TimeoutMs) {
    if (!ProgramOnPath("Xvfb"))
        return "Xvfb is not installed";
    int fds[2];
    if (::pipe(fds) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    // Xvfb writes the display number it chose to the descriptor named by -displayfd;
    // the child inherits the write end (no close-on-exec on it).
    std::string xvfb = "/usr/bin/Xvfb";
    // The write end's number goes on the command line, and the parent closes its copy right after
    // the start.
    std::string error = FProcess.Start(
        {xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0",
         std::to_string(Width) + "x" + std::to_string(Height) + "x24", "-nolisten", "tcp"});
    ::close(fds[1]);
    if (!error.empty()) {
        ::close(fds[0]);
        return error;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::string number;
    // Reads one byte at a time until the newline that ends the number: "3\n" gives the display
    // ":3". A deadline passing, an error, or the pipe reaching its end stops the loop early.
    while (number.empty() || number.back() != '\n') {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, MsLeft(deadline)) <= 0)
            break;
        char c;
        if (::read(fds[0], &c, 1) != 1)
            break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        // A server that never reported its display is stopped, so it does not stay behind after
        // the failed start.
        FProcess.Stop();
        return "Xvfb did not report its display";
    }
    number.pop_back();
    FDisplay = ":" + number;
    return "";
}

void TXvfb::Stop() {
    FProcess.Stop();
    FDisplay.clear();
}

int FreeLoopbackPort() {
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back. 0 is
    // returned when no port could be had.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool ProgramOnPath(const std::string& Name) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, only /usr/bin and /bin are searched.
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Each ':'-separated entry is tried in turn and empty entries are skipped. The loop ends after
    // the entry with no ':' behind it.
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty() && ::access((dir + "/" + Name).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}
