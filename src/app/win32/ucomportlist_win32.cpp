#include "ucomportlist_win32.h"

#include "hsstrings.h"
#include "win32/widetext_win32.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// An open registry key, closed when it goes.
class TRegKey {
public:
    TRegKey() = default;
    ~TRegKey() {
        if (FKey)
            RegCloseKey(FKey);
    }
    TRegKey(const TRegKey&) = delete;
    TRegKey& operator=(const TRegKey&) = delete;

    // Opens the sub-key Name of Parent for reading, in place of the key held.
    bool Open(HKEY Parent, const char* Name) {
        std::wstring name;
        HKEY key = nullptr;
        if (Utf8ToWide(Name, name) != 0 ||
            RegOpenKeyExW(Parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        if (FKey)
            RegCloseKey(FKey);
        FKey = key;
        return true;
    }
    HKEY Get() const { return FKey; }

private:
    HKEY FKey = nullptr;
};

// The text values of Key, in the registry's order.
std::vector<std::string> TextValues(HKEY Key) {
    std::vector<std::string> values;
    DWORD count = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyW(Key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &longestName, &longestData, nullptr, nullptr) != ERROR_SUCCESS)
        return values;
    std::wstring name(longestName + 1, L'\0');
    std::wstring data(longestData / sizeof(wchar_t) + 1, L'\0');
    for (DWORD i = 0; i < count; ++i) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        if (RegEnumValueW(Key, i, name.data(), &nameSize, nullptr, &type,
                          reinterpret_cast<BYTE*>(data.data()), &dataSize) != ERROR_SUCCESS ||
            type != REG_SZ)
            continue;
        // The stored text may or may not end with its terminator.
        std::wstring text(data.data(), dataSize / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        if (!text.empty())
            values.push_back(WideToUtf8(text));
    }
    return values;
}

// The number of a COM port name ("COM12" gives 12, also as \\.\COM12), or -1.
long ComNumber(const std::string& Name) {
    std::string name = Name;
    if (name.rfind("\\\\.\\", 0) == 0)
        name.erase(0, 4);
    if (name.size() < 4 || name.size() > 12 || _strnicmp(name.c_str(), "COM", 3) != 0)
        return -1;
    long number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

} // namespace

bool SerialDeviceNameLess(const std::string& A, const std::string& B) {
    const long a = ComNumber(A), b = ComNumber(B);
    if ((a < 0) != (b < 0))
        return a >= 0; // COM ports first
    if (a != b)
        return a < b;
    return A < B;
}

std::vector<TSerialDevice> RegistrySerialDevices(HKEY Root) {
    std::vector<TSerialDevice> devices;
    // Each level is opened in turn, so a missing one ends the search quietly.
    TRegKey key;
    HKEY parent = Root;
    for (const char* level : {SRegKeyHardware, SRegKeyDeviceMap, SRegKeySerialComm}) {
        if (!key.Open(parent, level))
            return devices;
        parent = key.Get();
    }
    std::vector<std::string> names = TextValues(key.Get());
    std::stable_sort(names.begin(), names.end(), SerialDeviceNameLess);
    for (const std::string& name : names)
        devices.push_back(OfferedSerialDevice(name, name, std::string(), std::string()));
    return devices;
}

std::vector<TSerialDevice> SystemSerialDevices() {
    return RegistrySerialDevices(HKEY_LOCAL_MACHINE);
}
