// The conversion between the words a protocol driver reads or writes and the
// elements of a tag (their type, width and byte order): a plain record of settings
// and pure functions on values. Any thread.
#pragma once

#include "protocoltypes.h"

#include <cstdint>

// The value type a tag presents; the element width in bits is the tag's word size.
enum TTagType : int32_t {
    pttDefault = 0, // the protocol's word size, no conversion
    pttShortInt = 1,
    pttByte = 2,
    pttSmallInt = 3,
    pttWord = 4,
    pttLongInt = 5,
    pttDWord = 6,
    pttFloat = 7,
    pttInt64 = 8,
    pttQWord = 9,
    pttDouble = 10
};

// Element width in bits of a tag type; pttDefault gives ProtocolWordSize.
uint8_t TagTypeWordSize(TTagType TagType, uint8_t ProtocolWordSize);

// The settings that decide how protocol words and tag elements convert into each
// other. Both directions go through a little-endian byte image: the protocol words
// are laid into it by their kind and the image is read back as elements (or the
// other way round); the swap flags rearrange the bytes of each element.
struct TTagConversion {
    TTagType TagType = pttDefault;
    TProtocolTagType ProtocolTagType = ptBit;
    uint8_t ProtocolWordSize = 1;
    bool SwapBytes = false;
    bool SwapWords = false;
    bool SwapDWords = false;

    // Protocol words beginning with the word that holds element Offset -> the tag
    // elements they hold from element Offset on. A trailing fragment of an element
    // is dropped.
    TArrayOfDouble PLCValuesToTagValues(const TArrayOfDouble& Values, uint32_t Offset) const;
    // Elements to write (the first being element Offset) -> the protocol words to send,
    // covering every word touched. Bytes of those words that the elements do not
    // cover keep their contents from RawProtocolValues (the words last held). Fails
    // with a range error when the words reach past RawProtocolValues or a pttLongInt
    // value does not fit 32 bits.
    TArrayOfDouble TagValuesToPLCValues(const TArrayOfDouble& Values, uint32_t Offset,
                                        const TArrayOfDouble& RawProtocolValues) const;

    // The bits of element 0 as the protocol words hold it, after the swaps, in the low
    // bits of the result: exact for every width (a 64-bit integer does not pass
    // through a double). Unlike the conversions above, the swaps apply also when the
    // element and the protocol word are of the same kind. 0 when the words hold no
    // whole element.
    uint64_t ElementBits(const TArrayOfDouble& Values) const;
    // The protocol words that hold element 0 with the bits Bits (the swaps applied),
    // covering every word the element touches; bytes the element does not cover keep
    // their contents from RawProtocolValues. Fails with a range error when the words
    // reach past RawProtocolValues.
    TArrayOfDouble ElementBitsToPLCValues(uint64_t Bits,
                                          const TArrayOfDouble& RawProtocolValues) const;
};

// Where element Offset starts, for elements of CW bits in protocol words of PW bits:
// its first protocol word and, inside that word, its index in elements.
struct TElementPosition {
    int64_t FirstWord;
    int64_t Skip;
};
TElementPosition ElementPosition(int64_t CW, int64_t PW, int64_t Offset);
