/*
 * Builds a random version-4 GUID text from 16 bytes of the system's random source, or from
 * std::random_device when that source gives fewer.
 */
#include "guid.h"

#include <cstdint>
#include <cstdio>
#include <random>

std::string CreateGUIDString() {
    uint8_t b[16];
    if (!SystemRandomBytes(b, sizeof(b))) {
        std::random_device rd;
        for (auto& x : b)
            x = static_cast<uint8_t>(rd());
    }
    // Version 4, variant 1, as random GUIDs are.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    // Keeping the top two bits at 10 marks variant 1.
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    // 38 characters plus the terminating '\0'.
    char text[39];
    std::snprintf(text, sizeof(text),
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}
