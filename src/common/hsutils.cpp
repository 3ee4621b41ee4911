#include "hsutils.h"

#include <cstring>

namespace {

// Length limit of the short strings the splitting works on.
constexpr size_t ShortStringMax = 255;

std::string ShortString(const std::string& s) {
    return s.size() > ShortStringMax ? s.substr(0, ShortStringMax) : s;
}

} // namespace

uint32_t Power(int32_t Base, uint32_t Expoent) {
    uint32_t result = 1;
    uint32_t base = static_cast<uint32_t>(Base);
    while (Expoent != 0) {
        if ((Expoent & 1u) != 0)
            result *= base;
        Expoent >>= 1;
        base *= base;
    }
    return result;
}

TStringArray ExplodeString(const std::string& Delimiter, const std::string& Str, int32_t Limit) {
    const std::string delimiter = ShortString(Delimiter);
    std::string rest = ShortString(Str);
    TStringArray parts;
    if (delimiter.empty()) {
        parts.push_back(rest);
        return parts;
    }
    // Parts cut before the remaining text becomes the last part.
    const int64_t maxCuts = static_cast<int64_t>(Limit) - 1;
    size_t pos;
    while (static_cast<int64_t>(parts.size()) < maxCuts &&
           (pos = rest.find(delimiter)) != std::string::npos) {
        parts.push_back(rest.substr(0, pos));
        rest.erase(0, pos + delimiter.size());
    }
    parts.push_back(rest);
    return parts;
}

std::string SysErrorMessage(int32_t Code) {
    char buffer[256] = {};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = strerror_r(Code, buffer, sizeof(buffer));
    return text ? std::string(text) : std::string();
}
