/*
 * Numbers for the numeric device tag. Variant values become a double and are written as raw device
 * units, queued or synchronous as SyncWrites picks. Driver results come back through
 * TagCommandCallback, which turns the protocol words into the first element and hands status,
 * counters and notifications to ApplyResult and CompleteResult. FValueRaw moves only inside that
 * callback. Also holds the shared variant helpers, which turn any variant kind into a number or a
 * text.
 */
#include "plctagnumber.h"

#include "exception.h"

#include <algorithm>
#include <type_traits>

// ---- Variants ----------------------------------------------------------------------------

bool VariantAsNumber(const TVariant& V, double& Number) {
    return std::visit(
        [&Number](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Currency is not an arithmetic type, so it needs its own branch: Scaled 12345 gives
            // 1.2345.
            if constexpr (std::is_same_v<T, TVarCurrency>) {
                Number = v.AsDouble();
                return true;
            } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
                Number = static_cast<double>(v);
                return true;
            } else {
                return false;
            }
        },
        V);
}

std::string VariantToText(const TVariant& V) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The last else covers the integer kinds; int8_t and uint8_t print as numbers, since
            // std::to_string takes them as int.
            if constexpr (std::is_same_v<T, std::monostate>)
                return "";
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, TVarDate>)
                return DateTimeToStr(v.Value);
            else if constexpr (std::is_same_v<T, TVarCurrency>)
                return FloatToText(v.AsDouble());
            else if constexpr (std::is_floating_point_v<T>)
                return FloatToText(static_cast<double>(v));
            else
                return std::to_string(v);
        },
        V);
}

namespace {
// The number a numeric tag takes from a variant; false when it takes none.
bool NumericVariantValue(const TVariant& V, double& Number) {
    // Booleans and texts are tried first because VariantAsNumber rejects both. A text that does
    // not parse makes the whole call false, and a TVarDate is never accepted.
    if (const bool* b = std::get_if<bool>(&V)) {
        Number = *b ? 1.0 : 0.0;
        return true;
    }
    if (const std::string* s = std::get_if<std::string>(&V))
        return TryTextToFloat(*s, Number);
    return VariantAsNumber(V, Number);
}
} // namespace

// ---- Numeric device tag --------------------------------------------------------------------

TPLCTagNumber::TPLCTagNumber(TComponent* AOwner) : TScanableTag<TPLCNumberMappable>(AOwner) {}

// Unregisters before TScanableTag's destructor runs, so the driver thread does not call this tag's
// operations while it is torn down. The base destructor calls RemoveDriver again.
TPLCTagNumber::~TPLCTagNumber() {
    Destroying();
    RemoveDriver();
}

// Bound to TPLCTagNumber's own callback, so driver results reach the numeric bookkeeping below.
TTagCommandCallBack TPLCTagNumber::MyTagCommandCallback() {
    return TTagCommandCallBack::Bind<&TPLCTagNumber::TagCommandCallback>(this);
}

// Compares against the same binding MyTagCommandCallback makes, so a callback built from another
// tag or another class never matches.
bool TPLCTagNumber::IsMyCallback(const TTagCommandCallBack& CBack) {
    return CBack == TTagCommandCallBack::Bind<&TPLCTagNumber::TagCommandCallback>(this);
}

std::string TPLCTagNumber::GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                          const std::string& Format,
                                          TFormatDateTimeOptions FormatDateTimeOptions) {
    return TPLCNumber::GetValueAsText(Prefix, Sufix, Format, FormatDateTimeOptions);
}

TVariant TPLCTagNumber::GetVariantValue() {
    return GetValue();
}

// A rejected variant throws before SetValue, leaving the value untouched: "12.5" gives 12.5, true
// gives 1.0, a TVarDate throws.
void TPLCTagNumber::SetVariantValue(const TVariant& V) {
    double number = 0.0;
    if (!NumericVariantValue(V, number))
        throw Exception(SInvalidValueError);
    SetValue(number);
}

bool TPLCTagNumber::IsValidValue(const TVariant& V) {
    double number = 0.0;
    return NumericVariantValue(V, number);
}

TDateTime TPLCTagNumber::GetValueTimestamp() {
    return FValueTimestamp;
}

double TPLCTagNumber::GetValue() {
    return TPLCNumber::GetValue();
}

void TPLCTagNumber::SetValue(double Value) {
    TPLCNumber::SetValue(Value);
}

double TPLCTagNumber::GetValueRaw() {
    return FValueRaw;
}

void TPLCTagNumber::SetValueRaw(double AValue) {
    // Modified is set before the request goes out and stays set until a confirmed result clears it
    // (TracksModified).
    FModified = true;
    if (FSyncWrites)
        Write(TArrayOfDouble{AValue}, 1, 0);
    else
        ScanWrite(TArrayOfDouble{AValue}, 1, 0);
}

void TPLCTagNumber::ScanRead() {
    ScanReadWholeTag();
}

void TPLCTagNumber::Read() {
    ReadWholeTag();
}

// The request always covers the whole tag, whatever Count and Offset were.
void TPLCTagNumber::ScanWrite(const TArrayOfDouble& Values, uint32_t, uint32_t Offset) {
    // Count is dropped: 0 with WholeTag set makes the converted words a request for the whole tag.
    QueueWrite(TagValuesToPLCValues(Values, Offset), 0, static_cast<int32_t>(Offset), true);
}

void TPLCTagNumber::Write(const TArrayOfDouble& Values, uint32_t, uint32_t Offset) {
    DirectWrite(TagValuesToPLCValues(Values, Offset), 0, static_cast<int32_t>(Offset), true);
}

void TPLCTagNumber::TagCommandCallback(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                       TTagCommand TagCommand, TProtocolIOResult LastResult,
                                       int32_t Offset) {
    // Taken before any other step, so CompleteResult can tell whether this result moved the time
    // stamp and fire OnUpdate.
    const TDateTime previousTimestamp = FValueTimestamp;
    if (IsDestroying())
        return;
    // A double holds 64-bit integers above 2^53 only roughly: two values may read as
    // one number, so these compare their exact bits.
    const bool exact = GetTagType() == pttQWord || GetTagType() == pttInt64;
    // Captured before the base callback runs, so Store can see whether this result changed the
    // element's exact bits.
    const uint64_t bitsBefore = exact ? GetElementBits() : 0;
    TPLCTag::TagCommandCallback(Values, ValuesTimeStamp, TagCommand, LastResult, Offset);
    const TArrayOfDouble tagValues =
        PLCValuesToTagValues(Values, static_cast<uint32_t>(std::max<int32_t>(Offset, 0)));
    // An empty conversion or a result without values (a fault, or ioNullDriver while a driver is
    // set) stores nothing and counts as not accepted.
    const bool accepted = !tagValues.empty() && ResultCarriesValues(LastResult);
    const bool notify = ApplyResult(
        TagCommand, LastResult, accepted, ValuesTimeStamp,
        [&] {
            const bool changed = TagValuesDiffer(FValueRaw, tagValues[0]) ||
                                 (exact && GetElementBits() != bitsBefore);
            FValueRaw = tagValues[0];
            return changed;
        },
        TResultRules{true, true, false});
    CompleteResult(TagCommand, LastResult, accepted, notify, true, previousTimestamp);
}
