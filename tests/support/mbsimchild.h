// The device simulator's process behind TMbsimProcess (mbsim_process.h), one kind per
// platform: posix/mbsimchild_posix.cpp runs it as a child process, its standard output
// on a pipe, ended by SIGTERM also should the starting thread end first;
// win32/mbsimchild_win32.cpp runs the Linux host's build of it through Wine as a program
// of the host (hostprocess.h), its output in a file that is read as it grows.
//
// Threads: one object, used from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class TMbsimChild {
public:
    TMbsimChild();
    // Stops the program if it still runs.
    ~TMbsimChild();
    TMbsimChild(const TMbsimChild&) = delete;
    TMbsimChild& operator=(const TMbsimChild&) = delete;

    // Starts Words[0] (a path) with Words. Returns an empty text, or what went wrong.
    std::string Start(const std::vector<std::string>& Words);
    // Appends to Pending what the program wrote to its standard output since the last
    // call, waiting until Deadline for something. False, with Error, when nothing came:
    // "timed out", "closed" (it ended) or what failed.
    bool ReadOutput(std::string& Pending, std::chrono::steady_clock::time_point Deadline,
                    std::string& Error);
    // Its process id, -1 when none runs.
    long Pid() const;
    // SIGTERM, at most TimeoutMs for it to end, then SIGKILL. Returns the exit code (128
    // + the signal number when a signal ended it), -1 when nothing was running.
    int Stop(int TimeoutMs);

    // The path under which the program finds the file Path of the test.
    static std::string ProgramPath(const std::string& Path);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
