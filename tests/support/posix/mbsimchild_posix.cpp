// The simulator as a child process of the test: fork and exec, its standard output on a
// pipe read with poll, SIGTERM to it should the thread that started it end first, and
// stopped by its process id (childprocess.h).
#include "childprocess.h"
#include "mbsimchild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Pid and Output set to -1 mean there is no child and no pipe. Stop puts both back to -1, so Stop
// can run again, for example from the destructor after an explicit Stop.
struct TMbsimChild::TState {
    pid_t Pid = -1;
    int Output = -1; // the pipe's reading end
};

TMbsimChild::TMbsimChild() : FState(std::make_unique<TState>()) {}

TMbsimChild::~TMbsimChild() {
    Stop(2000);
}

std::string TMbsimChild::ProgramPath(const std::string& Path) {
    return Path;
}

std::string TMbsimChild::Start(const std::vector<std::string>& Words) {
    // argv points into this local copy, because execv takes non-const char*. The copy must live
    // until execv is called.
    std::vector<std::string> words = Words;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of any other child the test starts. The dup2 in the child
    // gives stdout a copy without the flag, so the simulator keeps its output across exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + strerror(errno);
    }
    // The pid is taken before fork so the child can compare it with getppid.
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
        // If the parent ended between fork and prctl, the death signal would never come, so the
        // child exits with 127 at once.
        if (getppid() != parent) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        // The child inherits the signal mask and dispositions of the thread that forked. Resetting
        // them lets SIGTERM, from the death signal or from Stop, end the simulator.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // This line is reached only when execv fails. The parent then sees the pipe close with no
        // output, and ReadOutput reports "closed".
        _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child's stdout is closed.
    close(out[1]);
    FState->Pid = pid;
    FState->Output = out[0];
    return "";
}

bool TMbsimChild::ReadOutput(std::string& Pending, std::chrono::steady_clock::time_point Deadline,
                             std::string& Error) {
    for (;;) {
        pollfd p{FState->Output, POLLIN, 0};
        // Each poll waits only the time left before Deadline. EINTR retries with what remains, so
        // a signal does not stretch the total wait.
        const int ready = poll(&p, 1, MsLeft(Deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            Error = ready == 0 ? "timed out" : std::string("poll: ") + strerror(errno);
            return false;
        }
        char buffer[512];
        const ssize_t got = read(FState->Output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            Error = got == 0 ? "closed" : std::string("read: ") + strerror(errno);
            return false;
        }
        // Returns after one chunk of at most 512 bytes. The caller keeps Pending and calls again
        // until it finds what it looks for or the deadline passes.
        Pending.append(buffer, size_t(got));
        return true;
    }
}

long TMbsimChild::Pid() const {
    return FState->Pid;
}

int TMbsimChild::Stop(int TimeoutMs) {
    // The pipe is closed even when no child runs, so a failed Start followed by Stop leaves no
    // descriptor open.
    if (FState->Output >= 0) {
        close(FState->Output);
        FState->Output = -1;
    }
    if (FState->Pid <= 0) {
        return -1;
    }
    const pid_t pid = FState->Pid;
    // Pid is cleared before StopProcess, so a second Stop returns -1 instead of signalling the
    // same pid again.
    FState->Pid = -1;
    return StopProcess(pid, TimeoutMs);
}
