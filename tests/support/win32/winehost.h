// Helpers for tests of the Windows build that run under Wine on a Linux host: whether
// the test runs under Wine, and the translation between Windows paths and the host's
// paths (Wine's own kernel32 exports). Windows text is UTF-16, the tests' text UTF-8.
// Plain functions without state; safe from any thread.
#pragma once

#include <windows.h>

#include <string>

// True when the program runs under Wine (ntdll exports wine_get_version).
bool RunsUnderWine();

// The host's path of a Windows path ("C:\users" -> "/.../drive_c/users"); "" when it
// has none or the program does not run under Wine.
std::string HostPath(const std::string& WindowsPath);
// The Windows path of a host path ("/tmp/x" -> "Z:\tmp\x"); "" as above.
std::string WindowsPath(const std::string& HostPath);

// The host folder of the Wine prefix (WINEPREFIX, else Wine's default ~/.wine).
std::string WinePrefix();

std::wstring Widen(const std::string& Utf8);
std::string Narrow(const std::wstring& Utf16);

// "text (code N)" for a Windows error code.
std::string ErrorText(DWORD Code);
