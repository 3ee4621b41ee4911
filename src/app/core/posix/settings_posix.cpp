// The user's settings file on POSIX: the XDG base directory rules, from the
// environment and the account database.
#include "settings.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {

const char* AccountHome() {
    const passwd* account = ::getpwuid(::getuid());
    return account ? account->pw_dir : nullptr;
}

// HOME, or the account's home folder when it is unset or relative.
const char* UserHome() {
    const char* home = std::getenv("HOME");
    return home && home[0] == '/' ? home : AccountHome();
}

} // namespace

std::string UserSettingsFileName() {
    return UserSettingsFileName(std::getenv("XDG_CONFIG_HOME"), UserHome());
}

std::string UserDataFolder() {
    return UserDataFolder(std::getenv("XDG_DATA_HOME"), UserHome());
}
