/*
 * Lists serial device names by scanning a tty class folder. Each entry that has a "device"
 * symbolic link is added as DevDir plus the entry's name, in the order readdir returns.
 * LoadSerialPorts points the scan at the system's folders.
 */
#include "ucomportlist.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {
const char* const TtyClassDir = "/sys/class/tty";
const char* const DevDir = "/dev/";
} // namespace

void LoadSerialPortsFrom(const std::string& ClassDir, const std::string& DevDir,
                         std::vector<std::string>& List) {
    List.clear();
    DIR* dir = ::opendir(ClassDir.c_str());
    // A folder that cannot be opened leaves the list empty.
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        const std::string link = ClassDir + "/" + name + "/device";
        // lstat checks the link itself rather than what it points to.
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            List.push_back(DevDir + name);
    }
    ::closedir(dir);
}

void LoadSerialPorts(std::vector<std::string>& List) {
    LoadSerialPortsFrom(TtyClassDir, DevDir, List);
}
