// The role extension's decoder and the pin's notation: the forms a certificate or the
// settings may carry, each with what it gives.
#include "tlslink.h"
#include "tlsrole.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& Text) {
    return std::vector<uint8_t>(Text.begin(), Text.end());
}

// Passes pointer and size; for the empty vector data() may be null with size zero.
std::optional<std::string> Decode(const std::vector<uint8_t>& Der) {
    return DecodeModbusRole(Der.data(), Der.size());
}

// Pin with a letter that is no hex digit in place of its first.
std::string NotHex(std::string Pin) {
    // Only the first character changes, so the pin keeps its length and just the hex-digit check
    // can reject it; Pin must not be empty.
    Pin[0] = 'g';
    return Pin;
}

} // namespace

// Each case pairs a DER encoding with the role returned, or nullopt when refused; in the long
// form, tag 0x0c, then 0x81 says one length byte follows, and 0xc8 is 200, the length of long200,
// while in "too long" 0x82 0x04 0x01 gives 1025.
TEST(TlsRole, DecodesOneWellFormedUtf8StringOnly) {
    const std::string long200(200, 'r');
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Der;
        std::optional<std::string> Role;
    };
    const std::vector<TCase> cases = {
        {"short form", Bytes("\x0c\x08operator"), "operator"},
        {"long form", Bytes(std::string("\x0c\x81\xc8").append(long200)), long200},
        {"UTF-8",
         Bytes("\x0c\x07Pr\xc3\xbc"
               "fer"),
         "Pr\xc3\xbc"
         "fer"},
        {"empty input", {}, std::nullopt},
        {"another string type", Bytes("\x13\x08operator"), std::nullopt},
        {"length beyond the input", Bytes("\x0c\x09operator"), std::nullopt},
        {"bytes after the string", Bytes("\x0c\x08operatorX"), std::nullopt},
        {"indefinite length", Bytes("\x0c\x80operator\x00\x00"), std::nullopt},
        {"long form for a short length", Bytes("\x0c\x81\x08operator"), std::nullopt},
        {"overlong UTF-8", Bytes("\x0c\x02\xc0\xaf"), std::nullopt},
        {"a surrogate", Bytes("\x0c\x03\xed\xa0\x80"), std::nullopt},
        {"a control character", Bytes("\x0c\x03op\n"), std::nullopt},
        {"too long", Bytes(std::string("\x0c\x82\x04\x01").append(1025, 'r')), std::nullopt},
    };
    for (const TCase& c : cases) {
        // Names the failing case in the test's output.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Decode(c.Der), c.Role);
    }
}

TEST(TlsPin, TakesTheUsualNotationsOfASha256) {
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string colons;
    // Steps two digits at a time, giving the 32 pairs joined by 31 colons.
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0)
            colons += ':';
        colons.append(hex, i, 2);
    }
    struct TCase {
        std::string Pin;
        std::string Normal;
    };
    // Accepted forms all normalize to the 64 lowercase digits; an empty result marks a refusal: 63
    // digits, 66 digits, a non-hex letter, or nothing.
    const std::vector<TCase> cases = {
        {hex, hex},
        {colons, hex},
        {"0123456789ABCDEF0123456789ABCDEF 0123456789ABCDEF0123456789ABCDEF", hex},
        {hex.substr(1), ""},
        {std::string(hex).append("00"), ""},
        {NotHex(hex), ""},
        {"", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Pin);
        EXPECT_EQ(NormalizeTlsPin(c.Pin), c.Normal);
    }
}
