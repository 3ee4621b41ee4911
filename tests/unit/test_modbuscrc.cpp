// CRC-16/MODBUS of RTU frames: computing into the last two bytes and checking them.
#include "modbuscrc.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// One check case: the bytes that are summed and the CRC that StoreCRC must return.
struct CrcCase {
    const char* name;
    TBytes body;  // frame without its check sequence
    uint16_t crc; // expected CRC value
};

// An empty body gives 0xFFFF, the starting value, and the nine ASCII digits give the standard
// CRC-16/MODBUS check value.
const CrcCase kCases[] = {
    {"ReadTwoRegistersOfStation247", {247, 3, 0, 10, 0, 2}, 0x9FF0},
    {"ReadOneRegisterOfStation1", {1, 3, 0, 0, 0, 1}, 0x0A84},
    {"CatalogueCheckValue", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
    {"NoData", {}, 0xFFFF},
};

TEST(Crc16Utils, CalculStoresLowByteFirstAndTestAcceptsIt) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TBytes frame = c.body;
        // Placeholder check bytes that StoreCRC must overwrite without touching the body.
        frame.push_back(0xAA);
        frame.push_back(0x55);
        EXPECT_EQ(StoreCRC(frame), c.crc);
        ASSERT_EQ(frame.size(), c.body.size() + 2);
        EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), frame.begin()));
        EXPECT_EQ(frame[frame.size() - 2], c.crc & 0xFF);
        EXPECT_EQ(frame[frame.size() - 1], c.crc >> 8);
        EXPECT_TRUE(CheckCRC(frame));
    }
}

TEST(Crc16Utils, WorkedExampleBytes) {
    // 0x9FF0 is stored as F0 then 9F, low byte first.
    TBytes frame{247, 3, 0, 10, 0, 2, 0, 0};
    StoreCRC(frame);
    EXPECT_EQ(frame, (TBytes{0xF7, 0x03, 0x00, 0x0A, 0x00, 0x02, 0xF0, 0x9F}));
}

TEST(Crc16Utils, TestRejectsAnyAlteredByte) {
    TBytes good{1, 3, 2, 0x12, 0x34, 0, 0};
    StoreCRC(good);
    ASSERT_TRUE(CheckCRC(good));
    for (size_t i = 0; i < good.size(); i++) {
        TBytes bad = good;
        // Flipping the lowest bit of any byte, check bytes included, must fail the check.
        bad[i] ^= 0x01;
        EXPECT_FALSE(CheckCRC(bad)) << "byte " << i;
    }
    // One check byte right and the other wrong.
    TBytes halfRight = good;
    halfRight.back() ^= 0xFF;
    EXPECT_FALSE(CheckCRC(halfRight));
}

TEST(Crc16Utils, BuffersTooShortForACheckSequence) {
    TBytes empty;
    TBytes one{0x42};
    // Buffers under two bytes have no room for a check sequence: StoreCRC returns 0xFFFF and
    // leaves them unchanged, and CheckCRC rejects them.
    EXPECT_EQ(StoreCRC(empty), 0xFFFFu);
    EXPECT_EQ(StoreCRC(one), 0xFFFFu);
    EXPECT_EQ(one, TBytes{0x42});
    EXPECT_FALSE(CheckCRC(empty));
    EXPECT_FALSE(CheckCRC(one));
}

} // namespace
