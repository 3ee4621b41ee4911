// The serial devices the system offers: every entry of the kernel's tty class that
// belongs to a real device (it has a "device" link, and a serial port the kernel
// found no hardware for, type 0, is left out), in the class folder's order (not
// sorted). A device with a stable name (a link in /dev/serial/by-id, which follows
// the adapter whatever number it gets when plugged in) is offered under that name,
// the others as /dev/<entry>. Each comes with a label a person can read.
#pragma once

#include <string>
#include <vector>

struct TSerialDevice {
    std::string Name;  // what the serial port opens and the settings keep
    std::string Label; // for the device dialog
    bool operator==(const TSerialDevice&) const = default;
};

// Where the devices are looked up; tests use a temporary tree. An empty ByIdDir
// offers no stable names.
struct TSerialDeviceFolders {
    std::string ClassDir;
    std::string ByIdDir;
    std::string DevDir;
    // The system's own folders.
    static TSerialDeviceFolders System();
};

std::vector<TSerialDevice> ListSerialDevices(const TSerialDeviceFolders& Folders);

// The readable part of a stable name: "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
// gives "FTDI FT232R USB UART A50285BI".
std::string StableNameLabel(const std::string& ByIdEntry);

// Empties List, then adds the name of every serial device of the system.
void LoadSerialPorts(std::vector<std::string>& List);

// The same, reading the tty class folder ClassDir (for tests), naming the devices
// DevDir + entry name, without stable names.
void LoadSerialPortsFrom(const std::string& ClassDir, const std::string& DevDir,
                         std::vector<std::string>& List);
