/*
 * Reads the command line into a TCommandLine and turns the result into output and an exit status.
 * ParseCommandLine walks the arguments once, lets TakeFileOption take --settings and --page in
 * their separate or "=" forms, makes the file names absolute against the current folder, and stops
 * at the first help, version or usage error. ReportCommandLine prints for those actions, and
 * SettingsFileFor and ReadOnlySettingsFileFor pick the settings files from the parsed result and
 * the executable's path.
 */
#include "commandline.h"

#include "pathtext.h"
#include "settings.h"
#include "textutils.h"

#include <filesystem>
#include <ostream>

#ifndef WEBHMI_VERSION
// A build that defines no version shows "unknown" for --version.
#define WEBHMI_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;

// The options.
constexpr const char* SCmdHelp = "--help";
constexpr const char* SCmdHelpShort = "-h";
constexpr const char* SCmdVersion = "--version";
constexpr const char* SCmdSettings = "--settings";
constexpr const char* SCmdPage = "--page";
constexpr const char* SCmdEndOfOptions = "--";
// --version: the version.
constexpr const char* SCmdVersionFmt = "webhmi %s\n";
// --help and usage errors: the program's name.
constexpr const char* SCmdUsageFmt =
    "Usage: %s [--settings FILE] [--page FILE]\n"
    "Shows a field device's HTML page and connects it to the device over Modbus RTU\n"
    "or Modbus TCP.\n"
    "\n"
    "  --settings FILE  read the settings from FILE and save them there at close\n"
    "                   (default: webhmi.ini next to the program when it exists and\n"
    "                   can be written, else $XDG_CONFIG_HOME/webhmi/webhmi.ini)\n"
    "  --page FILE      show the page FILE for this run only (not saved)\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n";
// Usage errors, each naming the argument.
constexpr const char* SCmdUnknownOptionFmt = "unknown option '%s'";
constexpr const char* SCmdUnexpectedArgumentFmt = "unexpected argument '%s'";
constexpr const char* SCmdMissingFileFmt = "a file name must follow '%s'";
// A usage error's line: the program's name, then the error.
constexpr const char* SCmdErrorLineFmt = "%s: %s\n";

TCommandLine UsageError(const char* Fmt, const std::string& Argument) {
    TCommandLine result;
    result.Action = claUsageError;
    result.Error = FormatText(Fmt, Argument.c_str());
    return result;
}

std::string FromFolder(const std::string& File, const std::string& CurrentFolder) {
    // An absolute File replaces CurrentFolder under the path's operator/; lexically_normal folds
    // "." and ".." without touching the disk, e.g. folder "/home/u" with "../x.ini" gives
    // "/home/x.ini".
    return TextOfPath((PathOfText(CurrentFolder) / PathOfText(File)).lexically_normal());
}

// Takes "--page FILE" or "--page=FILE" (and the same for --settings) at Args[I] into
// Result, moving I past the file name. False when Args[I] is no such option, or when
// the file name is missing (Result is then the usage error).
bool TakeFileOption(const std::vector<std::string>& Args, size_t& I,
                    const std::string& CurrentFolder, TCommandLine& Result) {
    const struct {
        std::string Option;
        std::string* File;
    } options[] = {{SCmdSettings, &Result.SettingsFile}, {SCmdPage, &Result.PageFile}};
    const std::string& arg = Args[I];
    for (const auto& o : options) {
        std::string file;
        // The separate form needs a following argument: "--page" as the last argument passes the
        // next two tests and ends at the empty-name check as the missing-file error, as "--page="
        // does.
        if (arg == o.Option && I + 1 < Args.size())
            file = Args[++I];
        else if (arg.compare(0, o.Option.size() + 1, o.Option + "=") == 0)
            file = arg.substr(o.Option.size() + 1);
        else if (arg != o.Option)
            continue;
        if (file.empty()) {
            Result = UsageError(SCmdMissingFileFmt, o.Option);
            return false;
        }
        *o.File = FromFolder(file, CurrentFolder);
        return true;
    }
    return false;
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Args,
                              const std::string& CurrentFolder) {
    TCommandLine result;
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        if (arg == SCmdHelp || arg == SCmdHelpShort) {
            result.Action = claHelp;
            return result;
        }
        if (arg == SCmdVersion) {
            result.Action = claVersion;
            return result;
        }
        if (TakeFileOption(Args, i, CurrentFolder, result))
            continue;
        // TakeFileOption returns false both for an argument that is no file option and for a
        // missing file name; only the Action it set tells them apart.
        if (result.Action == claUsageError)
            return result;
        // A trailing "--" is accepted and ends the reading; any argument after "--" is refused, as
        // the program takes no plain arguments.
        if (arg == SCmdEndOfOptions && i + 1 == Args.size())
            break;
        if (arg == SCmdEndOfOptions)
            return UsageError(SCmdUnexpectedArgumentFmt, Args[i + 1]);
        if (!arg.empty() && arg[0] == '-')
            return UsageError(SCmdUnknownOptionFmt, arg);
        return UsageError(SCmdUnexpectedArgumentFmt, arg);
    }
    return result;
}

TCommandLine ParseCommandLine(int Argc, const char* const* Argv) {
    std::error_code noFolder; // a removed working folder leaves relative names as they are
    TCommandLine result =
        ParseCommandLine(ProgramArguments(Argc, Argv), TextOfPath(fs::current_path(noFolder)));
    // Argv[0] is used only when present and not empty, else the default name stays; only its last
    // path part is kept, e.g. "/opt/app/webhmi" gives "webhmi".
    if (Argc > 0 && Argv[0][0] != '\0')
        result.ProgramName = TextOfPath(PathOfText(Argv[0]).filename());
    return result;
}

std::string UsageText(const std::string& ProgramName) {
    return FormatText(SCmdUsageFmt, ProgramName.c_str());
}

std::string VersionText() {
    return FormatText(SCmdVersionFmt, WEBHMI_VERSION);
}

int ReportCommandLine(const TCommandLine& CommandLine, std::ostream& Out, std::ostream& Err) {
    switch (CommandLine.Action) {
    case claHelp:
        Out << UsageText(CommandLine.ProgramName);
        return 0;
    case claVersion:
        Out << VersionText();
        return 0;
    case claUsageError:
        Err << FormatText(SCmdErrorLineFmt, CommandLine.ProgramName.c_str(),
                          CommandLine.Error.c_str())
            << UsageText(CommandLine.ProgramName);
        return 2;
    // claRun prints nothing and returns 0 like help and version, so the caller goes on by Action,
    // not by the status.
    case claRun:
        break;
    }
    return 0;
}

std::string SettingsFileFor(const TCommandLine& CommandLine, const std::string& ExecutablePath) {
    // A file named by --settings is used without checks; otherwise ChooseSettingsFile picks
    // between the file beside the executable and the user's.
    if (!CommandLine.SettingsFile.empty())
        return CommandLine.SettingsFile;
    return ChooseSettingsFile(ExecutablePath, UserSettingsFileName());
}

std::string ReadOnlySettingsFileFor(const TCommandLine& CommandLine,
                                    const std::string& ExecutablePath) {
    // A file named by --settings is read alone, with no read-only file beneath it.
    if (!CommandLine.SettingsFile.empty())
        return std::string();
    // The read-only file is chosen against the settings file actually in use.
    return ReadOnlySettingsFile(ExecutablePath, SettingsFileFor(CommandLine, ExecutablePath));
}
