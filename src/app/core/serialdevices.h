// The serial devices the system offers, each under the name the serial port opens
// and the settings keep, with a label a person can read, in the system's order (not
// sorted; on Windows COM ports by number, win32/serialdevices_win32.h). Where the system
// gives an adapter a stable name (one that follows it whatever number it gets when
// plugged in) it is offered under that name. SystemSerialDevices is provided by the
// platform folder (posix/serialdevices_posix.h says where the list comes from there);
// the labels are made here. Main thread.
#pragma once

#include <string>
#include <vector>

struct TSerialDevice {
    std::string Name;  // what the serial port opens and the settings keep
    std::string Label; // for the device dialog
    bool operator==(const TSerialDevice&) const = default;
};

// Every serial device of the system.
std::vector<TSerialDevice> SystemSerialDevices();

// How a device is offered: under its Node, labelled so, when it has no stable name;
// otherwise under StableFolder/StableEntry, labelled with the stable name's readable
// part and the system's own name for it: "FTDI FT232R USB UART A50285BI (ttyUSB0)".
TSerialDevice OfferedSerialDevice(const std::string& Node, const std::string& SystemName,
                                  const std::string& StableFolder, const std::string& StableEntry);

// The readable part of a stable name: "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
// gives "FTDI FT232R USB UART A50285BI".
std::string StableNameLabel(const std::string& ByIdEntry);

// The name of every serial device of the system.
std::vector<std::string> SystemSerialDeviceNames();
