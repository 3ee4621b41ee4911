/*
 * Runs one table of splits through the SubStr family. SubStrCount gives the number of pieces,
 * SubStr takes a piece by its 1-based index and gives empty text outside 1..n, SubStrList gives
 * all of them, and SubStrEx reports the count together with the first piece.
 */
#include "substrutils.h"

#include <gtest/gtest.h>

TEST(SubStrUtils, PiecesAtTheDelimiter) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"10|11|40", {"10", "11", "40"}},
        {"10|11|", {"10", "11"}}, // a trailing delimiter adds no piece
        {"10||11", {"10", "", "11"}},
        {"|10", {"", "10"}},
        {"", {}},
        {"|", {""}},
        {"||", {"", ""}},
        {"7", {"7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int32_t n = SubStrCount(c.text, '|');
        // ASSERT ends the case on a wrong count, because the loop below indexes pieces by it.
        ASSERT_EQ(n, int32_t(c.pieces.size()));
        for (int32_t i = 1; i <= n; ++i)
            EXPECT_EQ(SubStr(c.text, i, '|'), c.pieces[size_t(i - 1)]);
        EXPECT_EQ(SubStrList(c.text, '|'), c.pieces);
        EXPECT_EQ(SubStr(c.text, 0, '|'), "");
        EXPECT_EQ(SubStr(c.text, n + 1, '|'), "");
        // Starting from a stale piece and a count of -1 shows that SubStrEx overwrites both
        // outputs, even for text with no pieces.
        std::string subs = "stale";
        int32_t count = -1;
        SubStrEx(c.text, 1, '|', subs, count);
        EXPECT_EQ(count, n);
        EXPECT_EQ(subs, n > 0 ? c.pieces[0] : "");
    }
}
