/*
 * Turns one piece of a page's register list into a TRegisterEntry, or into an error text that
 * quotes the piece and gives the reason. ParseRegisterEntry tries, in order: a plain number, then
 * a check for a piece that was only meant as a number, then the longer form. For the longer form,
 * TEntryParser runs Station, Location and TypeAndOrder one after another, each consuming a prefix
 * of one string_view over the piece. A refused piece leaves a default entry, and every error text
 * goes through PieceError so that long or NUL-holding pieces stay short.
 */
#include "registerentry.h"

#include "pagebridge.h"
#include "textutils.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {

// A piece of a register list that is not a number, or a number outside the Modbus
// addresses; the piece is in double quotes.
constexpr const char* SInvalidRegisterAddressFmt = "Invalid register address: \"%s\"";
constexpr const char* SRegisterAddressOutOfRangeFmt =
    "Register address outside the Modbus range 0 to 65535: \"%s\"";
// A piece of the longer form that is refused: the piece, then which part and why.
constexpr const char* SInvalidRegisterEntryFmt = "Invalid register entry: \"%s\": %s";
constexpr const char* SEntryStation = "station not a number from 0 to 247";
constexpr const char* SEntryTableFmt = "unknown table \"%s\" (hr, ir, co or di)";
constexpr const char* SEntryAddress = "address not a number from 0 to 65535";
constexpr const char* SEntryBit = "bit not a number from 0 to 15";
constexpr const char* SEntryBitOfBitTable = "a bit of a coil or discrete input";
constexpr const char* SEntryTypeFmt =
    "unknown type \"%s\" (u16, i16, u32, i32, u64, i64, f32, f64 or str<N>)";
constexpr const char* SEntryTypeOfBitTable = "a type on a coil or discrete input";
constexpr const char* SEntryTypeOfBit = "a type on a bit";
constexpr const char* SEntryStringSize = "string size not a number from 1 to 250";
constexpr const char* SEntryEncodingFmt = "unknown code page \"%s\"";
constexpr const char* SEntryOrderFmt = "unknown order \"%s\" (abcd, cdab, badc or dcba)";
constexpr const char* SEntryPastTable = "the value's registers pass address 65535";
constexpr const char* SEntryTrailingFmt = "unexpected \"%s\"";
// Ends a piece named in an error that was cut short.
constexpr const char* SEllipsis = "...";

constexpr uint32_t kLastAddress = 65535;
constexpr uint32_t kLastStation = 247;

// The error text of the format Fmt (its first %s the piece) for Piece, cut short when
// it is long (a page may send a megabyte without a single delimiter). A NUL character
// of the piece ends the text there, as the status bar and the debug output always had
// it.
template <class... TArgs>
std::string PieceError(const char* Fmt, const std::string& Piece, TArgs... Args) {
    // A 40-character piece shows as its first 32 characters followed by "...", so the message
    // stays bounded whatever the page sends.
    constexpr size_t Shown = 32;
    const std::string shown = Piece.size() > Shown ? Piece.substr(0, Shown) + SEllipsis : Piece;
    std::string text = FormatText(Fmt, shown.c_str(), Args...);
    // c_str() already stops the piece at its NUL, so for "ab\0c" in the address format the text is
    // cut at the offset of %s plus 2. That drops the closing quote and anything the format adds
    // after the piece, leaving the text ending in "ab".
    if (const size_t nul = shown.find('\0'); nul != std::string::npos)
        text.resize(static_cast<size_t>(std::strstr(Fmt, "%s") - Fmt) + nul);
    return text;
}

