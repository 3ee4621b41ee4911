// A program run by a test: started with extra environment variables and its output
// in a log file, stopped by its process id (SIGTERM, bounded wait, then SIGKILL).
// Also an X server of its own (Xvfb) for tests of the desktop program.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <map>
#include <string>
#include <vector>

class TChildProcess {
public:
    TChildProcess() = default;
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts Args[0] with Args, the current environment plus Env, in folder Dir
    // (empty: the current one), standard output and error appended to LogFile.
    // Returns an empty text, or what went wrong.
    std::string Start(const std::vector<std::string>& Args,
                      const std::map<std::string, std::string>& Env = {},
                      const std::string& LogFile = "/dev/null", const std::string& Dir = "");
    bool Running();
    pid_t Pid() const { return FPid; }
    // Sends a signal to the process (no-op when it is not running).
    void Signal(int Sig);
    // Waits at most TimeoutMs for the process to end by itself. True when it ended;
    // ExitCode() then tells how (128 + signal number when a signal ended it).
    bool WaitExit(int TimeoutMs);
    int ExitCode() const { return FExitCode; }
    // SIGTERM, at most TimeoutMs, then SIGKILL; always reaped. Returns the exit code,
    // -1 when nothing was running.
    int Stop(int TimeoutMs = 5000);

private:
    pid_t FPid = -1;
    int FExitCode = -1;
};

// An X server for one test suite, on the first free display number.
class TXvfb {
public:
    TXvfb() = default;
    ~TXvfb() { Stop(); }
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;

    // Starts Xvfb with a screen of the given size. Returns an empty text, or what
    // went wrong (also when Xvfb is not installed).
    std::string Start(int Width = 1024, int Height = 768, int TimeoutMs = 10000);
    void Stop();
    // ":N", the value for DISPLAY.
    const std::string& Display() const { return FDisplay; }

private:
    TChildProcess FProcess;
    std::string FDisplay;
};

// A TCP port on 127.0.0.1 that was free a moment ago (for servers that cannot be
// told to pick one themselves).
int FreeLoopbackPort();

// Milliseconds from now until Deadline, 0 once it has passed.
int MsLeft(std::chrono::steady_clock::time_point Deadline);

// Stops a child by its process id: SIGTERM, at most TimeoutMs for it to end, then
// SIGKILL; always reaped. Returns its exit code (128 + signal number when a signal
// ended it), or -1 when it could not be reaped.
int StopProcess(pid_t Pid, int TimeoutMs);

// Whether a program is found on the PATH.
bool ProgramOnPath(const std::string& Name);
