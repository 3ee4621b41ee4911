/*
 * Splitting and script-string escaping for the helpers declared in textutils.h. SplitByDelimiter
 * first cuts both texts with ShortString. QuoteScriptString wraps EscapeScriptString's result in
 * double quotes.
 */
#include "textutils.h"

namespace {

// Length limit of the short strings the splitting works on.
constexpr size_t ShortStringMax = 255;

std::string ShortString(const std::string& s) {
    return s.size() > ShortStringMax ? s.substr(0, ShortStringMax) : s;
}

} // namespace

TStringArray SplitByDelimiter(const std::string& Delimiter, const std::string& Str, int32_t Limit) {
    const std::string delimiter = ShortString(Delimiter);
    std::string rest = ShortString(Str);
    TStringArray parts;
    // An empty delimiter is found at position 0 and erasing 0 characters makes no progress, so the
    // loop would only pile up empty parts.
    if (delimiter.empty()) {
        parts.push_back(rest);
        return parts;
    }
    // Parts cut before the remaining text becomes the last part.
    const int64_t maxCuts = static_cast<int64_t>(Limit) - 1;
    size_t pos;
    // With Limit 3, maxCuts is 2, and ",", "a,b,c,d" gives "a", "b", "c,d". Limit 1 or below gives
    // the whole text as one part.
    while (static_cast<int64_t>(parts.size()) < maxCuts &&
           (pos = rest.find(delimiter)) != std::string::npos) {
        parts.push_back(rest.substr(0, pos));
        rest.erase(0, pos + delimiter.size());
    }
    parts.push_back(rest);
    return parts;
}

std::string EscapeScriptString(const std::string& Text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else if (c == 0xE2 && i + 2 < Text.size() &&
                       static_cast<unsigned char>(Text[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(Text[i + 2]) == 0xA8 ||
                        static_cast<unsigned char>(Text[i + 2]) == 0xA9)) {
                // U+2028 and U+2029 end a line in script source too.
                out += static_cast<unsigned char>(Text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                // The two continuation bytes are already covered by the escape.
                i += 2;
            } else {
                // Any other byte, including the rest of a multi-byte UTF-8 sequence, is copied
                // unchanged.
                out += char(c);
            }
        }
    }
    return out;
}

std::string QuoteScriptString(const std::string& Text) {
    // Appended piece by piece: GCC 12 misreads "\"" + text + "\"" (-Wrestrict).
    std::string quoted(1, '"');
    quoted += EscapeScriptString(Text);
    quoted += '"';
    return quoted;
}
