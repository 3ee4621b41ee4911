// UTF-8 and UTF-16 through the system's code page functions.
#include "win32/widetext_win32.h"

#include "win32/error_win32.h"

#include <windows.h>

int Utf8ToWide(const std::string& Text, std::wstring& Wide) {
    Wide.clear();
    if (Text.empty())
        return 0;
    const int size = static_cast<int>(Text.size());
    // A first call with no buffer only counts the UTF-16 units needed; MB_ERR_INVALID_CHARS makes
    // ill-formed UTF-8 fail with 0 instead of becoming U+FFFD.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), size, nullptr, 0);
    if (n <= 0)
        return ErrnoFromLastError();
    Wide.resize(static_cast<size_t>(n));
    // Same text and flags as the counting call, so it fills exactly n units.
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), size, Wide.data(), n);
    return 0;
}

std::string WideToUtf8(const std::wstring& Wide) {
    if (Wide.empty())
        return std::string();
    const int size = static_cast<int>(Wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, Wide.data(), size, nullptr, 0, nullptr, nullptr);
    // A failed count gives an empty result, the same as an empty input.
    if (n <= 0)
        return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Wide.data(), size, text.data(), n, nullptr, nullptr);
    return text;
}
