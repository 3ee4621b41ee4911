// The system's message texts for Windows error codes (GetLastError, WSAGetLastError).
#include "hsutils.h"

#include <windows.h>

std::string SysErrorMessage(int32_t Code) {
    char* text = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const DWORD n = FormatMessageA(flags, nullptr, static_cast<DWORD>(Code), 0,
                                   reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message(text ? text : "", n);
    LocalFree(text);
    // The system's texts end with a line break and often a full stop.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "Unknown error " + std::to_string(Code) : message;
}
