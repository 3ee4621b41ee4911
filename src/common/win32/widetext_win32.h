// Texts between the core's UTF-8 and the UTF-16 of the Windows "W" functions (file
// names, registry values, thread names). Windows only; any thread.
#pragma once

#include <string>

// Text as UTF-16 into Wide. Returns 0, or the system's error code for a text that is
// not well-formed UTF-8 (Wide is then empty).
int Utf8ToWide(const std::string& Text, std::wstring& Wide);
// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(const std::wstring& Wide);
