// The program's command line: --settings FILE, --page FILE, --help and --version.
// It is read before the toolkit starts, so that help, version and usage errors need
// no display. Plain functions of the main thread; they keep no state.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// What the command line asks for.
enum TCommandLineAction : int32_t { claRun, claHelp, claVersion, claUsageError };

struct TCommandLine {
    TCommandLineAction Action = claRun;
    // The name the program was started by, for the usage text.
    std::string ProgramName = "webhmi";
    // --settings: the settings file to use, absolute; empty for the usual place.
    std::string SettingsFile;
    // --page: the page for this run only, absolute; empty for the page of the settings.
    std::string PageFile;
    // What was wrong, for claUsageError.
    std::string Error;
};

// Reads the arguments after the program name, in order: the first of --help,
// --version or a usage error decides; a repeated option takes its last value. A file
// name may follow its option as the next argument or after "=". Relative file names
// are taken from CurrentFolder, like any file named on a command line.
TCommandLine ParseCommandLine(const std::vector<std::string>& Args,
                              const std::string& CurrentFolder);
// The same for main's arguments, from the current folder.
TCommandLine ParseCommandLine(int Argc, const char* const* Argv);

// main's arguments after the program name as UTF-8 texts. On POSIX they are taken as
// they are; on Windows main's are in the system's code page, which cannot hold every
// file name, so they are read again from the process's wide command line. Provided by
// the platform folder (posix/commandline_posix.cpp, win32/commandline_win32.cpp).
std::vector<std::string> ProgramArguments(int Argc, const char* const* Argv);

// The usage text for a program started as ProgramName.
std::string UsageText(const std::string& ProgramName);
// "webhmi " and the version.
std::string VersionText();

// Carries out help, version or a usage error: the text on Out (help, version) or
// Err (the error and the usage). Returns the exit status: 0, or 2 for a usage error.
int ReportCommandLine(const TCommandLine& CommandLine, std::ostream& Out, std::ostream& Err);

// The settings file for this run: the one named on the command line, else the one
// next to the executable when it exists and can be written, else the user's.
std::string SettingsFileFor(const TCommandLine& CommandLine, const std::string& ExecutablePath);
// The settings file read beneath it (ReadOnlySettingsFile): none when the command line
// names the file.
std::string ReadOnlySettingsFileFor(const TCommandLine& CommandLine,
                                    const std::string& ExecutablePath);
