// GUID text: 16 random bytes in the 38-character braced form
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hexadecimal. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string CreateGUIDString();

// Fills Buffer with Size bytes from the system's random source; false when it gives
// fewer. Provided by the platform folder (posix/random_posix.cpp,
// win32/random_win32.cpp).
bool SystemRandomBytes(uint8_t* Buffer, size_t Size);
