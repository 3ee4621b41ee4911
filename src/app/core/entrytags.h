// The device tags of the page's register entries: a numeric tag for a plain number,
// a register of any numeric type and order, a bit of a register, a coil or a discrete
// input, and a string tag for a string entry. Each carries its entry, so the page's
// name for it, the text of its value and what a write to it may carry follow from the
// tag alone. The conversions are the tag layer's: the element type and swap flags of
// TPLCTag, the string tag's code pages.
//
// Threads: the main thread, as every tag operation. The driver's threads reach the
// tags only through the tag layer's interfaces; the entry is fixed at construction.
#pragma once

#include "plcstring.h"
#include "plctagnumber.h"
#include "registerentry.h"

#include <cstdint>
#include <string>

// A numeric tag made for an entry.
class TEntryNumberTag : public TPLCTagNumber {
public:
    TEntryNumberTag(TComponent* AOwner, TRegisterEntry Entry);
    ~TEntryNumberTag() override;
    const TRegisterEntry& Entry() const { return FEntry; }

private:
    TRegisterEntry FEntry;
};

// A string tag made for an entry: the device's registers hold the characters in the
// entry's order; the string tag's own layout (the earlier character of a pair in a
// register's low byte) is that order's "badc". Bytes past the entry's N (the second
// half of the last register of an odd N) are not part of the text.
class TEntryStringTag : public TPLCString {
public:
    TEntryStringTag(TComponent* AOwner, TRegisterEntry Entry);
    ~TEntryStringTag() override;
    const TRegisterEntry& Entry() const { return FEntry; }

    // Bytes Text takes on the device in the entry's code page.
    size_t DeviceBytes(const std::string& Text);
    // Starts a queued write of Text (at most the entry's N bytes on the device).
    void WriteText(const std::string& Text);

    void TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                            TTagCommand TagCommand, TProtocolIOResult LastResult,
                            int32_t Offset) override;

private:
    // Device words <-> the string tag's layout (the same rearrangement both ways).
    TArrayOfDouble Rearranged(const TArrayOfDouble& Words) const;

    TRegisterEntry FEntry;
};

// A new tag for Entry owned by AOwner, with the entry's read and write functions,
// element type, swaps (or string settings) and station (the current station's is set
// by the list). SingleWriteFunction writes a value of one 16-bit register (16 or 6).
TPLCTag* MakeEntryTag(TRegisterEntry Entry, TComponent* AOwner, uint32_t SingleWriteFunction);

// The entry of a tag made by MakeEntryTag, or null.
const TRegisterEntry* EntryOf(const TObject* Tag);
// The name the page knows the tag by: its entry's, else its decimal address.
std::string PageNameOf(const TPLCTag* Tag);

// The text of the tag's value for the page: integers exactly in decimal, floats in the
// shortest text that reads back to the same number of their width ("NaN", "Infinity",
// "-Infinity"), bits and coils "0"/"1", strings as decoded.
std::string EntryValueText(TPLCTag* Tag);
// The same from a numeric value of an entry's tag (the bits of its element).
std::string NumberText(const TRegisterEntry& Entry, uint64_t Bits);

// The bits of the element a write of Text to a numeric register entry carries; false
// for a text that is no number of the entry's type (out of its range, a fraction for
// an integer type, no number at all).
bool ParseEntryValue(const TRegisterEntry& Entry, const std::string& Text, uint64_t& Bits);