std::string Lower(std::string_view S) {
    std::string lower(S);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Nine digits at most keeps any accepted value far below overflow; it also means "0000000005" (ten
// characters) is refused although its value is 5. An empty view is refused, which is what reports
// a missing address or bit.
bool AllDigits(std::string_view S) {
    if (S.empty() || S.size() > 9)
        return false;
    for (char c : S)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A decimal number of digits only, at most Max.
bool Decimal(std::string_view S, uint32_t Max, uint32_t& Value) {
    if (!AllDigits(S))
        return false;
    uint64_t v = 0;
    for (char c : S)
        v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > Max)
        return false;
    Value = static_cast<uint32_t>(v);
    return true;
}

size_t LetterRun(std::string_view S) {
    size_t n = 0;
    while (n < S.size() && std::isalpha(static_cast<unsigned char>(S[n])))
        ++n;
    return n;
}

template <class T> struct TNamed {
    const char* Name;
    T Value;
};

// Name is lowered and the table names are all lowercase, so "HR" and "Hr" both match "hr". On a
// miss Value keeps what it held, which TypeAndOrder relies on when it tries an order first.
template <class T, size_t N>
bool Lookup(const TNamed<T> (&Table)[N], std::string_view Name, T& Value) {
    const std::string lower = Lower(Name);
    for (const auto& entry : Table)
        if (lower == entry.Name) {
            Value = entry.Value;
            return true;
        }
    return false;
}

constexpr TNamed<TEntryTable> kTables[] = {{"hr", TEntryTable::Holding},
                                           {"ir", TEntryTable::Input},
                                           {"co", TEntryTable::Coil},
                                           {"di", TEntryTable::Discrete}};
constexpr TNamed<TEntryType> kTypes[] = {{"u16", TEntryType::U16}, {"i16", TEntryType::I16},
                                         {"u32", TEntryType::U32}, {"i32", TEntryType::I32},
                                         {"u64", TEntryType::U64}, {"i64", TEntryType::I64},
                                         {"f32", TEntryType::F32}, {"f64", TEntryType::F64}};
constexpr TNamed<TEntryOrder> kOrders[] = {{"abcd", TEntryOrder::Abcd},
                                           {"cdab", TEntryOrder::Cdab},
                                           {"badc", TEntryOrder::Badc},
                                           {"dcba", TEntryOrder::Dcba}};
// The code pages a string entry may choose after "@", as the string tag knows them.
constexpr TNamed<TStringEncodings> kEncodings[] = {
    {"utf8", UTF_8},        {"cp437", CP437},     {"ascii", CP646},        {"cp850", CP850},
    {"cp852", CP852},       {"cp856", CP856},     {"cp866", CP866},        {"cp874", CP874},
    {"cp1250", CP1250},     {"cp1251", CP1251},   {"cp1252", CP1252},      {"cp1253", CP1253},
    {"cp1254", CP1254},     {"cp1255", CP1255},   {"cp1256", CP1256},      {"cp1257", CP1257},
    {"cp1258", CP1258},     {"latin1", CP8859_1}, {"iso8859-1", CP8859_1}, {"iso8859-2", CP8859_2},
    {"iso8859-5", CP8859_5}};

// Parses the longer form of Piece into Entry; the reason of a refusal, empty when
// none.
class TEntryParser {
public:
    TEntryParser(const std::string& Piece, TRegisterEntry& Entry) : FPiece(Piece), FEntry(Entry) {}

    // Each step runs only when the one before it found no error. The last check refuses a value
    // whose registers pass the table end: hr65534:u32 ends at 65535 and passes, while hr65535:u32
    // would end at 65536 and is refused.
    std::string Run() {
        std::string_view rest = FPiece;
        std::string error = Station(rest);
        if (error.empty())
            error = Location(rest);
        if (error.empty())
            error = TypeAndOrder(rest);
        if (error.empty() && FEntry.Address + FEntry.Width() - 1 > kLastAddress)
            error = SEntryPastTable;
        return error;
    }

private:
    // Without a "/", the entry keeps kCurrentStation. With one, "2/ir30" gives station 2 and
    // leaves "ir30" for Location.
    std::string Station(std::string_view& Rest) {
        const size_t slash = Rest.find('/');
        if (slash == std::string_view::npos)
            return std::string();
        uint32_t station = 0;
        if (!Decimal(Rest.substr(0, slash), kLastStation, station))
            return SEntryStation;
        FEntry.Station = static_cast<int32_t>(station);
        Rest.remove_prefix(slash + 1);
        return std::string();
    }

    // The table letters are optional and Holding is the default. "ir30:f32" sets Input, reads
    // address 30 and leaves ":f32". Because the address ends at the first "." or ":", what is left
    // is either empty or starts with one of them.
    std::string Location(std::string_view& Rest) {
        const size_t letters = LetterRun(Rest);
        if (letters > 0 && !Lookup(kTables, Rest.substr(0, letters), FEntry.Table))
            return FormatText(SEntryTableFmt, std::string(Rest.substr(0, letters)).c_str());
        Rest.remove_prefix(letters);
        const size_t end = Rest.find_first_of(".:");
        if (!Decimal(Rest.substr(0, end), kLastAddress, FEntry.Address))
            return SEntryAddress;
        Rest.remove_prefix(end == std::string_view::npos ? Rest.size() : end);
        if (Rest.empty() || Rest.front() != '.')
            return std::string();
        const size_t bitEnd = Rest.find(':');
        uint32_t bit = 0;
        // For ".3" the bit text is "3"; for ".3:u16" it is the 1 character before the colon, and
        // ":u16" is left for TypeAndOrder to refuse as a type on a bit. The bit range is checked
        // before the table, so "co5.20" reports the bit rather than the bit table.
        if (!Decimal(Rest.substr(1, bitEnd == std::string_view::npos ? bitEnd : bitEnd - 1), 15,
                     bit))
            return SEntryBit;
        if (FEntry.BitTable())
            return SEntryBitOfBitTable;
        FEntry.Bit = static_cast<int32_t>(bit);
        Rest.remove_prefix(bitEnd == std::string_view::npos ? Rest.size() : bitEnd);
        return std::string();
    }

    // Rest is empty or starts with ":" here, as Location leaves it. The accepted forms are
    // ":type", ":order" and ":type:order"; ":cdab:abcd" fails as an unknown type, and
    // ":f32:cdab:x" reports the unexpected ":x".
    std::string TypeAndOrder(std::string_view& Rest) {
        if (Rest.empty())
            return std::string();
        if (FEntry.BitTable())
            return SEntryTypeOfBitTable;
        if (FEntry.Bit >= 0)
            return SEntryTypeOfBit;
        Rest.remove_prefix(1); // ':'
        const size_t colon = Rest.find(':');
        const std::string_view first = Rest.substr(0, colon);
        // An order alone ("hr100:cdab") keeps the default type.
        if (colon == std::string_view::npos && Lookup(kOrders, first, FEntry.Order))
            return std::string();
        if (std::string error = Type(first); !error.empty())
            return error;
        if (colon == std::string_view::npos)
            return std::string();
        const std::string_view order = Rest.substr(colon + 1);
        if (order.find(':') != std::string_view::npos)
            return FormatText(SEntryTrailingFmt,
                              std::string(order.substr(order.find(':'))).c_str());
        if (!Lookup(kOrders, order, FEntry.Order))
            return FormatText(SEntryOrderFmt, std::string(order).c_str());
        return std::string();
    }

    // Fixed types are tried first; anything else must start with "str" in any case. In
    // "str16@utf8" the size is the text between "str" and "@", here 16, and "utf8" names the code
    // page. A size of 0 or more than 250 is refused.
    std::string Type(std::string_view Text) {
        if (Lookup(kTypes, Text, FEntry.Type))
            return std::string();
        if (Lower(Text.substr(0, 3)) != "str")
            return FormatText(SEntryTypeFmt, std::string(Text).c_str());
        FEntry.Type = TEntryType::Str;
        const size_t at = Text.find('@');
        if (!Decimal(Text.substr(3, at == std::string_view::npos ? at : at - 3),
                     kMaxEntryStringBytes, FEntry.StringBytes) ||
            FEntry.StringBytes == 0)
            return SEntryStringSize;
        if (at != std::string_view::npos &&
            !Lookup(kEncodings, Text.substr(at + 1), FEntry.Encoding))
            return FormatText(SEntryEncodingFmt, std::string(Text.substr(at + 1)).c_str());
        return std::string();
    }

    // Both members are references, so a parser must not outlive the piece or the entry it was
    // built with.
    const std::string& FPiece;
    TRegisterEntry& FEntry;
};

// The piece has none of the longer form's marks: it was meant as a plain number.
bool MeantAsNumber(const std::string& Piece) {
    if (Piece.find_first_of("/.:") != std::string::npos)
        return false;
    const size_t letters = LetterRun(Piece);
    return letters == 0 || !AllDigits(std::string_view(Piece).substr(letters));
}

} // namespace

// A string takes its byte count rounded up to whole registers: 15 or 16 bytes take 8. U16 and I16
// fall to the default of one register.
uint32_t TypeRegisters(TEntryType Type, uint32_t StringBytes) {
    switch (Type) {
    case TEntryType::U32:
    case TEntryType::I32:
    case TEntryType::F32:
        return 2;
    case TEntryType::U64:
    case TEntryType::I64:
    case TEntryType::F64:
        return 4;
    case TEntryType::Str:
        return (StringBytes + 1) / 2;
    default:
        return 1;
    }
}

uint32_t TRegisterEntry::Width() const {
    return TypeRegisters(Type, StringBytes);
}

// A plain entry is named by its decimal address, so a page that wrote "0x0A" gets "10" back.
std::string TRegisterEntry::PageName() const {
    return Plain() ? std::to_string(Address) : Text;
}

std::string QuotedPiece(const std::string& Piece) {
    return PieceError("\"%s\"", Piece);
}

// Only pieces without "/" and ":" are tried as numbers. A number outside 0 to 65535, such as "-1"
// or "70000", is refused as out of range. A plain entry keeps every default and an empty Text, so
// Plain() holds for it.
TEntryParse ParseRegisterEntry(const std::string& Piece) {
    TEntryParse result;
    int32_t address = 0;
    // A number never holds the longer form's "/" or ":"; such a piece is not tried as one.
    if (Piece.find_first_of("/:") == std::string::npos && TryStrToInt32(Piece, address)) {
        // Never truncated into another register (70000 is not 4464).
        if (address < 0 || address > int32_t(kLastAddress)) {
            result.Error = PieceError(SRegisterAddressOutOfRangeFmt, Piece);
            return result;
        }
        result.Entry.Address = static_cast<uint32_t>(address);
        result.Ok = true;
        return result;
    }
    if (MeantAsNumber(Piece)) {
        result.Error = PieceError(SInvalidRegisterAddressFmt, Piece);
        return result;
    }
    const std::string reason = TEntryParser(Piece, result.Entry).Run();
    if (!reason.empty()) {
        result.Error = PieceError(SInvalidRegisterEntryFmt, Piece, reason.c_str());
        // The parser may have filled some fields before it refused the piece, so the entry is
        // reset to its defaults.
        result.Entry = TRegisterEntry{};
        return result;
    }
    // Text is set only on success, and it is what makes the entry non-plain and gives PageName the
    // piece exactly as the page wrote it.
    result.Entry.Text = Piece;
    result.Ok = true;
    return result;
}
