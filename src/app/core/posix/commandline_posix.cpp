// main's arguments on POSIX: bytes as the caller gave them, which desktops and shells
// pass as UTF-8.
#include "commandline.h"

std::vector<std::string> ProgramArguments(int Argc, const char* const* Argv) {
    std::vector<std::string> args;
    for (int i = 1; i < Argc; ++i)
        args.emplace_back(Argv[i]);
    return args;
}
