// The register list's entries: what each text becomes (plain numbers as they always
// were, the longer form with station, table, bit, type and order), and every refusal
// naming the piece and the part that is wrong.
#include "registerentry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TT = TEntryTable;
using TY = TEntryType;
using TO = TEntryOrder;

// Each row gives a text and every field it must parse to. Plain numbers accept decimal, "0x" and
// "$" hex, and a leading space, and take the holding table, the current station, no bit (-1), u16
// and abcd. Width counts registers: two bytes per register, rounded up, so str5 gives 3, str16
// gives 8 and str250 gives 125. u32 and f32 take 2 registers, and the 64-bit types take 4, so
// ir65532:f64 ends exactly at 65535. Bytes is 0 for every type but str.
TEST(RegisterEntry, GoodEntriesBecomeWhatTheyName) {
    const struct {
        const char* Text;
        bool Plain;
        int32_t Station;
        TEntryTable Table;
        uint32_t Address;
        int32_t Bit;
        TEntryType Type;
        uint32_t Bytes;
        TEntryOrder Order;
        uint32_t Width;
    } cases[] = {
        {"10", true, kCurrentStation, TT::Holding, 10, -1, TY::U16, 0, TO::Abcd, 1},
        {"0x0A", true, kCurrentStation, TT::Holding, 10, -1, TY::U16, 0, TO::Abcd, 1},
        {" $ff", true, kCurrentStation, TT::Holding, 255, -1, TY::U16, 0, TO::Abcd, 1},
        {"65535", true, kCurrentStation, TT::Holding, 65535, -1, TY::U16, 0, TO::Abcd, 1},
        {"ir30:f32", false, kCurrentStation, TT::Input, 30, -1, TY::F32, 0, TO::Abcd, 2},
        {"2/hr100:u32:cdab", false, 2, TT::Holding, 100, -1, TY::U32, 0, TO::Cdab, 2},
        {"co5", false, kCurrentStation, TT::Coil, 5, -1, TY::U16, 0, TO::Abcd, 1},
        {"di7", false, kCurrentStation, TT::Discrete, 7, -1, TY::U16, 0, TO::Abcd, 1},
        {"hr40.3", false, kCurrentStation, TT::Holding, 40, 3, TY::U16, 0, TO::Abcd, 1},
        {"ir2.15", false, kCurrentStation, TT::Input, 2, 15, TY::U16, 0, TO::Abcd, 1},
        {"hr200:str16", false, kCurrentStation, TT::Holding, 200, -1, TY::Str, 16, TO::Abcd, 8},
        {"hr200:str5:badc", false, kCurrentStation, TT::Holding, 200, -1, TY::Str, 5, TO::Badc, 3},
        {"3/ir0:i16", false, 3, TT::Input, 0, -1, TY::I16, 0, TO::Abcd, 1},
        {"0/hr9", false, 0, TT::Holding, 9, -1, TY::U16, 0, TO::Abcd, 1},
        {"247/co0", false, 247, TT::Coil, 0, -1, TY::U16, 0, TO::Abcd, 1},
        {"HR7:I64:DCBA", false, kCurrentStation, TT::Holding, 7, -1, TY::I64, 0, TO::Dcba, 4},
        {"12:u64", false, kCurrentStation, TT::Holding, 12, -1, TY::U64, 0, TO::Abcd, 4},
        {"hr100:cdab", false, kCurrentStation, TT::Holding, 100, -1, TY::U16, 0, TO::Cdab, 1},
        {"ir65532:f64", false, kCurrentStation, TT::Input, 65532, -1, TY::F64, 0, TO::Abcd, 4},
        {"hr0:str250", false, kCurrentStation, TT::Holding, 0, -1, TY::Str, 250, TO::Abcd, 125},
        {"1/hr3:f64:badc", false, 1, TT::Holding, 3, -1, TY::F64, 0, TO::Badc, 4},
    };
    // The same checks run on every row. PageName is the last of them: a plain entry is named by
    // its decimal address, so "0x0A" is named "10", while a longer-form entry keeps its text as
    // written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const TEntryParse parsed = ParseRegisterEntry(c.Text);
        // ASSERT leaves the whole test at the first text that fails to parse, so later rows go
        // unchecked; the streamed Error shows why it failed.
        ASSERT_TRUE(parsed.Ok) << parsed.Error;
        const TRegisterEntry& e = parsed.Entry;
        // "12:u64" has no table prefix and takes holding, yet it is not plain. Any type, order,
        // station or bit makes an entry non-plain.
        EXPECT_EQ(e.Plain(), c.Plain);
        EXPECT_EQ(e.Station, c.Station);
        EXPECT_EQ(e.Table, c.Table);
        EXPECT_EQ(e.Address, c.Address);
        EXPECT_EQ(e.Bit, c.Bit);
        EXPECT_EQ(e.Type, c.Type);
        EXPECT_EQ(e.StringBytes, c.Bytes);
        EXPECT_EQ(e.Order, c.Order);
        EXPECT_EQ(e.Width(), c.Width);
        // A plain number is named by its decimal address, as always; the longer form
        // by the page's own text.
        EXPECT_EQ(e.PageName(), c.Plain ? std::to_string(c.Address) : std::string(c.Text));
    }
}

