/*
 * Splits delimited text into pieces, or counts them without building them, by one rule, so both
 * functions agree on every text.
 */
#include "splittext.h"

#include <algorithm>
#include <limits>

std::vector<std::string> SplitText(const std::string& S, char Delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The loop ends once start reaches the end, so an empty S gives no piece and "10||11|" gives
    // "10", "", "11".
    while (start < S.size()) {
        const size_t p = S.find(Delimiter, start);
        if (p == std::string::npos) {
            pieces.push_back(S.substr(start));
            break;
        }
        pieces.push_back(S.substr(start, p - start));
        start = p + 1;
    }
    return pieces;
}

int32_t PieceCount(const std::string& S, char Delimiter) {
    if (S.empty())
        return 0;
    // Every delimiter ends a piece; text after the last one is one piece more.
    const int64_t count =
        std::count(S.begin(), S.end(), Delimiter) + (S.back() == Delimiter ? 0 : 1);
    return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}
