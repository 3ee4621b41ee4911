#include "comportpair.h"

#include "winehost.h"

#include <regex>

namespace {

constexpr int FirstNumber = 200;
constexpr int LastNumber = 255;

std::string LockFile(int Number) {
    return WindowsPath(WinePrefix() + "/webhmi-com" + std::to_string(Number) + ".lock");
}

std::string HostLink(int Number) {
    return WinePrefix() + "/dosdevices/com" + std::to_string(Number);
}

} // namespace

std::string TComNumber::HostLink() const {
    return ::HostLink(FNumber);
}

bool TComNumber::Mapped(int Number) {
    const std::string link = WindowsPath(::HostLink(Number));
    if (link.empty())
        return false;
    if (GetFileAttributesW(Widen(link).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    // Wine answers "invalid parameter" for a character device such as /dev/pts/3; only
    // "not found" means that nothing is there (no link, or one that leads nowhere).
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::string TComNumber::Reserve() {
    Release();
    if (!RunsUnderWine())
        return "COM ports for tests can only be mapped under Wine";
    for (int number = FirstNumber; number <= LastNumber; ++number) {
        const std::string lock = LockFile(number);
        if (lock.empty())
            return "the Wine prefix has no Windows path";
        // Held without sharing, so a second holder fails; removed when closed, also
        // when the holder dies.
        const HANDLE handle =
            CreateFileW(Widen(lock).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            continue;
        // A number that leads to a device is left alone: it is none of ours. (A link
        // left dangling by a test that died is replaced by socat.)
        if (Mapped(number)) {
            CloseHandle(handle);
            continue;
        }
        FNumber = number;
        FLock = handle;
        return "";
    }
    return "no free COM port number between COM" + std::to_string(FirstNumber) + " and COM" +
           std::to_string(LastNumber);
}

void TComNumber::Release() {
    if (FLock != INVALID_HANDLE_VALUE)
        CloseHandle(FLock);
    FLock = INVALID_HANDLE_VALUE;
    FNumber = 0;
}

std::string TComPortPair::Start(int TimeoutMs) {
    Stop();
    std::string error = FA.Reserve();
    if (error.empty())
        error = FB.Reserve();
    if (error.empty())
        error = FSocat.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + FA.HostLink(),
                              "pty,raw,echo=0,link=" + FB.HostLink()});
    // socat reports each pseudo-terminal, then makes its link, and starts to relay
    // once both ends are open and linked.
    auto relaying = [&] {
        return FSocat.Output().find("starting data transfer loop") != std::string::npos;
    };
    if (error.empty() &&
        !(WaitUntil([&] { return relaying() || !FSocat.Running(); }, TimeoutMs) && relaying()))
        error = "socat did not link both ends: " + FSocat.Output();
    if (error.empty()) {
        const std::string output = FSocat.Output();
        const std::regex pty("PTY is (/dev/\\S+)");
        std::vector<std::string> devices;
        for (std::sregex_iterator it(output.begin(), output.end(), pty), end; it != end; ++it)
            devices.push_back((*it)[1]);
        if (devices.size() != 2)
            error = "socat reported no two pseudo-terminals: " + output;
        else {
            FDeviceA = devices[0];
            FDeviceB = devices[1];
        }
    }
    if (error.empty() && (!FA.Mapped() || !FB.Mapped()))
        error = "Wine does not see the links of " + FA.Name() + " and " + FB.Name();
    if (!error.empty())
        Stop();
    return error;
}

void TComPortPair::Stop() {
    FSocat.Stop();
    FA.Release();
    FB.Release();
    FDeviceA.clear();
    FDeviceB.clear();
}

HANDLE TComPortPair::OpenB() const {
    return CreateFileW(Widen(PortB()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

std::string ComRead(HANDLE Port, size_t Count, int TimeoutMs) {
    COMMTIMEOUTS limits{};
    limits.ReadTotalTimeoutConstant = static_cast<DWORD>(TimeoutMs);
    if (!SetCommTimeouts(Port, &limits))
        return "";
    std::string got(Count, '\0');
    DWORD done = 0;
    if (!ReadFile(Port, got.data(), static_cast<DWORD>(Count), &done, nullptr))
        done = 0;
    got.resize(done);
    return got;
}

bool ComWrite(HANDLE Port, const std::string& Bytes) {
    DWORD done = 0;
    return WriteFile(Port, Bytes.data(), static_cast<DWORD>(Bytes.size()), &done, nullptr) &&
           done == Bytes.size();
}
