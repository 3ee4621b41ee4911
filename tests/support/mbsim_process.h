// Runs the device simulator (tools/mbsim) for a test: starts it, waits for its start-up
// line, talks to its control channel on 127.0.0.1 and stops it. The simulator is a Linux
// program: on Linux it is a child process of the test; in the Windows build's tests under
// Wine it is the Linux host's build of it, started as a program of the host
// (mbsimchild.h). Failures come back as texts, so that the test decides how to report
// them.
//
// Threads: one object belongs to the thread that owns the test.
#pragma once

#include "sockettypes.h"

#include <memory>
#include <string>
#include <vector>

class TMbsimChild;

class TMbsimProcess {
public:
    TMbsimProcess();
    // Stops the simulator if it still runs.
    ~TMbsimProcess();
    TMbsimProcess(const TMbsimProcess&) = delete;
    TMbsimProcess& operator=(const TMbsimProcess&) = delete;

    // Starts `binary` (MBSIM_PATH: the build's simulator, or the host's under Wine) with
    // `args`, adding "--control 0" unless `args` name --control, and waits at most
    // `timeoutMs` for the line "mbsim: serving ...". Returns an empty text on success, else
    // what went wrong (the process is then stopped again). On Linux the simulator gets
    // SIGTERM should the calling thread end first, so start it from the thread that owns
    // the test.
    std::string Start(const std::string& binary, const std::vector<std::string>& args,
                      int timeoutMs = 5000);

    bool IsRunning() const { return pid_ > 0; }
    long GetPid() const { return pid_; }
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

    // The name under which the simulator finds a file the test made (a capture for
    // --replay): the same name on Linux, the host's path of it under Wine.
    static std::string FileForSimulator(const std::string& path);

private:
    std::string Fail(const std::string& text);
    void CloseControl();

    std::unique_ptr<TMbsimChild> child_;
    long pid_ = -1;
    TSocket control_ = INVALID_SOCKET;
    int port_ = 0;
    int controlPort_ = 0;
    std::string startupLine_;
    std::string outputPending_;
    std::string controlPending_;
};
