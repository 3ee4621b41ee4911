// libFuzzer target: the numbers and texts that travel between the page and the
// program. A page value parses exactly as the documented form says (optional blanks,
// an optional sign, then decimal digits or digits after "$"/"0x" (hexadecimal), "&"
// (octal) or "%" (binary), within the signed 32-bit range), checked against a parse
// of its own; a text put into a page call can never end its string early and reads
// back as the text; a tag value rounds to the nearest integer within the range.
#include "fuzzsupport.h"
#include "pagebridge.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The documented form, parsed with the standard library's conversion.
bool ReferenceParse(const std::string& S, int32_t& Value) {
    size_t i = S.find_first_not_of(" \t");
    if (i == std::string::npos)
        return false;
    bool negative = false;
    if (S[i] == '+' || S[i] == '-')
        negative = S[i++] == '-';
    int base = 10;
    for (const auto& [prefix, b] :
         {std::pair<const char*, int>{"$", 16}, {"0x", 16}, {"0X", 16}, {"&", 8}, {"%", 2}}) {
        if (S.compare(i, std::strlen(prefix), prefix) == 0) {
            base = b;
            i += std::strlen(prefix);
            break;
        }
    }
    const char* first = S.data() + i;
    const char* last = S.data() + S.size();
    if (first == last || *first == '+' || *first == '-')
        return false;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(first, last, magnitude, base);
    if (error != std::errc() || end != last)
        return false;
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
    if (magnitude > limit)
        return false;
    Value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}

// Reads a script string body back: the escapes EscapeScriptString writes.
bool Unescape(const std::string& E, std::string& Text) {
    Text.clear();
    for (size_t i = 0; i < E.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(E[i]);
        if (c == '"' || c == '\n' || c == '\r' || c < 0x20 || c == 0x7f)
            return false; // would end the string or the line
        if (c == 0xE2 && i + 2 < E.size() && static_cast<unsigned char>(E[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(E[i + 2]) & 0xFE) == 0xA8)
            return false; // U+2028 / U+2029 end a line in script source
        if (c != '\\') {
            Text += char(c);
            continue;
        }
        if (++i >= E.size())
            return false;
        switch (E[i]) {
        case '\\':
        case '"':
            Text += E[i];
            break;
        case 'n':
            Text += '\n';
            break;
        case 'r':
            Text += '\r';
            break;
        case 'u': {
            if (i + 4 >= E.size())
                return false;
            const std::string hex = E.substr(i + 1, 4);
            i += 4;
            if (hex == "2028")
                Text += "\xE2\x80\xA8";
            else if (hex == "2029")
                Text += "\xE2\x80\xA9";
            else
                Text += char(std::strtol(hex.c_str(), nullptr, 16));
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);

    int32_t value = 0, expected = 0;
    const bool parsed = TryStrToInt32(text, value);
    FuzzCheck(parsed == ReferenceParse(text, expected));
    if (parsed)
        FuzzCheck(value == expected);

    std::string back;
    FuzzCheck(Unescape(EscapeScriptString(text), back));
    FuzzCheck(back == text);
    const std::string script = UpdateVarScript(text, text);
    FuzzCheck(script.rfind("updateVar(\"", 0) == 0 && script.size() >= 14);
    FuzzCheck(script.compare(script.size() - 3, 3, "\");") == 0);

    if (Size >= sizeof(double)) {
        double d;
        std::memcpy(&d, Data, sizeof d);
        const int32_t r = RoundTagValue(d);
        if (std::isnan(d))
            FuzzCheck(r == 0);
        else if (d >= double(INT32_MIN) && d <= double(INT32_MAX))
            FuzzCheck(std::fabs(double(r) - d) <= 0.5);
        else
            FuzzCheck(r == (d > 0 ? INT32_MAX : INT32_MIN));
    }
    return 0;
}
