/*
 * Parses the integers that page messages carry and builds the JavaScript calls sent to the page.
 * PageCallScript escapes and quotes each argument. The optional variant wraps the call in a typeof
 * check, and the named helpers build on one or the other. TPageScripts collects calls into
 * size-bounded scripts, which are handed out together by Take. RoundTagValue turns a tag value
 * into the 32-bit integer the page shows.
 */
#include "pagebridge.h"

#include "pageprotocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Number prefixes in page messages: hexadecimal, octal, binary.
constexpr const char* SNumPrefixHexDollar = "$";
constexpr const char* SNumPrefixHex0x = "0x";
constexpr const char* SNumPrefixOctal = "&";
constexpr const char* SNumPrefixBinary = "%";
// A page call: the function's name, SJSCallOpen, the arguments separated by SJSArgSep,
// SJSCallClose.
constexpr const char* SJSCallOpen = "(\"";
constexpr const char* SJSArgSep = "\",\"";
constexpr const char* SJSCallClose = "\");";

// Any character that is not a digit gives 99, so the d >= base test rejects it in every base.
int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

bool StartsWith(const std::string& s, size_t at, const char* prefix) {
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

} // namespace

bool TryStrToInt32(const std::string& S, int32_t& Value) {
    size_t i = 0;
    while (i < S.size() && (S[i] == ' ' || S[i] == '\t'))
        ++i;
    bool negative = false;
    // A sign may only come before the prefix, so "-$1F" is read but "$-1F" is not.
    if (i < S.size() && (S[i] == '+' || S[i] == '-'))
        negative = S[i++] == '-';
    int base = 10;
    if (StartsWith(S, i, SNumPrefixHexDollar)) {
        base = 16;
        i += std::strlen(SNumPrefixHexDollar);
    } else if (StartsWith(S, i, SNumPrefixHex0x) || StartsWith(S, i, "0X")) {
        base = 16;
        i += std::strlen(SNumPrefixHex0x);
    } else if (StartsWith(S, i, SNumPrefixOctal)) {
        base = 8;
        i += std::strlen(SNumPrefixOctal);
    } else if (StartsWith(S, i, SNumPrefixBinary)) {
        base = 2;
        i += std::strlen(SNumPrefixBinary);
    }
    // A sign or prefix with no digits after it, such as "-" or "0x", is rejected, as is an empty
    // or blank text.
    if (i >= S.size())
        return false;
    int64_t magnitude = 0;
    for (; i < S.size(); ++i) {
        const int d = DigitValue(S[i]);
        if (d >= base)
            return false;
        magnitude = magnitude * base + d;
        // Allowing one more than INT32_MAX lets "-2147483648" through. The magnitude is bounded
        // before it can overflow int64_t. "2147483648" passes here and is then rejected as
        // positive.
        if (magnitude > int64_t(INT32_MAX) + 1)
            return false;
    }
    const int64_t v = negative ? -magnitude : magnitude;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    Value = int32_t(v);
    return true;
}

std::string PageCallScript(const std::string& Name, const std::vector<std::string>& Args) {
    std::string script = Name + SJSCallOpen;
    for (size_t i = 0; i < Args.size(); ++i) {
        if (i > 0)
            script += SJSArgSep;
        script += EscapeScriptString(Args[i]);
    }
    return script + SJSCallClose;
}

std::string OptionalPageCallScript(const std::string& Name, const std::vector<std::string>& Args) {
    return SJSIfDefined + Name + SJSIsFunction + PageCallScript(Name, Args);
}

TPageScripts::TPageScripts(size_t ScriptBytes) : FScriptBytes(ScriptBytes) {}

bool TPageScripts::Add(const std::string& Call) {
    // Each call adds its try and catch wrapping, so the bytes it takes are its length plus this
    // fixed overhead.
    static const size_t Wrapping = std::strlen(SJSBatchTry) + std::strlen(SJSBatchCatch);
    const bool first = FScripts.empty();
    const size_t bytes = Call.size() + Wrapping;
    // A new script starts for the first call, or when this call would push the last script past
    // FScriptBytes. For example, with 64 KiB, a script at 60 000 bytes and a 5 000-byte call, the
    // call starts a new script. An oversized call sits alone, because the next call finds its
    // script already full.
    if (first || FScripts.back().size() + bytes > FScriptBytes) {
        std::string& script = FScripts.emplace_back();
        // A script after a full one is most likely filled as well: room for it at once.
        if (!first)
            script.reserve(std::max(FScriptBytes, bytes));
    }
    std::string& script = FScripts.back();
    script += SJSBatchTry;
    script += Call;
    script += SJSBatchCatch;
    // True only for the first call since Take, so the caller schedules a single Take per burst.
    return first;
}

std::vector<std::string> TPageScripts::Take() {
    std::vector<std::string> scripts;
    // Swapping leaves FScripts empty, so the next Add reports true again.
    scripts.swap(FScripts);
    return scripts;
}

std::string UpdateMBRegStateScript(int32_t Addr, const std::string& State) {
    return UpdateMBRegStateScript(std::to_string(Addr), State);
}

std::string UpdateMBRegStateScript(const std::string& Name, const std::string& State) {
    return OptionalPageCallScript(SPageFnUpdateMBRegState, {Name, State});
}

std::string UpdateMBRegWriteScript(const std::string& Addr, const std::string& Value,
                                   const std::string& State) {
    return OptionalPageCallScript(SPageFnUpdateMBRegWrite, {Addr, Value, State});
}

std::string UpdateLinkStateScript(const std::string& State) {
    return OptionalPageCallScript(SPageFnUpdateLinkState, {State});
}

std::string UpdateMBRegScript(int32_t Addr, int32_t Value) {
    return UpdateMBRegScript(std::to_string(Addr), std::to_string(Value));
}

std::string UpdateMBRegScript(const std::string& Name, const std::string& Value) {
    return PageCallScript(SPageFnUpdateMBReg, {Name, Value});
}

std::string UpdateVarScript(const std::string& Name, const std::string& Value) {
    return PageCallScript(SPageFnUpdateVar, {Name, Value});
}

std::string UpdateTxtScript(const std::string& Text) {
    return PageCallScript(SPageFnUpdateTxt, {Text});
}

std::string ComDevListText(const std::vector<std::string>& SerialDevices) {
    std::string text = SComDevTCP;
    for (const std::string& name : SerialDevices)
        text += SComDevListDelimiter + name;
    return text;
}

// NaN gives 0. nearbyint rounds in the current mode, so 2.5 gives 2 and 3.5 gives 4. Values at or
// beyond the range, infinities included, are clamped to INT32_MAX or INT32_MIN before the cast.
int32_t RoundTagValue(double Value) {
    if (std::isnan(Value))
        return 0;
    const double r = std::nearbyint(Value); // default rounding mode: halves to even
    if (r >= double(INT32_MAX))
        return INT32_MAX;
    if (r <= double(INT32_MIN))
        return INT32_MIN;
    return int32_t(r);
}
