/*
 * Builds the Modbus tags for register entries and turns their values into text and back.
 * MakeEntryTag makes a string tag or a number tag from the entry's type and moves the entry into
 * it. It then sets the tag's layout (element type, byte swap, register reversal), its read and
 * write functions and its station from that entry. The string tag puts registers in order on every
 * read and write. NumberText and EntryValueText show a tag's element bits in the entry's type, and
 * ParseEntryValue turns a page's text into bits of that type, refusing values out of range.
 */
#include "entrytags.h"

#include "modbuscodes.h"
#include "pagebridge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// Plain and bit-table entries keep the tag's default element type; any type not listed here,
// including U16, is read as a word.
TTagType ElementType(const TRegisterEntry& Entry) {
    if (Entry.Plain() || Entry.BitTable())
        return pttDefault;
    switch (Entry.Type) {
    case TEntryType::I16:
        return pttSmallInt;
    case TEntryType::U32:
        return pttDWord;
    case TEntryType::I32:
        return pttLongInt;
    case TEntryType::U64:
        return pttQWord;
    case TEntryType::I64:
        return pttInt64;
    case TEntryType::F32:
        return pttFloat;
    case TEntryType::F64:
        return pttDouble;
    default:
        return pttWord;
    }
}

// The order's two steps from the little-endian image the tag layer reads registers
// into (the lower register first): the registers reversed (abcd, badc: the most
// significant register first) and the bytes of each register swapped (badc, dcba).
bool ReversesRegisters(TEntryOrder Order) {
    return Order == TEntryOrder::Abcd || Order == TEntryOrder::Badc;
}
bool SwapsBytes(TEntryOrder Order) {
    return Order == TEntryOrder::Badc || Order == TEntryOrder::Dcba;
}

// Any table not listed here, including holding, reads holding registers.
uint32_t ReadFunction(TEntryTable Table) {
    switch (Table) {
    case TEntryTable::Input:
        return mfReadInputRegisters;
    case TEntryTable::Coil:
        return mfReadCoils;
    case TEntryTable::Discrete:
        return mfReadDiscreteInputs;
    default:
        return mfReadHoldingRegisters;
    }
}

// A one-register entry writes with the function the caller passes, and any wider entry writes
// multiple registers.
uint32_t WriteFunction(const TRegisterEntry& Entry, uint32_t SingleWriteFunction) {
    if (Entry.BitTable())
        return mfWriteSingleCoil;
    return Entry.Width() == 1 ? SingleWriteFunction : uint32_t(mfWriteMultipleRegisters);
}

// The settings every entry tag takes; the station only when the entry names one.
void Configure(TPLCTag& Tag, const TRegisterEntry& Entry, uint32_t SingleWriteFunction) {
    Tag.SetMemAddress(Entry.Address);
    Tag.SetMemReadFunction(ReadFunction(Entry.Table));
    Tag.SetMemWriteFunction(WriteFunction(Entry, SingleWriteFunction));
    // kCurrentStation leaves the tag's station as it is.
    if (Entry.Station != kCurrentStation)
        Tag.SetPLCStation(static_cast<uint32_t>(Entry.Station));
}

std::string FloatText(double Value, bool Single) {
    if (std::isnan(Value))
        return "NaN";
    if (std::isinf(Value))
        return Value > 0 ? "Infinity" : "-Infinity";
    if (Value == 0)
        return "0"; // as JavaScript writes -0 too
    // With no format given, to_chars writes the shortest text that reads back to the same value;
    // the float cast makes 0.1f print "0.1" instead of the digits of its double.
    char text[64];
    const auto end = Single ? std::to_chars(text, text + sizeof text, static_cast<float>(Value))
                            : std::to_chars(text, text + sizeof text, Value);
    return std::string(text, end.ptr);
}

// Reads the first sizeof(T) bytes of Bits' storage, which are its low bytes on a little-endian
// host.
template <class T> T FromBits(uint64_t Bits) {
    T value;
    std::memcpy(&value, &Bits, sizeof(T));
    return value;
}

template <class T> uint64_t ToBits(T Value) {
    // Starts at zero, so the bytes past sizeof(T) stay zero.
    uint64_t bits = 0;
    std::memcpy(&bits, &Value, sizeof(T));
    return bits;
}

// An integer text: an optional sign, then decimal digits or "0x" and hexadecimal ones.
bool ParseInteger(std::string_view Text, bool& Negative, uint64_t& Magnitude) {
    // Only one sign is taken off; the check below refuses a second one ("+-5") and a sign after
    // "0x". "-0x1F" gives Negative true and Magnitude 31. Trailing characters and magnitudes above
    // the uint64_t range fail in from_chars.
    Negative = false;
    if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) {
        Negative = Text.front() == '-';
        Text.remove_prefix(1);
    }
    int base = 10;
    // The size test keeps "0x" alone in base 10, where it fails at the 'x'.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        base = 16;
        Text.remove_prefix(2);
    }
    if (Text.empty() || Text.front() == '-' || Text.front() == '+')
        return false;
    const auto [end, error] =
        std::from_chars(Text.data(), Text.data() + Text.size(), Magnitude, base);
    return error == std::errc() && end == Text.data() + Text.size();
}

