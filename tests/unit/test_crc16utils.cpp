// CRC-16/MODBUS of RTU frames: computing into the last two bytes and checking them.
#include "crc16utils.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// One test frame: the body, and the CRC the body must give.
struct CrcCase {
    const char* name;
    BYTES body;   // frame without its check sequence
    uint16_t crc; // expected CRC value
};

// 0x4B37 is the standard check value of CRC-16/MODBUS over "123456789"; an empty body leaves the
// register at its starting value, 0xFFFF.
const CrcCase kCases[] = {
    {"ReadTwoRegistersOfStation247", {247, 3, 0, 10, 0, 2}, 0x9FF0},
    {"ReadOneRegisterOfStation1", {1, 3, 0, 0, 0, 1}, 0x0A84},
    {"CatalogueCheckValue", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
    {"NoData", {}, 0xFFFF},
};

TEST(Crc16Utils, CalculStoresLowByteFirstAndTestAcceptsIt) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        BYTES frame = c.body;
        // Two placeholder bytes that Calcul_CRC overwrites with the check sequence; their values
        // do not matter.
        frame.push_back(0xAA);
        frame.push_back(0x55);
        EXPECT_EQ(Calcul_CRC(frame), c.crc);
        ASSERT_EQ(frame.size(), c.body.size() + 2);
        EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), frame.begin()));
        // Low byte first: 0x9FF0 is stored as F0 then 9F, as the worked example below shows.
        EXPECT_EQ(frame[frame.size() - 2], c.crc & 0xFF);
        EXPECT_EQ(frame[frame.size() - 1], c.crc >> 8);
        EXPECT_TRUE(Test_CRC(frame));
    }
}

TEST(Crc16Utils, WorkedExampleBytes) {
    BYTES frame{247, 3, 0, 10, 0, 2, 0, 0};
    Calcul_CRC(frame);
    EXPECT_EQ(frame, (BYTES{0xF7, 0x03, 0x00, 0x0A, 0x00, 0x02, 0xF0, 0x9F}));
}

TEST(Crc16Utils, TestRejectsAnyAlteredByte) {
    BYTES good{1, 3, 2, 0x12, 0x34, 0, 0};
    Calcul_CRC(good);
    ASSERT_TRUE(Test_CRC(good));
    for (size_t i = 0; i < good.size(); i++) {
        BYTES bad = good;
        // Flipping the lowest bit of any byte, check bytes included, has to break the check.
        bad[i] ^= 0x01;
        EXPECT_FALSE(Test_CRC(bad)) << "byte " << i;
    }
    // One check byte right and the other wrong.
    BYTES halfRight = good;
    halfRight.back() ^= 0xFF;
    EXPECT_FALSE(Test_CRC(halfRight));
}

// With fewer than two bytes there is no room for a check sequence: 0xFFFF is returned, the buffer
// is left as it was, and Test_CRC fails.
TEST(Crc16Utils, BuffersTooShortForACheckSequence) {
    BYTES empty;
    BYTES one{0x42};
    EXPECT_EQ(Calcul_CRC(empty), 0xFFFFu);
    EXPECT_EQ(Calcul_CRC(one), 0xFFFFu);
    EXPECT_EQ(one, BYTES{0x42});
    EXPECT_FALSE(Test_CRC(empty));
    EXPECT_FALSE(Test_CRC(one));
}

} // namespace
