// The simulator under Wine: the Linux host's build of it started as a program of the host
// (hostprocess.h), its standard output in a file of the host process's folder, read
// anew as it grows; stopped by its host process id.
#include "hostprocess.h"
#include "mbsimchild.h"
#include "winehost.h"

#include <windows.h>

struct TMbsimChild::TState {
    THostProcess Process;
    size_t OutputRead = 0; // bytes of the output handed out so far
};

TMbsimChild::TMbsimChild() : FState(std::make_unique<TState>()) {}

TMbsimChild::~TMbsimChild() {
    Stop(2000);
}

std::string TMbsimChild::ProgramPath(const std::string& Path) {
    const std::string host = HostPath(Path);
    return host.empty() ? Path : host;
}

std::string TMbsimChild::Start(const std::vector<std::string>& Words) {
    if (Words.empty())
        return "no program given";
    // A missing program would only show as a start-up line that never comes.
    const std::string program = WindowsPath(Words[0]);
    if (program.empty() || GetFileAttributesW(Widen(program).c_str()) == INVALID_FILE_ATTRIBUTES)
        return "the host's simulator " + Words[0] +
               " is not there (build it: cmake --build --preset release --target mbsim)";
    FState->OutputRead = 0;
    return FState->Process.Start(Words);
}

bool TMbsimChild::ReadOutput(std::string& Pending, std::chrono::steady_clock::time_point Deadline,
                             std::string& Error) {
    for (;;) {
        // Looked at once more after the program ended, for what it wrote last.
        const bool ended = !FState->Process.Running();
        const std::string output = FState->Process.Output();
        if (output.size() > FState->OutputRead) {
            Pending.append(output, FState->OutputRead);
            FState->OutputRead = output.size();
            return true;
        }
        if (ended) {
            Error = "closed";
            return false;
        }
        if (std::chrono::steady_clock::now() >= Deadline) {
            Error = "timed out";
            return false;
        }
        Sleep(5);
    }
}

long TMbsimChild::Pid() const {
    return FState->Process.Pid();
}

int TMbsimChild::Stop(int TimeoutMs) {
    return FState->Process.Stop(TimeoutMs);
}
