// CRC-16 of the Modbus RTU frame (CRC-16/MODBUS: reflected polynomial A001h, initial
// value FFFFh, no final inversion). The check sequence occupies the last two bytes of a
// frame, low byte first.
#pragma once

#include "commtypes.h"

#include <cstdint>

// Computes the CRC over all but the last two bytes of Pkg, stores it in those two bytes
// (low byte first) and returns it. A buffer shorter than two bytes has no room for the
// check sequence: it is left as it is and the CRC of no data (FFFFh) is returned.
uint32_t StoreCRC(TBytes& Pkg);

// Whether the last two bytes of Pkg hold the CRC of the bytes before them. A buffer
// shorter than two bytes never does.
bool CheckCRC(const TBytes& Pkg);
