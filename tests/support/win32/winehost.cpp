/*
 * Reaches Wine's own exports, looked up by name at run time, to tell whether the program runs
 * under Wine and to translate paths between Windows and the host. Strings in Wine-allocated memory
 * are copied and then released. Widen and Narrow convert between UTF-8 and UTF-16 by asking for
 * the size first and filling second. ErrorText formats a system message with its trailing line
 * breaks and full stops removed. On real Windows the lookups find nothing, so the path functions
 * return "".
 */
#include "winehost.h"

#include <cstdlib>

namespace {

// Wine's exports: the results are allocated on the process heap.
using TToHost = char*(CDECL*)(LPCWSTR);
using TToWindows = WCHAR*(CDECL*)(const char*);

// A function kernel32 exports, as type TFunction; null when there is none.
template <typename TFunction> TFunction Kernel32Export(const char* Name) {
    // kernel32 is always loaded, and GetModuleHandleW takes no reference, so nothing has to be
    // released.
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel32 ? GetProcAddress(kernel32, Name) : nullptr;
    // Through the generic function pointer type, which may be cast to any other.
    return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(found));
}

} // namespace

bool RunsUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Windows' own ntdll lacks this export, so the test is false there.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string HostPath(const std::string& WindowsPath) {
    const auto convert = Kernel32Export<TToHost>("wine_get_unix_file_name");
    if (!convert)
        return "";
    char* converted = convert(Widen(WindowsPath).c_str());
    if (!converted)
        return "";
    std::string result(converted);
    // Released on the process heap, where Wine's export allocated it.
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
}

std::string WindowsPath(const std::string& HostPath) {
    const auto convert = Kernel32Export<TToWindows>("wine_get_dos_file_name");
    if (!convert)
        return "";
    WCHAR* converted = convert(HostPath.c_str());
    if (!converted)
        return "";
    std::string result = Narrow(converted);
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
}

std::string WinePrefix() {
    // Wine hands the host's environment to Windows programs.
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix)
        return prefix;
    const char* home = std::getenv("HOME");
    return home ? std::string(home) + "/.wine" : "";
}

std::wstring Widen(const std::string& Utf8) {
    if (Utf8.empty())
        return {};
    // The first call only measures the result, and the second fills it. A size of 0 from a failed
    // conversion gives an empty result.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), result.data(),
                        size);
    return result;
}

std::string Narrow(const std::wstring& Utf16) {
    if (Utf16.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, Utf16.data(), static_cast<int>(Utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Utf16.data(), static_cast<int>(Utf16.size()), result.data(),
                        size, nullptr, nullptr);
    return result;
}

std::string ErrorText(DWORD Code) {
    WCHAR* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : L"unknown error";
    if (buffer)
        LocalFree(buffer);
    // "Access is denied.\r\n" for code 5 becomes "Access is denied (code 5)".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    return Narrow(text) + " (code " + std::to_string(Code) + ")";
}
