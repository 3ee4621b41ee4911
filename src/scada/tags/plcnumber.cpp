/*
 * Covers number text and the numeric tag layer. The text helpers print a double in its shortest
 * form, parse a trimmed decimal text strictly, and format a value by a number format that is split
 * into up to three sections, each parsed into placeholder counts and literals. The numeric tag
 * reads its value through the optional scale processor and checks limits before scaling a write
 * down to the raw value. It shows its value as a date-time, a formatted number or the shortest
 * text, and hands a heap-allocated snapshot of the scaled value to the deferred change event.
 */
#include "plcnumber.h"

#include "crossdatetime.h"
#include "exception.h"
#include "protocoldriver.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

// ---- Number texts --------------------------------------------------------------------

std::string FloatToText(double Value) {
    char buf[64];
    // The shortest round-trip text of any double fits in 64 chars, so the result's error code is
    // not checked.
    const auto res = std::to_chars(buf, buf + sizeof(buf), Value);
    return std::string(buf, res.ptr);
}

bool TryTextToFloat(const std::string& Text, double& Value) {
    // Blanks at either end are trimmed first; an all-blank text leaves begin == end and is
    // rejected.
    size_t first = 0, last = Text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(Text[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(Text[last - 1])))
        --last;
    const char* begin = Text.data() + first;
    const char* end = Text.data() + last;
    bool negative = false;
    // from_chars accepts no leading '+', so the sign is taken off here and applied after parsing.
    if (begin < end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    // Digits or a decimal point must follow: "inf", "nan" and a second sign are not numbers.
    if (begin == end || !(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '.'))
        return false;
    double parsed = 0.0;
    // The parse must consume the whole trimmed text: "1.5x" fails, and so does a value out of
    // double range. Example: " -1.5e3 " gives -1500.
    const auto res = std::from_chars(begin, end, parsed, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != end)
        return false;
    Value = negative ? -parsed : parsed;
    return true;
}

namespace {

// One section of a number format, split into its parts.
struct TNumberFormat {
    std::string Prefix;     // literals before the first placeholder
    std::string Suffix;     // every later literal, in order
    int IntZeros = 0;       // "0" placeholders before the decimal point
    int FracZeros = 0;      // "0" placeholders after the decimal point
    int FracHashes = 0;     // "#" placeholders after the decimal point
    bool Thousands = false; // "," among the integer placeholders
    bool Exponent = false;
    bool ExponentAlwaysSigned = false; // "E+" rather than "E-"
    char ExponentChar = 'E';
    int ExponentDigits = 0;
    bool Digits = false; // any placeholder at all (a section of literals only shows them)
};

std::vector<std::string> SplitSections(const std::string& Format) {
    // Starts with one empty section, so a format without ';' yields one section. A ';' inside
    // quotes does not split, and the quote characters stay in the text for ParseSection. Example:
    // "0.0;(0.0);'zero'" gives three sections.
    std::vector<std::string> sections(1);
    char quote = 0;
    for (char c : Format) {
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';') {
            sections.emplace_back();
            continue;
        }
        sections.back() += c;
    }
    return sections;
}

TNumberFormat ParseSection(const std::string& Section) {
    TNumberFormat f;
    bool seenPlaceholder = false, afterPoint = false;
    auto literal = [&](const std::string& text) {
        (seenPlaceholder ? f.Suffix : f.Prefix) += text;
    };
    for (size_t i = 0; i < Section.size(); ++i) {
        const char c = Section[i];
        if (c == '"' || c == '\'') {
            // A quote without its closing mate makes the rest of the section literal.
            const size_t close = Section.find(c, i + 1);
            const size_t stop = close == std::string::npos ? Section.size() : close;
            literal(Section.substr(i + 1, stop - i - 1));
            i = stop;
        } else if ((c == '0' || c == '#') && !f.Exponent) {
            seenPlaceholder = true;
            // Before the point only '0' counts, so '#' there just marks that digits are shown;
            // after the exponent, both '0' and '#' fall through to literals.
            if (!afterPoint)
                f.IntZeros += c == '0';
            else
                (c == '0' ? f.FracZeros : f.FracHashes) += 1;
        } else if (c == '.' && !afterPoint && !f.Exponent) {
            // The point alone counts as a placeholder, so ".##" still formats digits.
            seenPlaceholder = true;
            afterPoint = true;
        } else if (c == ',' && !afterPoint && !f.Exponent) {
            f.Thousands = true;
        } else if ((c == 'E' || c == 'e') && i + 1 < Section.size() &&
                   (Section[i + 1] == '+' || Section[i + 1] == '-') && seenPlaceholder &&
                   !f.Exponent) {
            f.Exponent = true;
            f.ExponentChar = c;
            f.ExponentAlwaysSigned = Section[i + 1] == '+';
            ++i;
            while (i + 1 < Section.size() && Section[i + 1] == '0') {
                ++f.ExponentDigits;
                ++i;
            }
        } else {
            literal(std::string(1, c));
        }
    }
    f.Digits = seenPlaceholder;
    return f;
}

std::string GroupThousands(const std::string& Digits) {
    std::string out;
    const size_t n = Digits.size();
    for (size_t i = 0; i < n; ++i) {
        // A comma goes before each digit whose count of remaining digits is a multiple of three:
        // "1234567" gives "1,234,567".
        if (i > 0 && (n - i) % 3 == 0)
            out += ',';
        out += Digits[i];
    }
    return out;
}

// Formats a non-negative finite value by one parsed section (without a sign).
std::string FormatMagnitude(const TNumberFormat& f, double v) {
    // snprintf rounds to all fraction places, zeros and hashes alike; trailing optional zeros are
    // trimmed afterwards.
    const int decimals = f.FracZeros + f.FracHashes;
    char buf[512];
    std::string mantissa, exponent;
    if (f.Exponent) {
        // "%e" gives one digit before the point. Example: v=12345 with "0.00E+000" prints
        // "1.23e+04", so the mantissa is "1.23" and the exponent 4 becomes "E+004".
        std::snprintf(buf, sizeof(buf), "%.*e", decimals, v);
        const std::string text = buf;
        const size_t e = text.find('e');
        mantissa = text.substr(0, e);
        const int exp = std::atoi(text.c_str() + e + 1);
        std::string digits = std::to_string(std::abs(exp));
        while (static_cast<int>(digits.size()) < f.ExponentDigits)
            digits.insert(digits.begin(), '0');
        // A negative exponent always shows '-'; '+' is shown only for an "E+" format.
        exponent = std::string(1, f.ExponentChar) +
                   (exp < 0 ? "-" : (f.ExponentAlwaysSigned ? "+" : "")) + digits;
    } else {
        std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
        mantissa = buf;
    }
    const size_t point = mantissa.find('.');
    std::string integer = mantissa.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : mantissa.substr(point + 1);
    // Optional fraction digits are dropped when they are trailing zeros.
    while (static_cast<int>(fraction.size()) > f.FracZeros && fraction.back() == '0')
        fraction.pop_back();
    // Integer digits: at least IntZeros of them; none when the integer part is 0 and
    // the format asks for no zero before the point.
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
    // Example: "#,##0.0#" with 1234.5 prints "1234.50"; the fraction trims to "5" because
    // FracZeros is 1, the integer is grouped to "1,234", and the result is "1,234.5". With "#.##"
    // and 0.25 the integer "0" is erased, giving ".25".
    while (static_cast<int>(integer.size()) < f.IntZeros)
        integer.insert(integer.begin(), '0');
    if (f.Thousands)
        integer = GroupThousands(integer);
    std::string out = integer;
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    // Nothing printed at all, e.g. "#" with 0, still shows "0".
    if (out.empty())
        out.push_back('0');
    out += exponent;
    return out;
}

} // namespace

