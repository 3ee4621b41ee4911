// Splitting a text at a one-character delimiter into numbered pieces (1-based).
// Every delimiter ends a piece, so a delimiter at the very end adds no piece, while
// two delimiters in a row or one at the start give an empty piece.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Count = number of pieces of S; Subs = piece number Index, or empty when Index is
// outside 1..Count.
void SubStrEx(const std::string& S, int32_t Index, char Delim, std::string& Subs, int32_t& Count);
// The number of pieces of S, counted without splitting (at most INT32_MAX).
int32_t SubStrCount(const std::string& S, char Delim);
// Piece number Index of S (1-based), or empty.
std::string SubStr(const std::string& S, int32_t Index, char Delim);
// All pieces at once, the same as SubStr(S, 1..SubStrCount(S)).
std::vector<std::string> SubStrList(const std::string& S, char Delim);
