/*
 * Runs a Linux host program for a test under Wine, using files in a folder the object owns. Start
 * writes a shell script there, launches it with SpawnOnHost and polls until the script has written
 * the program's process id. Running, ExitCode and Output read the status and output files the
 * script writes. Stop sends signals through another short host shell. Every method except Start
 * and Output reports nothing until Start has set FPid above zero, and the destructor stops the
 * program before removing the folder.
 */
#include "hostprocess.h"

#include "winehost.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A word quoted for the host's shell.
std::string ShellQuote(const std::string& Word) {
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen it), so it's
    // becomes 'it'\''s' and the shell reads it back as one unchanged word.
    std::string quoted = "'";
    for (char c : Word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A folder of its own under the Windows temporary folder.
std::string MakeOwnFolder() {
    // The counter is shared by every object in the process and the process id separates processes,
    // so each object gets its own name. If a folder already exists, create_directory returns false
    // and the next number is tried, up to 100 times.
    static std::atomic<unsigned> counter{0};
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error)
        return "";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir = base / ("webhmi-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++));
        if (std::filesystem::create_directory(dir, error))
            return dir.string();
    }
    return "";
}

} // namespace

THostProcess::THostProcess() = default;

THostProcess::~THostProcess() {
    // Stopped first, because the running program still writes its output into the folder about to
    // be removed.
    Stop();
    if (!FDir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(FDir, error);
    }
}

std::string SpawnOnHost(const std::string& CommandLine) {
    std::wstring line = Widen(CommandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command line, so it is given the wide copy's buffer rather
    // than a constant string.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return "cannot start " + CommandLine + ": " + ErrorText(GetLastError());
    // Wine gives no handles for a host program; close whatever came back.
    if (info.hProcess)
        CloseHandle(info.hProcess);
    if (info.hThread)
        CloseHandle(info.hThread);
    return "";
}

std::string ReadWholeFile(const std::string& WindowsPath) {
    std::ifstream in(std::filesystem::path(Widen(WindowsPath)), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string THostProcess::Start(const std::vector<std::string>& Args, int LimitS, int TimeoutMs) {
    // A program that has ended does not block a new Start, which reuses the same folder.
    if (FPid > 0 && Running())
        return "the host program already runs";
    if (Args.empty())
        return "no program given";
    if (!RunsUnderWine())
        return "host programs can only be started under Wine";
    if (FDir.empty()) {
        FDir = MakeOwnFolder();
        FHostDir = FDir.empty() ? "" : HostPath(FDir);
        if (FHostDir.empty())
            return "no folder for the host program";
    }
    // The previous run's files are removed first, so the pid wait below and Running cannot see
    // stale values.
    for (const char* name : {"pid", "status", "output"})
        DeleteFileW(Widen(WindowsFile(name)).c_str());
    // Stays -1 until the new id has been read, so a Start that fails leaves the object reporting
    // nothing running.
    FPid = -1;

    // The id and the status are written under a second name and renamed, so that a
    // reader never sees half a number. The shell's own messages go to a log of the
    // folder, not into the test's output.
    std::ostringstream script;
    script << "exec 2>>" << ShellQuote(HostFile("shell.log")) << "\n"
           << "cd / || exit 1\n"
           << "timeout -k 2 " << LimitS;
    for (const auto& arg : Args)
        script << ' ' << ShellQuote(arg);
    // The command runs in the background, so $! is the id of the timeout command; Signal later
    // targets that id, and wait gives timeout's exit status.
    script << " </dev/null >" << ShellQuote(HostFile("output")) << " 2>&1 &\n"
           << "echo $! >" << ShellQuote(HostFile("pid.new")) << "\n"
           << "mv " << ShellQuote(HostFile("pid.new")) << " " << ShellQuote(HostFile("pid")) << "\n"
           << "wait $!\n"
           << "echo $? >" << ShellQuote(HostFile("status.new")) << "\n"
           << "mv " << ShellQuote(HostFile("status.new")) << " " << ShellQuote(HostFile("status"))
           << "\n";
    {
        std::ofstream out(std::filesystem::path(Widen(WindowsFile("run.sh"))), std::ios::binary);
        out << script.str();
        if (!out)
            return "cannot write the start script";
    }
    // SpawnOnHost does not wait, so the script keeps running after this call returns.
    if (auto error = SpawnOnHost("/bin/sh \"" + HostFile("run.sh") + "\""); !error.empty())
        return error;

    std::string pid;
    if (!WaitUntil([&] { return !(pid = ReadWholeFile(WindowsFile("pid"))).empty(); }, TimeoutMs))
        return "the host shell did not start " + std::string(Args[0]) + " within the time limit";
    // "4711\n" gives 4711. Text that is not a number gives 0 and is refused below.
    FPid = std::strtol(pid.c_str(), nullptr, 10);
    if (FPid <= 0)
        return "the host shell reported no process id";
    return "";
}

bool THostProcess::Running() const {
    // The status file appears only after the script's wait has returned, so while it is absent the
    // program is taken as running.
    return FPid > 0 &&
           GetFileAttributesW(Widen(WindowsFile("status")).c_str()) == INVALID_FILE_ATTRIBUTES;
}

int THostProcess::ExitCode() const {
    if (FPid <= 0)
        return -1;
    const std::string status = ReadWholeFile(WindowsFile("status"));
    // "143\n" gives 143; an unreadable or empty file gives -1.
    return status.empty() ? -1 : std::atoi(status.c_str());
}

bool THostProcess::WaitExit(int TimeoutMs) {
    return WaitUntil([this] { return !Running(); }, TimeoutMs);
}

bool THostProcess::Signal(const char* Name) const {
    // The result only says that the helper shell started, not that the kill reached a process;
    // kill's own errors are discarded.
    return SpawnOnHost("/bin/sh -c \"kill -" + std::string(Name) + " " + std::to_string(FPid) +
                       " 2>/dev/null\"")
        .empty();
}

int THostProcess::Stop(int TimeoutMs) {
    if (FPid <= 0)
        return -1;
    if (Running()) {
        Signal("TERM");
        if (!WaitExit(TimeoutMs)) {
            Signal("KILL");
            // Still running after KILL and 2000 ms: FPid is kept, so a later Stop can try again.
            if (!WaitExit(2000))
                return -1;
        }
    }
    const int code = ExitCode();
    // Cleared so that a second Stop returns -1 and Start may run again.
    FPid = -1;
    return code;
}

std::string THostProcess::Output() const {
    return FDir.empty() ? "" : ReadWholeFile(WindowsFile("output"));
}
