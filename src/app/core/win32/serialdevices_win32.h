// The serial devices on Windows: the values of the registry key
// HARDWARE\DEVICEMAP\SERIALCOMM under HKEY_LOCAL_MACHINE, each a device name such as
// COM3, offered under that name, in the order the registry enumerates them (the
// program does not sort them, as on every system). The root key can be given, so tests
// use a key of their own. Main thread.
#pragma once

#include "serialdevices.h"

#include <windows.h>

#include <string>
#include <vector>

// The devices the SERIALCOMM key under Root names; none when a level of the path is
// missing.
std::vector<TSerialDevice> RegistrySerialDevices(HKEY Root);
