// The values of typed register entries: what a page write may carry for each type
// (the limits, one past them, "-0", exponents, NaN), and the text the page is shown
// for an element's bits (integers exactly, floats in their shortest text of their
// own width, JavaScript's NaN and infinities, bits of a register).
#include "entrytags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

namespace {

// Parses entry text such as "hr1:u16". A parse failure is recorded without stopping the test, and
// the returned entry is then whatever the failed parse holds.
TRegisterEntry Entry(const char* Text) {
    const TEntryParse parsed = ParseRegisterEntry(Text);
    EXPECT_TRUE(parsed.Ok) << parsed.Error;
    return parsed.Entry;
}

// Copies the value's bytes into the first sizeof(T) bytes of a zeroed 64-bit word. A float's
// expected bits therefore carry zeros beyond its four bytes.
template <class T> uint64_t Bits(T Value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &Value, sizeof(T));
    return bits;
}

// Integers take decimal or hex ("0x1F") but no exponent or fraction. Floats take exponents, NaN
// and the infinities but no hex or comma. Leading space, empty text and values one past a limit
// are refused for every type.
TEST(EntryValues, WriteValuesPerTypeWithTheirEdges) {
    const uint64_t none = ~uint64_t(0) - 1; // a refused value is not looked at
    const struct {
        const char* Entry;
        const char* Value;
        bool Ok;
        // The raw word an accepted value leaves, in the entry's own width without sign extension.
        // For example, i16 "-32768" gives 0x8000 and i32 "-2147483648" gives 0x80000000.
        uint64_t Bits;
    } cases[] = {
        {"hr1:u16", "0", true, 0},
        {"hr1:u16", "65535", true, 0xFFFF},
        {"hr1:u16", "65536", false, none},
        {"hr1:u16", "-1", false, none},
        {"hr1:u16", "-0", true, 0},
        {"hr1:u16", "0x1F", true, 0x1F},
        {"hr1:u16", "1e3", false, none},
        {"hr1:u16", "1.5", false, none},
        {"hr1:u16", "", false, none},
        {"hr1:u16", " 5", false, none},
        {"hr1:u16", "abc", false, none},
        {"hr1:i16", "-32768", true, 0x8000},
        {"hr1:i16", "32767", true, 0x7FFF},
        {"hr1:i16", "-32769", false, none},
        {"hr1:i16", "32768", false, none},
        {"hr1:i16", "+7", true, 7},
        {"hr1:u32", "4294967295", true, 0xFFFFFFFF},
        {"hr1:u32", "4294967296", false, none},
        {"hr1:i32", "-2147483648", true, 0x80000000},
        {"hr1:i32", "2147483647", true, 0x7FFFFFFF},
        {"hr1:i32", "2147483648", false, none},
        {"hr1:i32", "-2147483649", false, none},
        {"hr1:u64", "18446744073709551615", true, ~uint64_t(0)},
        {"hr1:u64", "18446744073709551616", false, none},
        {"hr1:u64", "-1", false, none},
        {"hr1:i64", "-9223372036854775808", true, uint64_t(1) << 63},
        {"hr1:i64", "9223372036854775807", true, ~uint64_t(0) >> 1},
        {"hr1:i64", "9223372036854775808", false, none},
        {"hr1:i64", "-9223372036854775809", false, none},
        {"hr1:i64", "-0", true, 0},
        {"hr1:f32", "230.1", true, Bits(230.1f)},
        {"hr1:f32", "1e3", true, Bits(1000.0f)},
        {"hr1:f32", "-0", true, Bits(-0.0f)},
        {"hr1:f32", "NaN", true, Bits(std::numeric_limits<float>::quiet_NaN())},
        {"hr1:f32", "Infinity", true, Bits(std::numeric_limits<float>::infinity())},
        {"hr1:f32", "-Infinity", true, Bits(-std::numeric_limits<float>::infinity())},
        {"hr1:f32", "3.4028235e38", true, Bits(std::numeric_limits<float>::max())},
        {"hr1:f32", "3.5e38", false, none}, // past the largest single
        {"hr1:f32", "1,5", false, none},
        {"hr1:f32", "0x10", false, none},
        {"hr1:f64", "1.7976931348623157e308", true, Bits(std::numeric_limits<double>::max())},
        {"hr1:f64", "1e309", false, none},
        {"hr1:f64", "-21.5", true, Bits(-21.5)},
        {"hr1:f64", "nan", true, Bits(std::numeric_limits<double>::quiet_NaN())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Entry) + " <- \"" + c.Value + "\"");
        // The output starts at the sentinel. It is compared only when the case expects success, so
        // whatever a refused parse leaves there does not matter.
        uint64_t bits = none;
        EXPECT_EQ(ParseEntryValue(Entry(c.Entry), c.Value, bits), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(bits, c.Bits);
        }
    }
}

// Shown text depends on the entry's type. In i16, 0xFFFE reads as -2; in f32, -0.0 shows as "0".
// An i64 of 2^53+1 keeps its last digit, and a bit entry such as "hr4.15" shows that one bit of
// the register word: 0x8001 gives 1 for bits 0 and 15 and 0 for bit 1.
TEST(EntryValues, TextsThePageIsShown) {
    const struct {
        const char* Entry;
        uint64_t Bits;
        // The exact text expected, including JavaScript's spellings NaN, Infinity and -Infinity.
        const char* Text;
    } cases[] = {
        {"hr1:u16", 0xFFFF, "65535"},
        {"hr1:i16", 0xFFFE, "-2"},
        {"hr1:u32", 0x11223344, "287454020"},
        {"hr1:i32", 0x80000000, "-2147483648"},
        {"hr1:u64", ~uint64_t(0), "18446744073709551615"},
        {"hr1:u64", 0x1122334455667788, "1234605616436508552"},
        {"hr1:i64", uint64_t(1) << 63, "-9223372036854775808"},
        {"hr1:i64", ~uint64_t(0) >> 1, "9223372036854775807"},
        {"hr1:i64", 9007199254740993, "9007199254740993"}, // 2^53 + 1: no double holds it
        {"hr1:f32", Bits(230.1f), "230.1"},
        {"hr1:f32", Bits(21.5f), "21.5"},
        {"hr1:f32", Bits(-0.0f), "0"},
        {"hr1:f32", Bits(std::numeric_limits<float>::quiet_NaN()), "NaN"},
        {"hr1:f32", Bits(std::numeric_limits<float>::infinity()), "Infinity"},
        {"hr1:f32", Bits(-std::numeric_limits<float>::infinity()), "-Infinity"},
        {"hr1:f64", Bits(230.1), "230.1"},
        {"hr1:f64", Bits(0.1 + 0.2), "0.30000000000000004"},
        {"hr1:f64", Bits(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {"hr4.0", 0x8001, "1"},
        {"hr4.1", 0x8001, "0"},
        {"ir4.15", 0x8001, "1"},
    };
    for (const auto& c : cases) {
        // Each failure is traced with the entry and its expected text, because several cases share
        // the same entry.
        SCOPED_TRACE(c.Entry + std::string(" ") + c.Text);
        EXPECT_EQ(NumberText(Entry(c.Entry), c.Bits), c.Text);
    }
}

} // namespace
