// The settings file on Windows: beside the program while its folder can be written (a
// copy unpacked anywhere keeps its settings with it, as the program always did), else
// the user's roaming application data, %APPDATA%\webhmi\webhmi.ini. Recordings go to
// the local application data, %LOCALAPPDATA%\webhmi.
#include "settings.h"

#include "crossfile.h"
#include "pathtext.h"
#include "win32/widetext_win32.h"

#include <windows.h>

#include <shlobj.h>

#include <filesystem>

namespace {

std::string ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return std::string();
        if (n < path.size()) {
            path.resize(n);
            return WideToUtf8(path);
        }
        path.resize(path.size() * 2); // cut short: a longer path
    }
}

std::string KnownFolder(REFKNOWNFOLDERID Id) {
    PWSTR folder = nullptr;
    std::string path;
    if (SHGetKnownFolderPath(Id, 0, nullptr, &folder) == S_OK)
        path = WideToUtf8(folder);
    CoTaskMemFree(folder);
    return path;
}

} // namespace

std::string UserSettingsFileName() {
    const std::string program = ProgramPath();
    const std::string programFolder = TextOfPath(PathOfText(program).parent_path());
    if (!programFolder.empty() && IsWritable(programFolder))
        return IniFileNameFor(program);
    const std::string appData = KnownFolder(FOLDERID_RoamingAppData);
    if (appData.empty())
        return std::string();
    return TextOfPath(PathOfText(appData) / SUserConfigFolder / SUserIniFileName);
}

std::string UserDataFolder() {
    // Recordings stay on this machine: the local application data.
    const std::string localData = KnownFolder(FOLDERID_LocalAppData);
    if (localData.empty())
        return std::string();
    return TextOfPath(PathOfText(localData) / SUserConfigFolder);
}