// Only holding registers and coils are writable, as bare entries and with a station alike. A bit
// inside a holding register ("hr4.2") is not writable, while a holding string is. Input registers
// and discrete inputs never are.
TEST(RegisterEntry, WritableAreHoldingRegistersAndCoils) {
    const struct {
        const char* Text;
        bool Writable;
    } cases[] = {{"10", true},    {"hr10:f32", true}, {"co1", true},    {"0/co1", true},
                 {"ir10", false}, {"di1", false},     {"hr4.2", false}, {"hr1:str4", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const TEntryParse parsed = ParseRegisterEntry(c.Text);
        ASSERT_TRUE(parsed.Ok) << parsed.Error;
        EXPECT_EQ(parsed.Entry.Writable(), c.Writable);
    }
}

// Without an "@" suffix a string takes CP8859_1. Code page names match regardless of case
// ("CP1252", "utf8"). The "@" part sits between the size and the order.
TEST(RegisterEntry, StringsChooseTheirCodePage) {
    const struct {
        const char* Text;
        TStringEncodings Encoding;
    } cases[] = {{"hr1:str8", CP8859_1},
                 {"hr1:str8@utf8", UTF_8},
                 {"hr1:STR8@CP1252:cdab", CP1252},
                 {"hr1:str8@iso8859-5", CP8859_5},
                 {"hr1:str8@ascii", CP646}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const TEntryParse parsed = ParseRegisterEntry(c.Text);
        ASSERT_TRUE(parsed.Ok) << parsed.Error;
        EXPECT_EQ(parsed.Entry.Encoding, c.Encoding);
    }
}

// Two message families appear. Texts handled as plain numbers keep the old "Invalid register
// address" wording. The longer form names the offending piece and its limit: station 0 to 247,
// decimal address 0 to 65535, bit 0 to 15, and string size 1 to 250. "hr" alone gets the plain
// wording, but "2/hr" gets the longer one. An address plus width minus one may not pass 65535:
// hr65535:u32 would need 65536, and ir65533:f64 would run 65533 to 65536. Quoted entry text is cut
// to 32 characters plus "...", while the unknown piece itself is shown whole.
TEST(RegisterEntry, RefusalsNameThePieceAndThePart) {
    const struct {
        const char* Text;
        const char* Error;
    } cases[] = {
        // Plain numbers keep the texts they always had.
        {"abc", "Invalid register address: \"abc\""},
        {"", "Invalid register address: \"\""},
        {"70000", "Register address outside the Modbus range 0 to 65535: \"70000\""},
        {"-1", "Register address outside the Modbus range 0 to 65535: \"-1\""},
        // The longer form names the part.
        {"xx10", "Invalid register entry: \"xx10\": unknown table \"xx\" (hr, ir, co or di)"},
        {"hr10:x32",
         "Invalid register entry: \"hr10:x32\": unknown type \"x32\" (u16, i16, u32, i32, u64, "
         "i64, f32, f64 or str<N>)"},
        {"hr10:u32:abdc",
         "Invalid register entry: \"hr10:u32:abdc\": unknown order \"abdc\" (abcd, cdab, badc "
         "or dcba)"},
        {"co5.1", "Invalid register entry: \"co5.1\": a bit of a coil or discrete input"},
        {"di5:u16", "Invalid register entry: \"di5:u16\": a type on a coil or discrete input"},
        {"co5:abcd", "Invalid register entry: \"co5:abcd\": a type on a coil or discrete input"},
        {"hr5.1:u32", "Invalid register entry: \"hr5.1:u32\": a type on a bit"},
        {"248/hr1", "Invalid register entry: \"248/hr1\": station not a number from 0 to 247"},
        {"/hr1", "Invalid register entry: \"/hr1\": station not a number from 0 to 247"},
        {"-1/hr1", "Invalid register entry: \"-1/hr1\": station not a number from 0 to 247"},
        {"hr65536", "Invalid register entry: \"hr65536\": address not a number from 0 to 65535"},
        {"hr", "Invalid register address: \"hr\""},
        {"2/hr", "Invalid register entry: \"2/hr\": address not a number from 0 to 65535"},
        {"hr0x10:u16",
         "Invalid register entry: \"hr0x10:u16\": address not a number from 0 to 65535"},
        {"hr1.16", "Invalid register entry: \"hr1.16\": bit not a number from 0 to 15"},
        {"hr1.", "Invalid register entry: \"hr1.\": bit not a number from 0 to 15"},
        {"hr65535:u32",
         "Invalid register entry: \"hr65535:u32\": the value's registers pass address 65535"},
        {"ir65533:f64",
         "Invalid register entry: \"ir65533:f64\": the value's registers pass address 65535"},
        {"hr1:str0",
         "Invalid register entry: \"hr1:str0\": string size not a number from 1 to 250"},
        {"hr1:str251",
         "Invalid register entry: \"hr1:str251\": string size not a number from 1 to 250"},
        {"hr1:str", "Invalid register entry: \"hr1:str\": string size not a number from 1 to 250"},
        {"hr1:str4@klingon", "Invalid register entry: \"hr1:str4@klingon\": unknown code page "
                             "\"klingon\""},
        {"hr1:u16:abcd:x", "Invalid register entry: \"hr1:u16:abcd:x\": unexpected \":x\""},
        {"hr1:", "Invalid register entry: \"hr1:\": unknown type \"\" (u16, i16, u32, i32, u64, "
                 "i64, f32, f64 or str<N>)"},
        // A long piece is cut short in the text.
        {"hr1:u16:abcdabcdabcdabcdabcdabcdabcdabcd",
         "Invalid register entry: \"hr1:u16:abcdabcdabcdabcdabcdabcd...\": unknown order "
         "\"abcdabcdabcdabcdabcdabcdabcdabcd\" (abcd, cdab, badc or dcba)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const TEntryParse parsed = ParseRegisterEntry(c.Text);
        // EXPECT rather than ASSERT, so the message is still compared when Ok is wrong.
        EXPECT_FALSE(parsed.Ok);
        EXPECT_EQ(parsed.Error, c.Error);
    }
}

} // namespace
