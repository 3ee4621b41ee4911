#include "serialdevices_win32.h"

#include "win32/widetext_win32.h"

namespace {

// The levels of the key of the serial devices under HKEY_LOCAL_MACHINE.
constexpr const char* SRegKeyHardware = "HARDWARE";
constexpr const char* SRegKeyDeviceMap = "DEVICEMAP";
constexpr const char* SRegKeySerialComm = "SERIALCOMM";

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

} // namespace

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
    for (const std::string& name : TextValues(key.Get()))
        devices.push_back(OfferedSerialDevice(name, name, std::string(), std::string()));
    return devices;
}

std::vector<TSerialDevice> SystemSerialDevices() {
    return RegistrySerialDevices(HKEY_LOCAL_MACHINE);
}
