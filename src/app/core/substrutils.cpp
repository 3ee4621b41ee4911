/*
 * Gives numbered (1-based) access to the pieces of delimited text. SubStr and SubStrEx split the
 * whole text through SubStrList on each call, while SubStrCount only counts delimiters by the same
 * rule.
 */
#include "substrutils.h"

#include <algorithm>
#include <limits>

std::vector<std::string> SubStrList(const std::string& S, char Delim) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < S.size()) {
        const size_t p = S.find(Delim, start);
        if (p == std::string::npos) {
            pieces.push_back(S.substr(start));
            break;
        }
        pieces.push_back(S.substr(start, p - start));
        start = p + 1;
    }
    return pieces;
}

void SubStrEx(const std::string& S, int32_t Index, char Delim, std::string& Subs, int32_t& Count) {
    const std::vector<std::string> pieces = SubStrList(S, Delim);
    Count = static_cast<int32_t>(pieces.size());
    // Index 0, a negative one or one past Count gives an empty piece, just like an empty piece
    // between two delimiters; Count tells them apart.
    Subs = (Index >= 1 && Index <= Count) ? pieces[size_t(Index - 1)] : std::string();
}

int32_t SubStrCount(const std::string& S, char Delim) {
    if (S.empty())
        return 0;
    // Every delimiter ends a piece; text after the last one is one piece more.
    const int64_t count = std::count(S.begin(), S.end(), Delim) + (S.back() == Delim ? 0 : 1);
    return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}

std::string SubStr(const std::string& S, int32_t Index, char Delim) {
    std::string subs;
    int32_t count = 0;
    SubStrEx(S, Index, Delim, subs, count);
    return subs;
}
