// Runs the device simulator (tools/mbsim) as a child process of a test: starts it, waits for
// its start-up line, talks to its control channel and stops it by its process id.
// Failures come back as texts, so that the test decides how to report them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TMbsimProcess {
public:
    TMbsimProcess() = default;
    // Stops the simulator if it still runs.
    ~TMbsimProcess();
    TMbsimProcess(const TMbsimProcess&) = delete;
    TMbsimProcess& operator=(const TMbsimProcess&) = delete;

    // Starts `binary` (typically WEBHMI_BINARY_DIR "/tools/mbsim/mbsim") with `args`, adding
    // "--control 0" unless `args` name --control, and waits at most `timeoutMs` for the line
    // "mbsim: serving ...". Returns an empty text on success, else what went wrong (the
    // process is then stopped again). The simulator gets SIGTERM should the calling thread end
    // first, so start it from the thread that owns the test.
    std::string Start(const std::string& binary, const std::vector<std::string>& args,
                      int timeoutMs = 5000);

    bool IsRunning() const { return pid_ > 0; }
    pid_t GetPid() const { return pid_; }
    // The TCP port served (the one picked when port 0 was asked for), 0 for RTU.
    int GetPort() const { return port_; }
    // The control channel's port on 127.0.0.1, 0 when there is none.
    int GetControlPort() const { return controlPort_; }
    const std::string& GetStartupLine() const { return startupLine_; }

    // Sends one line to the control channel and gives the answer line without its line end
    // ("OK", the values asked for, or "ERR ..."). A channel failure or an answer that does not
    // come within `timeoutMs` gives "ERR " and what failed.
    std::string Control(const std::string& line, int timeoutMs = 2000);
    // Requests the simulator has received so far (its "stats"), -1 when it cannot tell.
    long Requests();

    // Sends SIGTERM and waits at most `timeoutMs`, then SIGKILL. Returns the exit code, 128 +
    // the signal number when a signal ended it, -1 when no process was running.
    int Stop(int timeoutMs = 2000);

private:
    std::string Fail(const std::string& text);
    void CloseControl();

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int controlFd_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    std::string startupLine_;
    std::string controlPending_;
};
