// Code page conversion with the Windows code page functions, one character at a time so
// that each character a code page cannot take becomes its own "?". US-ASCII is plain
// ASCII here, and IBM 856 (Hebrew), which Windows does not know, has its own table.
#include "recode.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint32_t NoChar = 0;

// The upper half (0x80-0xFF) of IBM 856; 0 where the code page defines no character.
constexpr uint16_t CP856Upper[128] = {
    0x05D0, 0x05D1, 0x05D2, 0x05D3, 0x05D4, 0x05D5, 0x05D6, 0x05D7, 0x05D8, 0x05D9, 0x05DA, 0x05DB,
    0x05DC, 0x05DD, 0x05DE, 0x05DF, 0x05E0, 0x05E1, 0x05E2, 0x05E3, 0x05E4, 0x05E5, 0x05E6, 0x05E7,
    0x05E8, 0x05E9, 0x05EA, 0x0000, 0x00A3, 0x0000, 0x00D7, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x0000, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x0000, 0x0000, 0x0000, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x0000, 0x0000,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x0000, 0x2580,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x00B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x203E, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x2022, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// The Windows code page of an encoding; 0 for the two handled here.
UINT CodePageOf(TStringEncodings Encoding) {
    switch (Encoding) {
    case CP437:
        return 437;
    case CP850:
        return 850;
    case CP852:
        return 852;
    case CP866:
        return 866;
    case CP874:
        return 874;
    case CP1250:
    case CP1251:
    case CP1252:
    case CP1253:
    case CP1254:
    case CP1255:
    case CP1256:
    case CP1257:
    case CP1258:
        return 1250 + static_cast<UINT>(Encoding - CP1250); // 0 .. 8 in these cases
    case CP8859_1:
        return 28591;
    case CP8859_2:
        return 28592;
    case CP8859_5:
        return 28595;
    default:
        return 0;
    }
}

// Windows gives the bytes a code page leaves undefined the C1 control of the same value
// (0x81 -> U+0081); only the ISO 8859 sets define those controls.
bool IsStandIn(uint32_t Char, UINT CodePage) {
    return Char >= 0x80 && Char <= 0x9F && (CodePage < 28591 || CodePage > 28599);
}

// The character an upper-half byte stands for, or NoChar.
uint32_t CharOfByte(unsigned char Byte, TStringEncodings Encoding) {
    if (Encoding == CP856)
        return CP856Upper[Byte - 0x80];
    const UINT codePage = CodePageOf(Encoding);
    if (codePage == 0)
        return NoChar;
    const char in = static_cast<char>(Byte);
    wchar_t out = 0;
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &in, 1, &out, 1) != 1 ||
        IsStandIn(out, codePage))
        return NoChar;
    return out;
}

// The upper-half byte that stands for Char, or '?'.
char ByteOfChar(uint32_t Char, TStringEncodings Encoding) {
    if (Encoding == CP856) {
        const auto* end = CP856Upper + 128;
        const auto* found = std::find(CP856Upper, end, Char);
        return found == end ? '?' : static_cast<char>(0x80 + (found - CP856Upper));
    }
    const UINT codePage = CodePageOf(Encoding);
    if (codePage == 0 || Char > 0xFFFF || IsStandIn(Char, codePage))
        return '?';
    const wchar_t in = static_cast<wchar_t>(Char);
    char out = 0;
    BOOL usedDefault = FALSE;
    const int n =
        WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, &in, 1, &out, 1, nullptr, &usedDefault);
    return n == 1 && !usedDefault && static_cast<unsigned char>(out) >= 0x80 ? out : '?';
}

void AppendUTF8(std::string& Out, uint32_t Char) {
    if (Char < 0x80) {
        Out += static_cast<char>(Char);
    } else if (Char < 0x800) {
        Out += static_cast<char>(0xC0 | (Char >> 6));
        Out += static_cast<char>(0x80 | (Char & 0x3F));
    } else {
        Out += static_cast<char>(0xE0 | (Char >> 12));
        Out += static_cast<char>(0x80 | ((Char >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Char & 0x3F));
    }
}

// The character of the well-formed UTF-8 sequence of Length bytes at Text, or NoChar
// (also for overlong forms and surrogates, which are not characters).
uint32_t DecodeUTF8(const unsigned char* Text, size_t Length) {
    static constexpr uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (Length < 2)
        return NoChar; // a stray continuation byte or a lead byte no sequence has
    uint32_t c = Length == 1 ? Text[0] : Text[0] & (0x7F >> Length);
    for (size_t i = 1; i < Length; ++i) {
        if ((Text[i] & 0xC0) != 0x80)
            return NoChar;
        c = (c << 6) | (Text[i] & 0x3F);
    }
    const bool sound = c >= Least[Length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    return sound ? c : NoChar;
}

} // namespace

std::string RecodeToUTF8(const std::string& Bytes, TStringEncodings Encoding) {
    if (Encoding == UTF_8)
        return Bytes;
    std::string out;
    out.reserve(Bytes.size() * 2);
    for (const char b : Bytes) {
        const auto value = static_cast<unsigned char>(b);
        const uint32_t c = value < 0x80 ? value : CharOfByte(value, Encoding);
        if (c == NoChar && value != 0)
            out += '?';
        else
            AppendUTF8(out, c);
    }
    return out;
}

std::string RecodeFromUTF8(const std::string& Text, TStringEncodings Encoding) {
    if (Encoding == UTF_8)
        return Text;
    std::string out;
    out.reserve(Text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    size_t left = Text.size();
    while (left > 0) {
        const size_t length = std::min(UTF8SequenceLength(*p), left);
        if (*p < 0x80) {
            out += static_cast<char>(*p);
        } else {
            const uint32_t c = length < UTF8SequenceLength(*p) ? NoChar : DecodeUTF8(p, length);
            out += c == NoChar ? '?' : ByteOfChar(c, Encoding);
        }
        p += length;
        left -= length;
    }
    return out;
}
