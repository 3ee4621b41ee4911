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

} // namespace

std::string UserSettingsFileName() {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        home = AccountHome();
    return UserSettingsFileName(std::getenv("XDG_CONFIG_HOME"), home);
}
