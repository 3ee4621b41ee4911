#include "tlsrole.h"

namespace {

constexpr uint8_t kUtf8StringTag = 0x0C;

// The length of a DER value starting at Der[At]; At moves past the length bytes.
// Only the fewest bytes that can say the length are accepted.
std::optional<size_t> ReadLength(const uint8_t* Der, size_t Size, size_t& At) {
    if (At >= Size)
        return std::nullopt;
    const uint8_t first = Der[At++];
    if (first < 0x80)
        return first;
    const size_t count = first & 0x7F;
    // 0x80 is the indefinite form; more than two length bytes exceed any role.
    if (count == 0 || count > 2 || Size - At < count)
        return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i)
        length = (length << 8) | Der[At++];
    const size_t smallest = count == 1 ? 0x80 : 0x100;
    if (length < smallest)
        return std::nullopt;
    return length;
}

// The number of bytes of the UTF-8 sequence at Text[At], or 0 when it is not valid
// UTF-8 (overlong forms, surrogates and values beyond U+10FFFF included).
size_t Utf8SequenceLength(const uint8_t* Text, size_t Size, size_t At) {
    const uint8_t lead = Text[At];
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (Size - At < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((Text[At + i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (Text[At + i] & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

bool ValidRoleText(const uint8_t* Text, size_t Size) {
    for (size_t at = 0; at < Size;) {
        if (Text[at] < 0x20 || Text[at] == 0x7F)
            return false;
        const size_t step = Utf8SequenceLength(Text, Size, at);
        if (step == 0)
            return false;
        at += step;
    }
    return true;
}

} // namespace

std::optional<std::string> DecodeModbusRole(const uint8_t* Der, size_t Size) {
    if (Der == nullptr || Size < 2 || Der[0] != kUtf8StringTag)
        return std::nullopt;
    size_t at = 1;
    const std::optional<size_t> length = ReadLength(Der, Size, at);
    if (!length || *length > kMaxModbusRoleLength || Size - at != *length)
        return std::nullopt;
    if (!ValidRoleText(Der + at, *length))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(Der + at), *length);
}
