// Conversion between protocol words and tag elements: types, positions inside words,
// swaps, truncation, range errors, and NaN and infinities passing through.
#include "exception.h"
#include "mainthread.h"
#include "plctagnumber.h"
#include "testdriver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace {

// Read runs PLCValuesToTagValues; Write runs TagValuesToPLCValues with Raw.
enum TDirection { Read, Write };

struct TCase {
    const char* Name;
    TDirection Direction;
    TTagType Type;
    TProtocolTagType Kind;
    // PW is the protocol word width in bits: 16 for registers, 8 for bytes, 1 for bits, 32 or 64
    // for wider kinds.
    uint8_t PW;
    const char* Swaps; // any of "B", "W", "D"
    // Offset is in tag elements, not words.
    uint32_t Offset;
    TArrayOfDouble Input;
    TArrayOfDouble Raw; // words last held (writes)
    TArrayOfDouble Expected;
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Splits the low n bytes of v into doubles, low byte first; Bytes(0x0201, 2) gives {1, 2}.
TArrayOfDouble Bytes(uint64_t v, int n) {
    TArrayOfDouble out;
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<double>((v >> (8 * i)) & 0xFF));
    return out;
}

// Each swap flag is set when its letter appears anywhere in Swaps, so letter order does not
// matter.
TTagConversion Make(const TCase& c) {
    TTagConversion conv;
    conv.TagType = c.Type;
    conv.ProtocolTagType = c.Kind;
    conv.ProtocolWordSize = c.PW;
    const std::string swaps = c.Swaps;
    conv.SwapBytes = swaps.find('B') != std::string::npos;
    conv.SwapWords = swaps.find('W') != std::string::npos;
    conv.SwapDWords = swaps.find('D') != std::string::npos;
    return conv;
}

// Equal element by element, a NaN matching a NaN.
bool SameValues(const TArrayOfDouble& a, const TArrayOfDouble& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return false;
    return true;
}

// Only used to print both arrays when a case fails.
std::string Text(const TArrayOfDouble& v) {
    std::string s = "[";
    for (double d : v)
        s += std::to_string(d) + " ";
    return s + "]";
}

