// The serial devices on Linux: every entry of the kernel's tty class that belongs to
// a real device (it has a "device" link, and a serial port the kernel found no
// hardware for, type 0, is left out), in the class folder's order. A device with a
// link in /dev/serial/by-id (its stable name) is offered under that name, the others
// as /dev/<entry>. The folders can be given, so tests use a temporary tree. Main
// thread.
#pragma once

#include "serialdevices.h"

#include <string>
#include <vector>

// Where the devices are looked up. An empty ByIdDir offers no stable names.
struct TSerialDeviceFolders {
    std::string ClassDir;
    std::string ByIdDir;
    std::string DevDir;
    // The system's own folders.
    static TSerialDeviceFolders System();
};

// The devices of the tty class folder Folders.ClassDir, each offered as DevDir + entry
// name or under its stable name in ByIdDir.
std::vector<TSerialDevice> ListSerialDevices(const TSerialDeviceFolders& Folders);
