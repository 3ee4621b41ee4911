/*
 * Checks, case by case, that PieceCount and SplitText agree on how text splits at a delimiter,
 * including empty pieces, a leading delimiter and empty input.
 */
#include "splittext.h"

#include <gtest/gtest.h>

TEST(SplitText, PiecesAtTheDelimiter) {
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
    // SCOPED_TRACE tags any failure with the case's text, so both checks report which input broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PieceCount(c.text, '|'), int32_t(c.pieces.size()));
        EXPECT_EQ(SplitText(c.text, '|'), c.pieces);
    }
}
