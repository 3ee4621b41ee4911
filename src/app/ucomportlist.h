// The serial devices the system reports: every entry of the kernel's tty class
// that belongs to a device (it has a "device" link), as a path under /dev/, in
// directory order (not sorted).
#pragma once

#include <string>
#include <vector>

// Empties List, then adds the name of every serial device of the system.
void LoadSerialPorts(std::vector<std::string>& List);

// The same, reading the tty class folder ClassDir (for tests) and naming the
// devices DevDir + entry name.
void LoadSerialPortsFrom(const std::string& ClassDir, const std::string& DevDir,
                         std::vector<std::string>& List);
