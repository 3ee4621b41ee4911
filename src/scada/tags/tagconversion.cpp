/*
 * Converts between protocol words and tag elements through a byte image in host order. Reading
 * packs the protocol words into the image by their kind (bits eight to a byte), swaps each
 * element's bytes by the flags and reads the element by the tag type. Writing starts from the raw
 * words last held, so bytes the new elements do not cover survive, then writes and swaps each
 * element and unpacks the words again. ElementPosition finds where element Offset lies.
 * ElementBits and ElementBitsToPLCValues do the same for element 0 as raw bits, and requests that
 * do not fit throw the range error.
 */
#include "tagconversion.h"

#include "commport.h"
#include "exception.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using TImage = std::vector<uint8_t>;

[[noreturn]] void RangeError() {
    throw Exception(SRangeError);
}

// Bytes one protocol word takes in the image (0 for bits: eight bits share a byte).
size_t ProtocolWordBytes(TProtocolTagType Kind) {
    // Any kind not listed, which includes ptInt64, ptQWord and ptDouble, takes 8 bytes.
    switch (Kind) {
    case ptBit:
        return 0;
    case ptShortInt:
    case ptByte:
        return 1;
    case ptSmallInt:
    case ptWord:
        return 2;
    case ptLongInt:
    case ptDWord:
    case ptFloat:
        return 4;
    default:
        return 8;
    }
}