// An integer of the range Min ... Max, as the bits of its two's complement.
bool RangedInteger(const std::string& Text, int64_t Min, uint64_t Max, uint64_t& Bits) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ParseInteger(Text, negative, magnitude))
        return false;
    if (!negative) {
        Bits = magnitude;
        return magnitude <= Max;
    }
    if (magnitude == 0) { // "-0"
        Bits = 0;
        return true;
    }
    // This is Min's magnitude, written as -(Min + 1) + 1 so that INT64_MIN does not overflow. For
    // an unsigned type Min is 0, so every nonzero negative is refused. For int16_t the limit is
    // 32768, and "-32768" passes.
    const uint64_t limit = Min < 0 ? uint64_t(-(Min + 1)) + 1 : 0;
    if (magnitude > limit)
        return false;
    // Unsigned wrap-around gives the two's complement; "-1" becomes all ones.
    Bits = 0 - magnitude;
    return true;
}

// A number of the float type T: decimal or exponent form, or "NaN", "Infinity" and
// "-Infinity" as JavaScript writes them (the C spellings too); a finite text beyond
// T's range is refused.
template <class T> bool ParseFloat(std::string_view Text, T& Value) {
    // from_chars takes no leading '+', so one is removed here. It reads "inf", "infinity" and
    // "nan" in any case, which lets "Infinity" and "NaN" through. An out-of-range text gives
    // result_out_of_range and is refused.
    if (!Text.empty() && Text.front() == '+')
        Text.remove_prefix(1);
    if (Text.empty() || Text.front() == '+')
        return false;
    const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return error == std::errc() && end == Text.data() + Text.size();
}

template <class T> bool IntegerBits(const std::string& Text, uint64_t& Bits) {
    const bool ok = RangedInteger(Text, int64_t(std::numeric_limits<T>::min()),
                                  uint64_t(std::numeric_limits<T>::max()), Bits);
    // Keeps only T's width, so "-1" as int16_t gives 0xFFFF. Eight-byte types take the full mask
    // because a shift by 64 is undefined.
    Bits &= sizeof(T) == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * sizeof(T))) - 1;
    return ok;
}

} // namespace

TEntryNumberTag::TEntryNumberTag(TComponent* AOwner, TRegisterEntry Entry)
    : TPLCTagNumber(AOwner), FEntry(std::move(Entry)) {}

TEntryNumberTag::~TEntryNumberTag() {
    // Unregistered before the entry goes, as every most derived tag must.
    Destroying();
    RemoveDriver();
}

TEntryStringTag::TEntryStringTag(TComponent* AOwner, TRegisterEntry Entry)
    : TPLCString(AOwner), FEntry(std::move(Entry)) {}

TEntryStringTag::~TEntryStringTag() {
    Destroying();
    RemoveDriver();
}

// Register order is reversed for cdab and dcba, and the bytes of each register are swapped for
// abcd and cdab; 0x4142 under abcd becomes 0x4241. Each step undoes itself, so the same function
// serves reads and writes. These are not the steps the number tags use.
TArrayOfDouble TEntryStringTag::Rearranged(const TArrayOfDouble& Words) const {
    TArrayOfDouble words = Words;
    const TEntryOrder order = FEntry.Order;
    if (order == TEntryOrder::Cdab || order == TEntryOrder::Dcba)
        std::reverse(words.begin(), words.end());
    if (order == TEntryOrder::Abcd || order == TEntryOrder::Cdab)
        for (double& w : words) {
            // Masks to 16 bits before the swap.
            const auto v = static_cast<uint32_t>(w) & 0xFFFFu;
            w = static_cast<double>(((v & 0xFFu) << 8) | (v >> 8));
        }
    return words;
}

size_t TEntryStringTag::DeviceBytes(const std::string& Text) {
    // Counts the bytes after ConvertUTF8ToRawByteString, not Text.size(), which is the UTF-8
    // length.
    return ConvertUTF8ToRawByteString(Text).size();
}

void TEntryStringTag::WriteText(const std::string& Text) {
    const TArrayOfDouble words = Rearranged(StringToArrayOfValues(Text));
    // Writes every rearranged register, starting at the entry's first one (offset 0).
    TTagBlock::ScanWrite(words, static_cast<uint32_t>(words.size()), 0);
}

void TEntryStringTag::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                         TTagCommand TagCommand, TProtocolIOResult LastResult,
                                         int32_t Offset) {
    TArrayOfDouble words = Rearranged(Values);
    // The second half of the last register of an odd N is no character of the text.
    if (FEntry.StringBytes % 2 == 1 && words.size() == FEntry.Width())
        words.back() = static_cast<double>(static_cast<uint32_t>(words.back()) & 0xFFu);
    TPLCString::TagCommandCallback(words, ValuesTimeStamp, TagCommand, LastResult, Offset);
}