std::string FormatFloatText(const std::string& Format, double Value) {
    // NaN and infinities ignore the format.
    if (std::isnan(Value))
        return "NAN";
    if (std::isinf(Value))
        return Value > 0 ? "INF" : "-INF";
    const std::vector<std::string> sections = SplitSections(Format);
    size_t index = 0;
    // The negative or zero section applies only when it is present and non-empty; -0.0 is not
    // below 0, so it takes the zero section.
    if (Value < 0 && sections.size() >= 2 && !sections[1].empty())
        index = 1;
    else if (Value == 0 && sections.size() >= 3 && !sections[2].empty())
        index = 2;
    const TNumberFormat f = ParseSection(sections[index]);
    // A section without placeholders shows only its literals.
    if (!f.Digits)
        return f.Prefix + f.Suffix;
    const std::string magnitude = FormatMagnitude(f, std::fabs(Value));
    // A negative value gets a sign unless its own section formats it, or it rounds to zero.
    const bool rounded0 = magnitude.find_first_not_of("0.,") == std::string::npos;
    // Example: -0.004 with "0.00" gives "0.00" with no minus sign.
    const bool sign = Value < 0 && index == 0 && !rounded0;
    return (sign ? "-" : "") + f.Prefix + magnitude + f.Suffix;
}

