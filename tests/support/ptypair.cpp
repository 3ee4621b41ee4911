/*
 * Runs socat as a child process to make two linked pseudo-terminals, and learns their device nodes
 * by polling the symbolic links it creates. StopProcess ends socat by its pid. TUnpluggableAdapter
 * builds on TPtyPair: each Plug replaces the whole pair and points one fixed link name at the new
 * end A. PtyReadSome and PtyWriteAll drive a non-blocking descriptor. Each loops over read or
 * write, waits in poll only when the call would block, and measures every wait against one
 * deadline.
 */
#include "ptypair.h"

#include "childprocess.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// environ is passed to posix_spawnp so that socat inherits the test's environment.
extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

// Target of a symbolic link, empty while it does not exist yet.
std::string LinkTarget(const std::string& Link) {
    // The error_code overload reports a link that is still missing instead of throwing, and the
    // start loop treats that as not ready yet.
    std::error_code error;
    const auto target = std::filesystem::read_symlink(Link, error);
    return error ? std::string() : target.string();
}

} // namespace

TPtyPair::~TPtyPair() {
    Stop();
}

std::string TPtyPair::Start(int TimeoutMs) {
    if (FPid > 0)
        return "socat already runs";
    std::vector<std::string> words = {"socat", "-d", "-d", "pty,raw,echo=0,link=" + LinkA(),
                                      "pty,raw,echo=0,link=" + LinkB()};
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // socat's diagnostics go to a file in the folder, out of the test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = FDir.File("socat.log");
    // The file is opened in the child before exec, replacing stderr, where -d -d writes. O_TRUNC
    // clears the log of any earlier start in the same folder.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawnp looks up socat on PATH and returns an error number instead of setting errno,
    // hence strerror(rc).
    const int rc = posix_spawnp(&pid, "socat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::string("cannot start socat: ") + std::strerror(rc);
    FPid = pid;

    const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        FDeviceA = LinkTarget(LinkA());
        FDeviceB = LinkTarget(LinkB());
        // Both links must be present. Until then the loop keeps checking, because socat creates
        // them one after the other.
        if (!FDeviceA.empty() && !FDeviceB.empty())
            return "";
        int status = 0;
        // WNOHANG checks without blocking. If socat has already exited, it is reaped here and FPid
        // is cleared, so Stop will not signal that pid.
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            return "socat ended before making the links";
        }
        // On timeout, Stop ends and reaps socat before the error is returned.
        if (MsLeft(deadline) == 0) {
            Stop();
            return "socat made no links within the time limit";
        }
        // Checks every 10 ms, so the default 5000 ms limit allows about 500 checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TPtyPair::Stop(int TimeoutMs) {
    if (FPid <= 0)
        return;
    const pid_t pid = FPid;
    // FPid is cleared first, so a second Stop or the destructor does nothing.
    FPid = -1;
    StopProcess(pid, TimeoutMs);
}

int TPtyPair::OpenB() const {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    // O_NONBLOCK is what PtyReadSome and PtyWriteAll expect.
    const int fd = ::open(FDeviceB.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios tio{};
    // cfmakeraw turns off echo, line editing and CR/LF translation, so binary frames pass
    // unchanged. If tcgetattr fails, the descriptor is returned with its settings untouched.
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

std::string TUnpluggableAdapter::Plug() {
    // Unplug first removes the old link, because create_symlink fails when the name already
    // exists.
    Unplug();
    FPair = std::make_unique<TPtyPair>();
    std::string error = FPair->Start();
    if (!error.empty())
        return error;
    std::error_code failed;
    // The link points at the new /dev/pts node. If creating it fails, the new pair stays running
    // and the error text is returned.
    std::filesystem::create_symlink(FPair->DeviceA(), StableName(), failed);
    return failed ? "cannot link the stable name: " + failed.message() : "";
}

void TUnpluggableAdapter::Unplug() {
    if (FPair)
        FPair->Stop();
    FPair.reset();
    std::error_code ignored;
    // remove with an error_code treats a missing link as nothing to do, so Unplug also works when
    // nothing is plugged in.
    std::filesystem::remove(StableName(), ignored);
}

TBytes PtyReadSome(int Fd, size_t Count, int TimeoutMs, int GapMs) {
    TBytes got;
    auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    while (got.size() < Count) {
        uint8_t buffer[256];
        // want is capped by both the buffer size and the bytes still missing, so the loop never
        // reads past Count.
        const size_t want = std::min(sizeof(buffer), Count - got.size());
        const ssize_t n = ::read(Fd, buffer, want);
        if (n > 0) {
            // For example, with TimeoutMs 1000 and GapMs 20, the first byte may take up to 1 s.
            // After that, the read ends once 20 ms pass with nothing new.
            got.insert(got.end(), buffer, buffer + n);
            // After the first bytes, only a short gap is waited for.
            deadline = TClock::now() + std::chrono::milliseconds(GapMs);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // n == 0 means end of file, and the errno test is skipped. Any error other than
        // would-block ends the loop and returns what arrived so far.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        pollfd pfd{Fd, POLLIN, 0};
        const int wait = MsLeft(deadline);
        // wait == 0 means the deadline has passed. A poll timeout or error also ends the read.
        if (wait == 0 || poll(&pfd, 1, wait) <= 0)
            break;
    }
    return got;
}

bool PtyWriteAll(int Fd, const TBytes& Bytes, int TimeoutMs) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
    size_t done = 0;
    while (done < Bytes.size()) {
        // A partial write advances done, and the loop continues with the rest of the bytes.
        const ssize_t n = ::write(Fd, Bytes.data() + done, Bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only would-block, or a write of 0 bytes, goes on to wait for POLLOUT. Any other error
        // returns false at once.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd pfd{Fd, POLLOUT, 0};
        const int wait = MsLeft(deadline);
        if (wait == 0 || poll(&pfd, 1, wait) <= 0)
            return false;
    }
    return true;
}