// The value rounded toward zero to a signed 64-bit integer; outside that range, or
// NaN, gives -2^63.
int64_t TruncatedInteger(double v) {
    // The range is checked before the cast, because casting an out-of-range double to an integer
    // is undefined. 2^63 is exact as a double and excluded, while -2^63 itself converts. For
    // example, 3.9 gives 3, -3.9 gives -3, and 1e19 gives -2^63.
    constexpr double Limit = 9223372036854775808.0; // 2^63
    if (std::isnan(v) || v >= Limit || v < -Limit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// IEEE single nearest to v; values beyond the single's range become infinities.
float ToSingle(double v) {
    // Half a unit in the last place above FLT_MAX: from there on, rounding gives infinity.
    constexpr double Overflow = static_cast<double>(FLT_MAX) + 0x1p103;
    // Casting a double beyond the float range is undefined, so the infinities are made here. A
    // value just above FLT_MAX but below Overflow still rounds to FLT_MAX. NaN and infinities skip
    // this test and keep their kind through the cast.
    if (std::isfinite(v) && std::fabs(v) >= Overflow)
        return v > 0 ? std::numeric_limits<float>::infinity()
                     : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// memcpy writes at any byte position without alignment or aliasing concerns; the caller keeps pos
// + sizeof(T) inside the image.
template <class T> void Put(TImage& image, size_t pos, T value) {
    std::memcpy(image.data() + pos, &value, sizeof(T));
}

template <class T> T Get(const TImage& image, size_t pos) {
    T value;
    std::memcpy(&value, image.data() + pos, sizeof(T));
    return value;
}

// Stores v at pos in the form of a protocol word (not ptBit).
void PackWord(TImage& image, size_t pos, TProtocolTagType kind, double v) {
    // Integer kinds store the low bytes of the truncated value, so the signed and unsigned kinds
    // of one width store the same bytes. For ptByte, -1 gives 0xFF, 300 gives 0x2C, and NaN gives
    // 0.
    const uint64_t bits = static_cast<uint64_t>(TruncatedInteger(v));
    switch (kind) {
    case ptShortInt:
    case ptByte:
        Put(image, pos, static_cast<uint8_t>(bits));
        break;
    case ptSmallInt:
    case ptWord:
        Put(image, pos, static_cast<uint16_t>(bits));
        break;
    case ptLongInt:
    case ptDWord:
        Put(image, pos, static_cast<uint32_t>(bits));
        break;
    case ptFloat:
        // Float and double words take the value itself rather than the truncated integer.
        Put(image, pos, ToSingle(v));
        break;
    case ptDouble:
        Put(image, pos, v);
        break;
    default: // ptInt64, ptQWord
        Put(image, pos, bits);
        break;
    }
}

// Each kind is read with its own width and signedness, so byte 0xFF reads as -1 for ptShortInt and
// as 255 for ptByte. 64-bit values beyond 2^53 round to the nearest double.
double UnpackWord(const TImage& image, size_t pos, TProtocolTagType kind) {
    switch (kind) {
    case ptShortInt:
        return Get<int8_t>(image, pos);
    case ptByte:
        return Get<uint8_t>(image, pos);
    case ptSmallInt:
        return Get<int16_t>(image, pos);
    case ptWord:
        return Get<uint16_t>(image, pos);
    case ptLongInt:
        return Get<int32_t>(image, pos);
    case ptDWord:
        return Get<uint32_t>(image, pos);
    case ptFloat:
        return Get<float>(image, pos);
    case ptInt64:
        return static_cast<double>(Get<int64_t>(image, pos));
    case ptQWord:
        return static_cast<double>(Get<uint64_t>(image, pos));
    default: // ptDouble
        return Get<double>(image, pos);
    }
}

// Lays the protocol words First ... First + Count - 1 of Words into a new image.
TImage PackWords(const TArrayOfDouble& Words, size_t First, size_t Count, TProtocolTagType kind) {
    const size_t wordBytes = ProtocolWordBytes(kind);
    // For bits the image holds Count / 8 whole bytes, rounded down. With Count 12 it is 1 byte,
    // and the bit words 8 to 11 are not stored. The caller keeps First + Count within Words.
    TImage image(kind == ptBit ? Count / 8 : Count * wordBytes, 0);
    for (size_t i = 0; i < Count; ++i) {
        const double v = Words[First + i];
        if (kind != ptBit)
            PackWord(image, i * wordBytes, kind, v);
        else if (i / 8 < image.size() && v != 0.0) // a NaN counts as not 0
            image[i / 8] = static_cast<uint8_t>(image[i / 8] | (1u << (i % 8)));
    }
    return image;
}

TArrayOfDouble UnpackWords(const TImage& image, size_t Count, TProtocolTagType kind) {
    TArrayOfDouble words;
    words.reserve(Count);
    const size_t wordBytes = ProtocolWordBytes(kind);
    for (size_t i = 0; i < Count; ++i) {
        if (kind == ptBit)
            words.push_back((static_cast<unsigned>(image[i / 8]) >> (i % 8)) & 1u ? 1.0 : 0.0);
        else
            words.push_back(UnpackWord(image, i * wordBytes, kind));
    }
    return words;
}

// Rearranges the bytes of the element at pos. Each step is its own inverse and the
// steps commute, so reading and writing use the same rearrangement.
void SwapElement(TImage& image, size_t pos, size_t bytes, const TTagConversion& c) {
    uint8_t* e = image.data() + pos;
    // With all three flags set, the bytes 0 to 7 of an 8-byte element go to 4567 0123, then 6745
    // 2301, then 7654 3210, a full reversal. A 1-byte element never changes.
    if (bytes == 8 && c.SwapDWords)
        std::swap_ranges(e, e + 4, e + 4);
    if ((bytes == 8 || bytes == 4) && c.SwapWords)
        for (size_t half = 0; half < bytes; half += 4)
            std::swap_ranges(e + half, e + half + 2, e + half + 2);
    if (bytes >= 2 && c.SwapBytes)
        for (size_t word = 0; word < bytes; word += 2)
            std::swap(e[word], e[word + 1]);
}

double ReadElement(const TImage& image, size_t pos, TTagType type) {
    switch (type) {
    case pttShortInt:
        return Get<int8_t>(image, pos);
    case pttByte:
        return Get<uint8_t>(image, pos);
    case pttSmallInt:
        return Get<int16_t>(image, pos);
    case pttWord:
        return Get<uint16_t>(image, pos);
    case pttLongInt:
        return Get<int32_t>(image, pos);
    case pttDWord:
        return Get<uint32_t>(image, pos);
    case pttFloat:
        return Get<float>(image, pos);
    case pttInt64:
        return static_cast<double>(Get<int64_t>(image, pos));
    case pttQWord:
        return static_cast<double>(Get<uint64_t>(image, pos));
    default: // pttDouble
        return Get<double>(image, pos);
    }
}

void WriteElement(TImage& image, size_t pos, TTagType type, double v) {
    const int64_t integer = TruncatedInteger(v);
    const uint64_t bits = static_cast<uint64_t>(integer);
    switch (type) {
    case pttShortInt:
    case pttByte:
        Put(image, pos, static_cast<uint8_t>(bits));
        break;
    case pttSmallInt:
    case pttWord:
        Put(image, pos, static_cast<uint16_t>(bits));
        break;
    case pttLongInt:
        // Only pttLongInt is range-checked: 2147483648 throws, and so does NaN, whose truncation
        // -2^63 is below the int32 range. pttDWord instead keeps the low 32 bits, so -1 becomes
        // 0xFFFFFFFF.
        if (integer < std::numeric_limits<int32_t>::min() ||
            integer > std::numeric_limits<int32_t>::max())
            RangeError();
        Put(image, pos, static_cast<int32_t>(integer));
        break;
    case pttDWord:
        Put(image, pos, static_cast<uint32_t>(bits));
        break;
    case pttFloat:
        Put(image, pos, ToSingle(v));
        break;
    case pttDouble:
        Put(image, pos, v);
        break;
    default: // pttInt64, pttQWord
        Put(image, pos, bits);
        break;
    }
}

// The element type and the protocol word kind carry the same numbers 1 ... 10.
bool SameKind(TTagType type, TProtocolTagType kind) {
    return type != pttDefault && static_cast<int32_t>(type) == static_cast<int32_t>(kind);
}

} // namespace

TElementPosition ElementPosition(int64_t CW, int64_t PW, int64_t Offset) {
    // When an element spans whole words it starts at word (CW / PW) * Offset; with CW 32, PW 16
    // and Offset 3 that is word 6.
    if (CW >= PW)
        return {(CW / PW) * Offset, 0};
    // Several elements share a word: with CW 8, PW 16 and Offset 5, bit 40 lies in word 2 at
    // element 1 of that word. CW and PW must be non-zero.
    return {(CW * Offset) / PW, ((CW * Offset) % PW) / CW};
}

uint8_t TagTypeWordSize(TTagType TagType, uint8_t ProtocolWordSize) {
    switch (TagType) {
    case pttShortInt:
    case pttByte:
        return 8;
    case pttSmallInt:
    case pttWord:
        return 16;
    case pttLongInt:
    case pttDWord:
    case pttFloat:
        return 32;
    case pttInt64:
    case pttQWord:
    case pttDouble:
        return 64;
    default:
        // pttDefault, and any value not listed, takes the protocol's word size.
        return ProtocolWordSize;
    }
}

TArrayOfDouble TTagConversion::PLCValuesToTagValues(const TArrayOfDouble& Values,
                                                    uint32_t Offset) const {
    // For pttDefault or a matching kind, Values come back unchanged: no swaps are applied and
    // Offset is ignored.
    if (TagType == pttDefault || SameKind(TagType, ProtocolTagType))
        return Values;
    const int64_t CW = TagTypeWordSize(TagType, ProtocolWordSize);
    const size_t B = static_cast<size_t>(CW / 8);
    const TImage image = PackWords(Values, 0, Values.size(), ProtocolTagType);
    // Values are taken to begin at the word holding element Offset, so only Skip is used. With
    // pttByte over ptWord words and Offset 5, start is 1 byte, the high byte of the first word.
    const size_t start =
        static_cast<size_t>(
            ElementPosition(CW, std::max<int64_t>(ProtocolWordSize, 1), Offset).Skip) *
        B;
    TArrayOfDouble result;
    if (start < image.size())
        result.reserve((image.size() - start) / B);
    TImage element(B);
    // Only whole elements are read, so with three ptWord words (6 bytes) read as pttLongInt, one
    // element results and the last word is dropped.
    for (size_t pos = start; pos + B <= image.size(); pos += B) {
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(pos), B, element.begin());
        SwapElement(element, 0, B, *this);
        result.push_back(ReadElement(element, 0, TagType));
    }
    return result;
}

TArrayOfDouble TTagConversion::TagValuesToPLCValues(const TArrayOfDouble& Values, uint32_t Offset,
                                                    const TArrayOfDouble& RawProtocolValues) const {
    // Matching 64-bit integer kinds still pass through the image, so their values are truncated
    // toward zero and the swaps apply. Other matching kinds return Values unchanged.
    const bool integer64 = (TagType == pttInt64 && ProtocolTagType == ptInt64) ||
                           (TagType == pttQWord && ProtocolTagType == ptQWord);
    if (TagType == pttDefault || (SameKind(TagType, ProtocolTagType) && !integer64))
        return Values;
    const int64_t CW = TagTypeWordSize(TagType, ProtocolWordSize);
    const int64_t PW = std::max<int64_t>(ProtocolWordSize, 1);
    const size_t B = static_cast<size_t>(CW / 8);
    const int64_t count = static_cast<int64_t>(Values.size());
    const TElementPosition at = ElementPosition(CW, PW, Offset);
    // N is the number of protocol words touched. With CW 8, PW 16, Offset 5 and two elements, the
    // elements end at bit 56, which reaches word 4 rounded up; minus FirstWord 2, N is 2.
    const int64_t N =
        CW >= PW ? (CW / PW) * count : (CW * (Offset + count) + PW - 1) / PW - at.FirstWord;

    TImage image;
    if (ProtocolTagType == ptBit) {
        // The bit image starts from zeros, and RawProtocolValues is not read.
        image.assign(static_cast<size_t>((N + 7) / 8), 0);
    } else {
        // Words not wholly covered by the new elements keep their last known bytes.
        if (at.FirstWord + N > static_cast<int64_t>(RawProtocolValues.size()))
            RangeError();
        // For example, FirstWord 2 with N 2 needs at least four raw words.
        image = PackWords(RawProtocolValues, static_cast<size_t>(at.FirstWord),
                          static_cast<size_t>(N), ProtocolTagType);
    }
    // Each element is written and then swapped in place. Because every swap is its own inverse,
    // this undoes the swaps done on reading.
    size_t pos = static_cast<size_t>(at.Skip) * B;
    for (double v : Values) {
        // Throws instead of writing past the image when the words' bytes cannot hold every
        // element.
        if (pos + B > image.size())
            RangeError();
        WriteElement(image, pos, TagType, v);
        SwapElement(image, pos, B, *this);
        pos += B;
    }
    return UnpackWords(image, static_cast<size_t>(N), ProtocolTagType);
}

uint64_t TTagConversion::ElementBits(const TArrayOfDouble& Values) const {
    const size_t B = static_cast<size_t>(TagTypeWordSize(TagType, ProtocolWordSize) / 8);
    TImage image = PackWords(Values, 0, Values.size(), ProtocolTagType);
    // Element 0 is taken from the start of Values. The result is 0 when the width is 0 or over 8
    // bytes, or when the words hold fewer than B bytes.
    if (B == 0 || B > sizeof(uint64_t) || image.size() < B)
        return 0;
    SwapElement(image, 0, B, *this);
    uint64_t bits = 0;
    // Only the low B bytes of the zeroed result are filled; for pttWord, the bytes 0x34 0x12 give
    // 0x1234.
    std::memcpy(&bits, image.data(), B); // little-endian image, as the host
    return bits;
}

TArrayOfDouble
TTagConversion::ElementBitsToPLCValues(uint64_t Bits,
                                       const TArrayOfDouble& RawProtocolValues) const {
    const int64_t CW = TagTypeWordSize(TagType, ProtocolWordSize);
    const int64_t PW = std::max<int64_t>(ProtocolWordSize, 1);
    const size_t B = static_cast<size_t>(CW / 8);
    // An element narrower than a word lies in the low bytes of a single word.
    const int64_t N = CW >= PW ? CW / PW : 1;
    if (B == 0 || B > sizeof(uint64_t) || ProtocolTagType == ptBit ||
        N > static_cast<int64_t>(RawProtocolValues.size()))
        RangeError();
    TImage image = PackWords(RawProtocolValues, 0, static_cast<size_t>(N), ProtocolTagType);
    if (image.size() < B)
        RangeError();
    // Only the first B bytes are replaced; for pttSmallInt in ptDWord words, the upper two bytes
    // of word 0 keep their raw contents.
    std::memcpy(image.data(), &Bits, B);
    SwapElement(image, 0, B, *this);
    return UnpackWords(image, static_cast<size_t>(N), ProtocolTagType);
}