TPLCTag* MakeEntryTag(TRegisterEntry Entry, TComponent* AOwner, uint32_t SingleWriteFunction) {
    // The entry moves into its tag (no copy of its text); the settings read it there.
    if (Entry.Type == TEntryType::Str) {
        auto* tag = new TEntryStringTag(AOwner, std::move(Entry));
        const TRegisterEntry& entry = tag->Entry();
        // If a setter throws, the tag is deleted and the exception rethrown, so the caller gets
        // either a fully set tag or the exception.
        try {
            tag->SetStringType(stC);
            tag->SetStringEncoding(entry.Encoding);
            // N bytes and no room for an ending zero: the registers of N bytes.
            tag->SetStringSize(entry.StringBytes - 1);
            Configure(*tag, entry, SingleWriteFunction);
        } catch (...) {
            delete tag;
            throw;
        }
        return tag;
    }
    auto* tag = new TEntryNumberTag(AOwner, std::move(Entry));
    const TRegisterEntry& entry = tag->Entry();
    try {
        const uint32_t width = entry.Width();
        const bool reverses = ReversesRegisters(entry.Order);
        // The arguments are the element type, a byte swap (never for bit tables), register
        // reversal (only for widths above one), and a flag for four-register widths. A
        // two-register entry under Abcd gets no swap, reversal on and the four-register flag off.
        tag->SetLayout(ElementType(entry), !entry.BitTable() && SwapsBytes(entry.Order),
                       width > 1 && reverses, width == 4 && reverses);
        Configure(*tag, entry, SingleWriteFunction);
    } catch (...) {
        delete tag;
        throw;
    }
    return tag;
}

// Null for any tag that MakeEntryTag did not make; the pointer is valid for as long as the tag
// lives.
const TRegisterEntry* EntryOf(const TObject* Tag) {
    if (const auto* number = dynamic_cast<const TEntryNumberTag*>(Tag))
        return &number->Entry();
    if (const auto* text = dynamic_cast<const TEntryStringTag*>(Tag))
        return &text->Entry();
    return nullptr;
}

std::string PageNameOf(const TPLCTag* Tag) {
    if (const TRegisterEntry* entry = EntryOf(Tag))
        return entry->PageName();
    // A tag with no entry is named by its address.
    return std::to_string(Tag->GetMemAddress());
}

std::string NumberText(const TRegisterEntry& Entry, uint64_t Bits) {
    // A bit entry shows one bit whatever its type; Bit 3 of 0x0008 gives "1".
    if (Entry.Bit >= 0)
        return (Bits >> Entry.Bit) & 1u ? "1" : "0";
    switch (Entry.Type) {
    case TEntryType::I16:
        return std::to_string(FromBits<int16_t>(Bits));
    case TEntryType::U32:
        return std::to_string(FromBits<uint32_t>(Bits));
    case TEntryType::I32:
        return std::to_string(FromBits<int32_t>(Bits));
    case TEntryType::U64:
        return std::to_string(Bits);
    case TEntryType::I64:
        return std::to_string(FromBits<int64_t>(Bits));
    case TEntryType::F32:
        return FloatText(FromBits<float>(Bits), true);
    case TEntryType::F64:
        return FloatText(FromBits<double>(Bits), false);
    // Every type not listed, U16 among them, shows the low 16 bits unsigned.
    default:
        return std::to_string(FromBits<uint16_t>(Bits));
    }
}

std::string EntryValueText(TPLCTag* Tag) {
    if (auto* text = dynamic_cast<TEntryStringTag*>(Tag))
        return text->GetValue();
    // Tags that are neither string nor number tags give an empty text. Plain entries and tags with
    // no entry show the rounded tag value, bit tables show 0 or 1, and all others are decoded from
    // the element bits.
    auto* number = dynamic_cast<TPLCTagNumber*>(Tag);
    const TRegisterEntry* entry = EntryOf(Tag);
    if (!number)
        return std::string();
    if (!entry || entry->Plain())
        return std::to_string(RoundTagValue(number->GetValue()));
    if (entry->BitTable())
        return number->GetValue() != 0 ? "1" : "0";
    return NumberText(*entry, Tag->GetElementBits());
}

bool ParseEntryValue(const TRegisterEntry& Entry, const std::string& Text, uint64_t& Bits) {
    switch (Entry.Type) {
    case TEntryType::I16:
        return IntegerBits<int16_t>(Text, Bits);
    case TEntryType::U32:
        return IntegerBits<uint32_t>(Text, Bits);
    case TEntryType::I32:
        return IntegerBits<int32_t>(Text, Bits);
    case TEntryType::U64:
        return IntegerBits<uint64_t>(Text, Bits);
    case TEntryType::I64:
        return IntegerBits<int64_t>(Text, Bits);
    case TEntryType::F32: {
        float value = 0;
        if (!ParseFloat(Text, value))
            return false;
        Bits = ToBits(value);
        return true;
    }
    case TEntryType::F64: {
        double value = 0;
        if (!ParseFloat(Text, value))
            return false;
        Bits = ToBits(value);
        return true;
    }
    // String entries are never parsed into bits.
    case TEntryType::Str:
        return false;
    default:
        // Any type not listed reads as a 16-bit unsigned value: "70000" is refused, and so is
        // "-1", while "-0" passes.
        return IntegerBits<uint16_t>(Text, Bits);
    }
}
