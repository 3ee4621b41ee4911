// A program of the Linux host (socat, a peer server) started by a test that runs under
// Wine. Wine starts a host program given by its host path, but hands back no process
// handle, so the program is started by a small shell script that writes its process
// id and, when it ends, its exit status into the object's own folder; it is stopped
// by that id. The program runs under `timeout`, so it ends by itself after a limit even
// when the test that started it dies. One object per program, used from one thread.
//
//   THostProcess echo;
//   ASSERT_EQ(echo.Start({"socat", "TCP-LISTEN:5020,bind=127.0.0.1", "EXEC:cat"}), "");
//   ...
//   echo.Stop();
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class THostProcess {
public:
    THostProcess();
    ~THostProcess();
    THostProcess(const THostProcess&) = delete;
    THostProcess& operator=(const THostProcess&) = delete;

    // Starts Args[0] (looked up on the host's PATH) with Args, its output and errors in
    // a log, and waits at most TimeoutMs until it runs. LimitS bounds its whole life.
    // Returns an empty text, or what went wrong.
    std::string Start(const std::vector<std::string>& Args, int LimitS = 300, int TimeoutMs = 5000);
    bool Running() const;
    // SIGTERM, at most TimeoutMs, then SIGKILL. Returns the exit status the shell saw
    // (128 + signal number when a signal ended it), -1 when nothing ran or it could not
    // be confirmed ended.
    int Stop(int TimeoutMs = 2000);
    // Waits at most TimeoutMs for the program to end by itself; true when it ended.
    bool WaitExit(int TimeoutMs);
    // Its exit status once it ended, else -1.
    int ExitCode() const;
    long Pid() const { return FPid; }
    // What the program wrote so far.
    std::string Output() const;

private:
    bool Signal(const char* Name) const;
    std::string HostFile(const std::string& Name) const { return FHostDir + "/" + Name; }
    std::string WindowsFile(const std::string& Name) const { return FDir + "\\" + Name; }

    std::string FDir;     // the object's folder, Windows path
    std::string FHostDir; // the same folder, host path
    long FPid = -1;
};

// Starts a host command line (host path of the program first) through Wine without
// waiting for it. Returns an empty text, or what went wrong.
std::string SpawnOnHost(const std::string& CommandLine);

// Reads a whole file given by its Windows path ("" when it cannot be read).
std::string ReadWholeFile(const std::string& WindowsPath);

// Waits at most TimeoutMs (polling) until Ready() holds; true when it did.
template <typename TReady> bool WaitUntil(TReady Ready, int TimeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(TimeoutMs);
    for (;;) {
        if (Ready())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
}
