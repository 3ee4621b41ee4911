// Conversion of texts between UTF-8 and the single-byte code pages a string tag can
// keep its characters in. The conversion itself is the platform's (posix/: the C
// library's converter). Input a conversion cannot take (a byte the source set does not
// define, a character the target cannot represent, a broken UTF-8 sequence) becomes one
// "?" and the conversion goes on after it. No shared state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum TStringEncodings : int32_t {
    UTF_8 = 0,
    CP437 = 1,
    CP646 = 2,
    CP850 = 3,
    CP852 = 4,
    CP856 = 5,
    CP866 = 6,
    CP874 = 7,
    CP1250 = 8,
    CP1251 = 9,
    CP1252 = 10,
    CP1253 = 11,
    CP1254 = 12,
    CP1255 = 13,
    CP1256 = 14,
    CP1257 = 15,
    CP1258 = 16,
    CP8859_1 = 17,
    CP8859_2 = 18,
    CP8859_5 = 19
};

// Text in Encoding to UTF-8, and back. UTF_8 passes the text through unchanged.
std::string RecodeToUTF8(const std::string& Bytes, TStringEncodings Encoding);
std::string RecodeFromUTF8(const std::string& Text, TStringEncodings Encoding);

// Length of the UTF-8 sequence that starts with Lead (1 for a stray byte); the platform
// converters step over a broken sequence by it.
size_t UTF8SequenceLength(unsigned char Lead);
