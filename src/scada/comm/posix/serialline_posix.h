// The POSIX serial line's mode-string parser: the settings of a mode string as a
// terminal configuration (termios). Used by the POSIX serial line and its tests only.
#pragma once

#include <string>
#include <termios.h>

// The line configuration applied to the device.
using DCB = termios;

// Parses a mode string such as "baud=19200 parity=N stop=1 data=8" (fields separated
// by spaces, keys baud, parity N/O/E, stop 1/2, data 5..8; each optional) into a raw
// line configuration based on Dcb. Returns false, with errno EINVAL and Dcb
// unchanged, when the string is not valid.
bool BuildCommDCB(const std::string& Mode, DCB& Dcb);
