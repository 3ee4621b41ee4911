#include "commandline_win32.h"

#include "commandline.h"
#include "win32/widetext_win32.h"

#include <windows.h>

#include <shellapi.h>
#include <stdlib.h>

std::vector<std::string> ArgumentsOfCommandLine(const std::wstring& CommandLine) {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(CommandLine.c_str(), &count);
    if (!wide)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(WideToUtf8(wide[i]));
    LocalFree(wide);
    return args;
}

std::vector<std::string> ProgramArguments(int Argc, const char* const* Argv) {
    // Only main's own arguments are read again from the process's command line; a
    // caller that built its arguments itself gets them as they are.
    if (Argv == __argv)
        return ArgumentsOfCommandLine(GetCommandLineW());
    std::vector<std::string> args;
    for (int i = 1; i < Argc; ++i)
        args.emplace_back(Argv[i]);
    return args;
}
