// Splitting a text at a one-character delimiter into pieces (the page's register
// lists, "10|11|40"). Every delimiter ends a piece, so a delimiter at the very end
// adds no piece, while two delimiters in a row or one at the start give an empty
// piece. Plain functions of any thread; they keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The pieces of S, in order.
std::vector<std::string> SplitText(const std::string& S, char Delimiter);
// The number of pieces of S, counted without splitting (at most INT32_MAX).
int32_t PieceCount(const std::string& S, char Delimiter);
