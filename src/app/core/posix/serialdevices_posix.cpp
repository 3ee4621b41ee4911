#include "serialdevices_posix.h"

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The kernel's tty class, the folder of stable names, the device folder.
constexpr const char* STtyClassDir = "/sys/class/tty";
constexpr const char* SSerialByIdDir = "/dev/serial/by-id";
constexpr const char* SDeviceDir = "/dev/";

// The entries of a folder in its own order, without "." and "..".
std::vector<std::string> FolderEntries(const std::string& Dir) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(Dir.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool IsLink(const std::string& Path) {
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The last part of a link's target ("../../ttyUSB0" gives "ttyUSB0"), or empty.
std::string LinkTargetName(const std::string& Link) {
    char target[4096];
    const ssize_t n = ::readlink(Link.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return std::string();
    const std::string text(target, static_cast<size_t>(n));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A serial port whose "type" the kernel gives as 0 has no hardware behind it (the
// standard PC ports it always lists).
bool PhantomPort(const std::string& Entry) {
    std::ifstream type(Entry + "/type");
    int value = -1;
    return type >> value && value == 0;
}

} // namespace

TSerialDeviceFolders TSerialDeviceFolders::System() {
    return {STtyClassDir, SSerialByIdDir, SDeviceDir};
}

std::vector<TSerialDevice> ListSerialDevices(const TSerialDeviceFolders& Folders) {
    // Stable name of each tty the by-id folder names (the first one, in its order).
    std::vector<std::pair<std::string, std::string>> stable; // tty name, by-id entry
    if (!Folders.ByIdDir.empty())
        for (const std::string& entry : FolderEntries(Folders.ByIdDir)) {
            const std::string tty = LinkTargetName(Folders.ByIdDir + "/" + entry);
            if (!tty.empty())
                stable.emplace_back(tty, entry);
        }
    std::vector<TSerialDevice> devices;
    for (const std::string& name : FolderEntries(Folders.ClassDir)) {
        const std::string entry = Folders.ClassDir + "/" + name;
        if (!IsLink(entry + "/device") || PhantomPort(entry))
            continue;
        std::string byId;
        for (const auto& [tty, link] : stable)
            if (tty == name) {
                byId = link;
                break;
            }
        devices.push_back(OfferedSerialDevice(Folders.DevDir + name, name, Folders.ByIdDir, byId));
    }
    return devices;
}

std::vector<TSerialDevice> SystemSerialDevices() {
    return ListSerialDevices(TSerialDeviceFolders::System());
}
