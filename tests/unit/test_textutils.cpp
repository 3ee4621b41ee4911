#include "intutils.h"
#include "textutils.h"

#include <gtest/gtest.h>

TEST(Power, ExponentiationBySquaringWrapsModulo2To32) {
    struct Case {
        int32_t base;
        uint32_t exp;
        uint32_t expected;
    };
    const Case cases[] = {
        {2, 10, 1024u},       {3, 0, 1u},
        {0, 0, 1u},           {0, 5, 0u},
        {1, 0xFFFFFFFFu, 1u}, {10, 9, 1000000000u},
        {2, 31, 0x80000000u}, {2, 32, 0u}, // wraps to zero
        {3, 21, 1870418611u},              // 3^21 = 10460353203, modulo 2^32
        {-1, 3, 0xFFFFFFFFu},              // (-1)^3 as an unsigned 32-bit value
        {-2, 2, 4u},          {-3, 3, static_cast<uint32_t>(-27)},
        {7, 1, 7u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Power(c.base, c.exp), c.expected) << c.base << "^" << c.exp;
}

TEST(SplitByDelimiter, SplitsAtEveryDelimiterUpToTheLimit) {
    struct Case {
        std::string delimiter;
        std::string text;
        int32_t limit;
        TStringArray expected;
    };
    const Case cases[] = {
        {".", "192.168.1.10", INT32_MAX, {"192", "168", "1", "10"}},
        {".", "192.168.1", INT32_MAX, {"192", "168", "1"}},
        {".", "no delimiter", INT32_MAX, {"no delimiter"}},
        {".", "", INT32_MAX, {""}},
        {".", "a..b", INT32_MAX, {"a", "", "b"}},
        {".", ".a.", INT32_MAX, {"", "a", ""}},
        {".", ".", INT32_MAX, {"", ""}},
        {"", "a.b", INT32_MAX, {"a.b"}},
        // The limit keeps the rest, later delimiters included, in the last part.
        {".", "a.b.c", 2, {"a", "b.c"}},
        {".", "a.b.c", 3, {"a", "b", "c"}},
        {".", "a.b.c", 1, {"a.b.c"}},
        {".", "a.b.c", 0, {"a.b.c"}},
        {".", "a.b.c", -5, {"a.b.c"}},
        // Delimiters of several characters.
        {"::", "x::y:z::", INT32_MAX, {"x", "y:z", ""}},
        {"ab", "aab", INT32_MAX, {"a", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitByDelimiter(c.delimiter, c.text, c.limit), c.expected)
            << "'" << c.text << "' at '" << c.delimiter << "' limit " << c.limit;
}

TEST(SplitByDelimiter, WorksOnTheFirst255Characters) {
    // A delimiter beyond character 255 is not seen; the text is cut there.
    std::string text(254, 'a');
    text += ".b.c";
    const TStringArray parts = SplitByDelimiter(".", text);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], std::string(254, 'a'));
    EXPECT_EQ(parts[1], ""); // only the first delimiter lies within 255 characters

    const TStringArray whole = SplitByDelimiter(",", std::string(300, 'x'));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].size(), 255u);

    // An overlong empty-delimiter case is cut too.
    EXPECT_EQ(SplitByDelimiter("", std::string(400, 'y'))[0].size(), 255u);
}