namespace {

// Value-as-text: a format holding any of these characters, "am/pm", "a/p" or a quoted
// "xx" is a date-time format.
constexpr const char* SDateTimeFormatChars = "cfdmyhnst/:z";
constexpr const char* SDateTimeAmPm = "am/pm";
constexpr const char* SDateTimeAP = "a/p";
constexpr const char* SDateTimeXXDoubleQuoted = "\"xx\"";
constexpr const char* SDateTimeXXSingleQuoted = "'xx'";

bool IsDateTimeFormat(const std::string& Format) {
    // The whole text is searched, quoted literals included, so a literal such as 'mm' also makes
    // the format a date-time format.
    std::string lower = Format;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find_first_of(SDateTimeFormatChars) != std::string::npos ||
           lower.find(SDateTimeAmPm) != std::string::npos ||
           lower.find(SDateTimeAP) != std::string::npos ||
           lower.find(SDateTimeXXDoubleQuoted) != std::string::npos ||
           lower.find(SDateTimeXXSingleQuoted) != std::string::npos;
}

// Milliseconds since the start of 1 January of year 1, as a time stamp.
TDateTime MilliSecondsToDateTime(int64_t ms) {
    constexpr int64_t MSecsPerDay = 86400000;
    static const TDateTime dayOne = EncodeDateTime({1, 1, 1, 0, 0, 0, 0});
    // The division truncates toward zero, so a negative remainder moves back one day: ms = -1
    // gives days = -1 and rest 86399999.
    int64_t days = ms / MSecsPerDay;
    int64_t rest = ms % MSecsPerDay;
    if (rest < 0) {
        rest += MSecsPerDay;
        days -= 1;
    }
    const double day = dayOne + static_cast<double>(days);
    const double time = static_cast<double>(rest) / static_cast<double>(MSecsPerDay);
    // Before the epoch the time of day still counts forward from the day's start.
    return day >= 0 ? day + time : day - time;
}

} // namespace

// ---- Numeric tag -----------------------------------------------------------------------

TPLCNumber::TPLCNumber(TComponent* AOwner) : TPLCTag(AOwner) {}

TPLCNumber::~TPLCNumber() {
    Destroying();
    CancelPendingNotifications();
}

std::string TPLCNumber::GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string& Format, TFormatDateTimeOptions) {
    // This is the scaled value. For a date-time, fractional milliseconds are dropped by the int64
    // cast; a non-finite or too large value is formatted as a number even with a date-time format.
    const double value = GetValue();
    std::string text;
    // Beyond 2^53 ms (about 285 000 years) no calendar date applies.
    if (IsDateTimeFormat(Format) && std::isfinite(value) && std::fabs(value) < 0x1p53)
        text = FormatDateTime(Format, MilliSecondsToDateTime(static_cast<int64_t>(value)));
    else if (Format.find_first_not_of(" \t\r\n") != std::string::npos)
        text = FormatFloatText(Format, value);
    else
        text = FloatToText(value);
    // Prefix and Sufix are added in every case, including NAN and INF.
    return Prefix + text + Sufix;
}

double TPLCNumber::GetValue() {
    if (FScaleProcessor)
        return FScaleProcessor->SetInGetOut(this, GetValueRaw());
    return GetValueRaw();
}

void TPLCNumber::SetValue(double Value) {
    // A NaN passes both tests.
    if ((FEnableMin && Value < FMinLimit) || (FEnableMax && Value > FMaxLimit)) {
        // The fault is reported first; the exception then stops the call before anything is scaled
        // or written.
        NotifyWriteFault();
        throw Exception(SOutOfBounds);
    }
    // Limits apply to the scaled value; only the raw value that SetOutGetIn returns is written.
    SetValueRaw(FScaleProcessor ? FScaleProcessor->SetOutGetIn(this, Value) : Value);
}

void TPLCNumber::Write() {
    // Sends FValueRaw as one element at offset 0, without calling GetValueRaw.
    Write(TArrayOfDouble{FValueRaw}, 1, 0);
}

void TPLCNumber::ScanWrite() {
    ScanWrite(TArrayOfDouble{FValueRaw}, 1, 0);
}

void TPLCNumber::SetMinLimit(double Value) {
    // Outside restoring, the minimum must stay strictly below the current maximum; the negated
    // test also rejects a NaN. Example: with a maximum of 100, SetMinLimit(100) throws.
    if (!IsRestoring() && !(FMaxLimit > Value))
        throw Exception(SMinLessThanMax);
    FMinLimit = Value;
}

void TPLCNumber::SetMaxLimit(double Value) {
    if (!IsRestoring() && !(FMinLimit < Value))
        throw Exception(SMaxGreaterThanMin);
    FMaxLimit = Value;
}

void TPLCNumber::SetScaleProcessor(TScaleProcessor* Value) {
    // The free notification moves from the old processor to the new one, so that Notification can
    // clear the pointer when the processor is removed.
    if (FScaleProcessor)
        RemoveFreeNotification(FScaleProcessor);
    if (Value)
        FreeNotification(Value);
    FScaleProcessor = Value;
}

void TPLCNumber::Notification(TComponent* AComponent, TOperation Operation) {
    TPLCTag::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == FScaleProcessor)
        FScaleProcessor = nullptr;
}

void* TPLCNumber::GetValueChangeData() {
    // A snapshot of the scaled value at the change, owned by the caller until ReleaseChangeData
    // deletes it.
    return new TArrayOfDouble{GetValue()};
}

void TPLCNumber::AsyncNotifyChange(void* Data) {
    if (FOnAsyncValueChange && Data)
        FOnAsyncValueChange(this, *static_cast<TArrayOfDouble*>(Data));
}

void TPLCNumber::ReleaseChangeData(void* Data) {
    delete static_cast<TArrayOfDouble*>(Data);
}

void TPLCNumberMappable::OpenBitMapper(void*, void*) {
    // Always throws SNoBitMapperTool.
    throw Exception(SNoBitMapperTool);
}