TEST(TagConversionTest, Table) {
    // Words {16320, 0}, that is {0x3FC0, 0}, read with the first word as the low half give these
    // bits. With the words swapped they give 0x3FC00000, which is 1.5.
    const double tinyDenormal = std::bit_cast<float>(0x00003FC0u);
    // Byte i of q holds i + 1, so each expected value shows which bytes a swap moved.
    const uint64_t q = 0x0807060504030201ull;
    // Reads take the first word as least significant. Writes merge into Raw, the full word image
    // from word 0, and return only the touched words starting at the first one. For "write byte
    // element 0", 300 keeps its low byte 0x2C, which replaces the low byte of 0xFF00 to give
    // 0xFF2C. For "write two bytes across words", element 1 is the high byte of word 0 and element
    // 2 the low byte of word 1, giving {0x0111, 0x2202}.
    const TCase cases[] = {
        // Float over two registers.
        {"float no swap", Read, pttFloat, ptWord, 16, "", 0, {16320, 0}, {}, {tinyDenormal}},
        {"float swapwords", Read, pttFloat, ptWord, 16, "W", 0, {16320, 0}, {}, {1.5}},
        {"write float swapwords", Write, pttFloat, ptWord, 16, "W", 0, {1.5}, {0, 0}, {16320, 0}},
        {"write float", Write, pttFloat, ptWord, 16, "", 0, {1.5}, {0, 0}, {0, 16320}},
        {"float swapbytes", Read, pttFloat, ptWord, 16, "BW", 0, {0xC03F, 0}, {}, {1.5}},
        // Signed 16-bit.
        {"smallint", Read, pttSmallInt, ptWord, 16, "", 0, {65535}, {}, {-1}},
        {"write smallint", Write, pttSmallInt, ptWord, 16, "", 0, {-1}, {0}, {65535}},
        // Bytes inside registers: element 3 is the high byte of word 1.
        {"byte element 3", Read, pttByte, ptWord, 16, "", 3, {0x1234}, {}, {0x12}},
        {"bytes from 2",
         Read,
         pttByte,
         ptWord,
         16,
         "",
         2,
         {0x1234, 0x5678},
         {},
         {0x34, 0x12, 0x78, 0x56}},
        {"write byte element 3", Write, pttByte, ptWord, 16, "", 3, {0xAB}, {0, 0x1234}, {0xAB34}},
        {"write byte element 0", Write, pttByte, ptWord, 16, "", 0, {300}, {0xFF00}, {0xFF2C}},
        {"write byte -1", Write, pttShortInt, ptWord, 16, "", 1, {-1}, {0x0012}, {0xFF12}},
        {"write unsigned byte -1", Write, pttByte, ptWord, 16, "", 0, {-1}, {0x1200}, {0x12FF}},
        {"write two bytes across words",
         Write,
         pttByte,
         ptWord,
         16,
         "",
         1,
         {1, 2},
         {0x1111, 0x2222},
         {0x0111, 0x2202}},
        // Bit words.
        {"bits", Read, pttByte, ptBit, 1, "", 0, {1, 0, 0, 0, 0, 0, 0, 1}, {}, {129}},
        {"bits, nan is set", Read, pttByte, ptBit, 1, "", 0, {NaN, 0, 0, 0, 0, 0, 0, 0}, {}, {1}},
        {"write bits", Write, pttByte, ptBit, 1, "", 0, {129}, {}, {1, 0, 0, 0, 0, 0, 0, 1}},
        {"bits to word",
         Read,
         pttWord,
         ptBit,
         1,
         "B",
         0,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
         {},
         {0x0102}},
        // 64-bit swaps: each flag alone, then all three reverse the element.
        {"qword", Read, pttQWord, ptByte, 8, "", 0, Bytes(q, 8), {}, {double(q)}},
        {"qword D",
         Read,
         pttQWord,
         ptByte,
         8,
         "D",
         0,
         Bytes(q, 8),
         {},
         {double(0x0403020108070605ull)}},
        {"qword DW",
         Read,
         pttQWord,
         ptByte,
         8,
         "DW",
         0,
         Bytes(q, 8),
         {},
         {double(0x0201040306050807ull)}},
        {"qword W",
         Read,
         pttQWord,
         ptByte,
         8,
         "W",
         0,
         Bytes(q, 8),
         {},
         {double(0x0605080702010403ull)}},
        {"qword B",
         Read,
         pttQWord,
         ptByte,
         8,
         "B",
         0,
         Bytes(q, 8),
         {},
         {double(0x0708050603040102ull)}},
        {"qword DWB",
         Read,
         pttQWord,
         ptByte,
         8,
         "DWB",
         0,
         Bytes(q, 8),
         {},
         {double(0x0102030405060708ull)}},
        {"write int64 DWB",
         Write,
         pttInt64,
         ptByte,
         8,
         "DWB",
         0,
         {double(0x010203040506ull)},
         Bytes(0, 8),
         {0, 0, 1, 2, 3, 4, 5, 6}},
        {"int64 negative",
         Read,
         pttInt64,
         ptWord,
         16,
         "",
         0,
         {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF},
         {},
         {-2}},
        // Swaps that do not apply to the element width.
        {"word W", Read, pttWord, ptByte, 8, "W", 0, {0x34, 0x12}, {}, {0x1234}},
        {"word B", Read, pttWord, ptByte, 8, "B", 0, {0x34, 0x12}, {}, {0x3412}},
        {"dword D", Read, pttDWord, ptWord, 16, "D", 0, {0x5678, 0x1234}, {}, {0x12345678}},
        {"byte DWB", Read, pttByte, ptWord, 16, "DWB", 0, {0x1234}, {}, {0x34, 0x12}},
        // Pass-through: default type and equal kinds ignore the swaps.
        {"default", Read, pttDefault, ptWord, 16, "B", 0, {1, 70000, -3}, {}, {1, 70000, -3}},
        {"write default",
         Write,
         pttDefault,
         ptWord,
         16,
         "B",
         0,
         {1, 70000, -3},
         {0, 0, 0},
         {1, 70000, -3}},
        {"word over word", Read, pttWord, ptWord, 16, "BW", 0, {0x1234}, {}, {0x1234}},
        {"write word over word", Write, pttWord, ptWord, 16, "B", 0, {0x1234}, {0}, {0x1234}},
        {"int64 over int64", Read, pttInt64, ptInt64, 64, "", 0, {2.7}, {}, {2.7}},
        // ...except 64-bit integers, which are truncated on writing and swapped.
        {"write int64 over int64", Write, pttInt64, ptInt64, 64, "", 0, {2.7}, {0}, {2}},
        {"write qword over qword",
         Write,
         pttQWord,
         ptQWord,
         64,
         "",
         0,
         {-2.7},
         {0},
         {double(0xFFFFFFFFFFFFFFFEull)}},
        {"write int64 over int64 D",
         Write,
         pttInt64,
         ptInt64,
         64,
         "D",
         0,
         {1},
         {0},
         {double(1ull << 32)}},
        // Truncation toward zero; out of range and NaN give -2^63 (low bits 0).
        {"write dword", Write, pttDWord, ptWord, 16, "", 0, {-1.9}, {0, 0}, {65535, 65535}},
        {"write word nan", Write, pttWord, ptByte, 8, "", 0, {NaN}, {9, 9}, {0, 0}},
        {"write word huge", Write, pttWord, ptByte, 8, "", 0, {1e30}, {9, 9}, {0, 0}},
        {"write longint min",
         Write,
         pttLongInt,
         ptWord,
         16,
         "",
         0,
         {-2147483648.0},
         {0, 0},
         {0, 0x8000}},
        // Word kinds other than registers.
        {"dword over longint words",
         Read,
         pttDWord,
         ptLongInt,
         32,
         "",
         0,
         {-1},
         {},
         {4294967295.0}},
        {"smallint over floats", Read, pttSmallInt, ptFloat, 32, "", 0, {1.5}, {}, {0, 16320}},
        {"write float over floats", Write, pttWord, ptFloat, 32, "", 1, {16320}, {0}, {1.5}},
        {"write over doubles", Write, pttDWord, ptDouble, 64, "", 1, {0x3FF00000}, {0}, {1.0}},
        // NaN and infinities pass through without a fault.
        {"float nan", Read, pttFloat, ptWord, 16, "", 0, {0, 0x7FC0}, {}, {NaN}},
        {"float inf", Read, pttFloat, ptWord, 16, "", 0, {0, 0x7F80}, {}, {Inf}},
        {"double -inf", Read, pttDouble, ptWord, 16, "", 0, {0, 0, 0, 0xFFF0}, {}, {-Inf}},
        {"write float nan", Write, pttFloat, ptWord, 16, "", 0, {NaN}, {0, 0}, {0, 0x7FC0}},
        {"write float beyond single",
         Write,
         pttFloat,
         ptWord,
         16,
         "",
         0,
         {1e300},
         {0, 0},
         {0, 0x7F80}},
        {"write double inf",
         Write,
         pttDouble,
         ptWord,
         16,
         "",
         0,
         {-Inf},
         {0, 0, 0, 0},
         {0, 0, 0, 0xFFF0}},
        // A trailing fragment of an element is dropped.
        {"fragment", Read, pttDWord, ptWord, 16, "", 0, {1, 0, 7}, {}, {1}},
        {"empty", Read, pttDWord, ptWord, 16, "", 0, {}, {}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TTagConversion conv = Make(c);
        // Each case converts in one direction only.
        const TArrayOfDouble out = c.Direction == Read
                                       ? conv.PLCValuesToTagValues(c.Input, c.Offset)
                                       : conv.TagValuesToPLCValues(c.Input, c.Offset, c.Raw);
        // SameValues lets NaN cases match, and Text prints both arrays on failure.
        EXPECT_TRUE(SameValues(out, c.Expected)) << Text(out) << " expected " << Text(c.Expected);
    }
}

// A longint write throws for 3e9 and for NaN. 2147483647.9 truncates to 2^31 - 1, written low word
// first as {65535, 32767}.
TEST(TagConversionTest, RangeErrors) {
    TTagConversion longint;
    longint.TagType = pttLongInt;
    longint.ProtocolTagType = ptWord;
    longint.ProtocolWordSize = 16;
    EXPECT_THROW(longint.TagValuesToPLCValues({3e9}, 0, {0, 0}), Exception);
    EXPECT_THROW(longint.TagValuesToPLCValues({NaN}, 0, {0, 0}), Exception);
    EXPECT_EQ(longint.TagValuesToPLCValues({2147483647.9}, 0, {0, 0}),
              (TArrayOfDouble{65535, 32767}));
    // The words a write touches must lie within the words the tag holds.
    TTagConversion bytes;
    bytes.TagType = pttByte;
    bytes.ProtocolTagType = ptWord;
    bytes.ProtocolWordSize = 16;
    // Three bytes need two words but Raw holds one, and element 2 falls in word 1; both writes
    // throw.
    EXPECT_THROW(bytes.TagValuesToPLCValues({1, 2, 3}, 0, {0}), Exception);
    EXPECT_THROW(bytes.TagValuesToPLCValues({1}, 2, {0}), Exception);
    // A driver whose word width disagrees with its word kind gets an error, not a
    // write past the image.
    TTagConversion mismatch;
    // A byte kind declared 16 bits wide makes the write throw and the read return an empty array.
    mismatch.TagType = pttDWord;
    mismatch.ProtocolTagType = ptByte;
    mismatch.ProtocolWordSize = 16;
    EXPECT_THROW(mismatch.TagValuesToPLCValues({1}, 0, {0, 0}), Exception);
    EXPECT_TRUE(mismatch.PLCValuesToTagValues({1, 2}, 0).empty());
}

// The same conversions inside a tag on a driver: values read from and written to the
// device memory through the driver base.
TEST(TagConversionTest, TagConvertsThroughItsDriver) {
    // The rig supplies the driver whose word memory the tag reads from and writes to.
    TTestDriverRig rig;
    {
        TPLCTagNumber tag(nullptr);
        tag.SetMemReadFunction(3);
        tag.SetMemWriteFunction(16);
        tag.SetMemAddress(20);
        tag.SetTagType(pttFloat);
        tag.SetSwapWords(true);
        tag.SetSyncWrites(true);
        tag.SetProtocolDriver(rig.Driver);
        // The words are placed after registration and fetched by the explicit Read below.
        rig.Driver->SetWord(20, 16320);
        rig.Driver->SetWord(21, 0);
        tag.Read();
        EXPECT_EQ(tag.GetValue(), 1.5);
        // Only the swap changes, so the value comes from the two words already held.
        tag.SetSwapWords(false); // re-derived from the words held, no transfer
        EXPECT_EQ(tag.GetValue(), std::bit_cast<float>(0x00003FC0u));
        // With no swap, the low half 0x0000 goes to word 20 and the high half 0xC000 to word 21;
        // the checks right after read the driver memory.
        tag.SetValue(-2.0); // 0xC0000000
        EXPECT_EQ(rig.Driver->GetWord(20), 0);
        EXPECT_EQ(rig.Driver->GetWord(21), 0xC000);
        EXPECT_EQ(tag.GetValue(), -2.0);
        // A float on 16-bit registers takes 2 words.
        EXPECT_EQ(tag.GetTagSizeOnProtocol(), 2);
    }
    // Runs whatever the tag queued before it was destroyed, so nothing reaches later tests.
    MainThreadQueue().ProcessMessages();
}

} // namespace
