// Text helpers: splitting, quoting for scripts, printf-style formatting and the
// system's error texts. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Parts of a split text; each part is a short string (at most 255 characters).
using TStringArray = std::vector<std::string>;

// Splits Str at Delimiter into at most Limit parts; the last part holds the rest of
// the text, delimiters included. Both texts are cut to 255 characters first. An empty
// delimiter gives one part, the whole text; two delimiters in a row give an empty
// part; a text without the delimiter gives one part.
TStringArray SplitByDelimiter(const std::string& Delimiter, const std::string& Str,
                              int32_t Limit = INT32_MAX);

// The system's message text for an operating-system error code (the codes the
// platform's functions give: errno values on POSIX, last-error codes on Windows); safe
// to call from any thread. Provided by the platform folder (posix/error_posix.cpp).
std::string SysErrorMessage(int32_t Code);

// Makes Text safe inside a double-quoted script string: backslashes, double quotes,
// line breaks and other control characters are written as escapes, so the text can
// never end the string or change what the script does. The result is also a valid
// JSON string body.
std::string EscapeScriptString(const std::string& Text);
// EscapeScriptString's text in double quotes: a script or JSON string.
std::string QuoteScriptString(const std::string& Text);

// The text of the printf-style format Fmt (a module's fixed Fmt text) with Args.
template <class... T> std::string FormatText(const char* Fmt, T... Args) {
    const int size = std::snprintf(nullptr, 0, Fmt, Args...);
    if (size <= 0)
        return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, Fmt, Args...);
    return text;
}
