/*
 * Computes the RTU check sequence bit by bit, without a lookup table, and either writes it into
 * the last two bytes of a frame or compares it with them, low byte first in both cases.
 */
#include "modbuscrc.h"

#include <cstddef>

namespace {

uint16_t ModbusCRC(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            const bool lsb = (crc & 1) != 0;
            crc >>= 1;
            // Each inner step shifts one bit out; when that bit was set, the reflected polynomial
            // is folded back into the register.
            if (lsb)
                crc ^= 0xA001;
        }
    }
    return crc;
}

} // namespace

uint32_t StoreCRC(TBytes& Pkg) {
    if (Pkg.size() < 2)
        return 0xFFFF;
    const size_t len = Pkg.size() - 2;
    const uint16_t crc = ModbusCRC(Pkg.data(), len);
    Pkg[len] = static_cast<uint8_t>(crc & 0xFF);
    Pkg[len + 1] = static_cast<uint8_t>(crc >> 8);
    return crc;
}

bool CheckCRC(const TBytes& Pkg) {
    if (Pkg.size() < 2)
        return false;
    const size_t len = Pkg.size() - 2;
    const uint16_t crc = ModbusCRC(Pkg.data(), len);
    return Pkg[len] == (crc & 0xFF) && Pkg[len + 1] == (crc >> 8);
}
