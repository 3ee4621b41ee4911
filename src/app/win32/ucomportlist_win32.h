// The serial devices on Windows: the values of the registry key
// HARDWARE\DEVICEMAP\SERIALCOMM under HKEY_LOCAL_MACHINE, each a device name such as
// COM3, offered under that name. Sorted as a person counts them (COM1, COM2, ...,
// COM10), which the registry's order is not. The root key can be given, so tests use a
// key of their own. Main thread.
#pragma once

#include "ucomportlist.h"

#include <windows.h>

#include <string>
#include <vector>

// The devices the SERIALCOMM key under Root names; none when a level of the path is
// missing.
std::vector<TSerialDevice> RegistrySerialDevices(HKEY Root);

// Whether device name A comes before B: COM ports by their number, then any other
// names by their text.
bool SerialDeviceNameLess(const std::string& A, const std::string& B);
