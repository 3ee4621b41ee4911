// Code page conversion with the C library's iconv.
#include "recode.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

namespace {

// The character set name the C library's converter knows for an encoding.
const char* CharsetName(TStringEncodings Encoding) {
    switch (Encoding) {
    case CP437:
        return "CP437";
    case CP646:
        return "US-ASCII";
    case CP850:
        return "CP850";
    case CP852:
        return "CP852";
    case CP856:
        return "CP856";
    case CP866:
        return "CP866";
    case CP874:
        return "CP874";
    case CP1250:
        return "CP1250";
    case CP1251:
        return "CP1251";
    case CP1252:
        return "CP1252";
    case CP1253:
        return "CP1253";
    case CP1254:
        return "CP1254";
    case CP1255:
        return "CP1255";
    case CP1256:
        return "CP1256";
    case CP1257:
        return "CP1257";
    case CP1258:
        return "CP1258";
    case CP8859_1:
        return "ISO-8859-1";
    case CP8859_2:
        return "ISO-8859-2";
    case CP8859_5:
        return "ISO-8859-5";
    default:
        return "UTF-8";
    }
}

// Converts Text between two character sets with the C library's converter. Input it
// cannot take (a byte the source set does not define, a character the target cannot
// represent, a truncated sequence) becomes one "?" and conversion goes on after it.
std::string Recode(const std::string& Text, const char* From, const char* To) {
    const bool fromUTF8 = std::string(From) == "UTF-8";
    iconv_t cd = iconv_open(To, From);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter: keep plain ASCII, mark everything else.
        std::string out;
        for (const char c : Text)
            out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
        return out;
    }
    std::string out(Text.size() * 4 + 16, '\0');
    size_t used = 0;
    char* in = const_cast<char*>(Text.data());
    size_t inLeft = Text.size();
    auto convert = [&](char** src, size_t* srcLeft) {
        for (;;) {
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            const size_t r = iconv(cd, src, srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (r != static_cast<size_t>(-1))
                return;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            if (src == nullptr || *srcLeft == 0)
                return;
            // EILSEQ or EINVAL: replace the unit the converter refused and go on.
            const size_t skip =
                fromUTF8 ? std::min(UTF8SequenceLength(static_cast<unsigned char>(**src)), *srcLeft)
                         : 1;
            *src += skip;
            *srcLeft -= skip;
            if (out.size() - used < 1)
                out.resize(out.size() * 2);
            out[used++] = '?';
        }
    };
    convert(&in, &inLeft);
    convert(nullptr, nullptr); // flush a character held back by a stateful set
    iconv_close(cd);
    out.resize(used);
    return out;
}

} // namespace

std::string RecodeToUTF8(const std::string& Bytes, TStringEncodings Encoding) {
    if (Encoding == UTF_8)
        return Bytes;
    return Recode(Bytes, CharsetName(Encoding), "UTF-8");
}

std::string RecodeFromUTF8(const std::string& Text, TStringEncodings Encoding) {
    if (Encoding == UTF_8)
        return Text;
    return Recode(Text, "UTF-8", CharsetName(Encoding));
}
