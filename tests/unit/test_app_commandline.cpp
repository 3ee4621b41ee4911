#include "commandline.h"
#include "scopedenv.h"
#include "tempdir.h"

#ifdef _WIN32
#include "settings.h"
#include "win32/commandline_win32.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace {

// The current folder of the command lines below, and a file name written as on Linux
// as the program gives it back: on Windows with the system's separator and, when it
// starts at the root, on the current folder's drive.
#ifdef _WIN32
const std::string Here = "C:/work";
#else
const std::string Here = "/work";
#endif
std::string Native(std::string Name) {
#ifdef _WIN32
    std::replace(Name.begin(), Name.end(), '/', '\\');
    if (!Name.empty() && Name[0] == '\\')
        Name = "C:" + Name;
#endif
    return Name;
}

std::string Joined(const std::vector<std::string>& Args) {
    std::string text;
    for (const std::string& a : Args)
        text += "[" + a + "]";
    return text;
}

} // namespace

TEST(CommandLine, OptionsFilesAndErrors) {
    const struct {
        std::vector<std::string> Args;
        TCommandLineAction Action;
        const char* Settings;
        const char* Page;
        const char* Error;
    } cases[] = {
        {{}, claRun, "", "", ""},
        {{"--settings", "/etc/plant.ini"}, claRun, "/etc/plant.ini", "", ""},
        {{"--settings=/etc/plant.ini"}, claRun, "/etc/plant.ini", "", ""},
        // Relative names are the shell's: taken from the current folder.
        {{"--page", "page.html"}, claRun, "", "/work/page.html", ""},
        {{"--page=../p/page.html", "--settings", "s.ini"},
         claRun,
         "/work/s.ini",
         "/p/page.html",
         ""},
        {{"--page", "a.html", "--page", "b.html"}, claRun, "", "/work/b.html", ""},
        {{"--help"}, claHelp, "", "", ""},
        {{"-h"}, claHelp, "", "", ""},
        {{"--version"}, claVersion, "", "", ""},
        // The first that decides wins.
        {{"--help", "--bogus"}, claHelp, "", "", ""},
        {{"--bogus", "--help"}, claUsageError, "", "", "unknown option '--bogus'"},
        {{"--pages", "x"}, claUsageError, "", "", "unknown option '--pages'"},
        {{"-settings", "x"}, claUsageError, "", "", "unknown option '-settings'"},
        {{"--page"}, claUsageError, "", "", "a file name must follow '--page'"},
        {{"--settings="}, claUsageError, "", "", "a file name must follow '--settings'"},
        {{"--page", ""}, claUsageError, "", "", "a file name must follow '--page'"},
        {{"page.html"}, claUsageError, "", "", "unexpected argument 'page.html'"},
        {{"--"}, claRun, "", "", ""},
        {{"--", "page.html"}, claUsageError, "", "", "unexpected argument 'page.html'"},
        {{"--settings", "s.ini", "-"}, claUsageError, "", "", "unknown option '-'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.Args));
        const TCommandLine cl = ParseCommandLine(c.Args, Here);
        EXPECT_EQ(cl.Action, c.Action);
        if (c.Action == claRun) {
            EXPECT_EQ(cl.SettingsFile, Native(c.Settings));
            EXPECT_EQ(cl.PageFile, Native(c.Page));
        }
        EXPECT_EQ(cl.Error, c.Error);
    }
}

TEST(CommandLine, ReportsGoToTheirStreamWithTheirStatus) {
    const std::string usage = UsageText("webhmi-test");
    EXPECT_EQ(usage.rfind("Usage: webhmi-test [--settings FILE] [--page FILE]\n", 0), 0u) << usage;
    for (const char* option : {"--settings FILE", "--page FILE", "--help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;

    const struct {
        std::vector<std::string> Args;
        int Status;
        std::string Out;
        std::string Err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"--version"}, 0, VersionText(), ""},
        {{"--nope"}, 2, "", "webhmi-test: unknown option '--nope'\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.Args));
        TCommandLine cl = ParseCommandLine(c.Args, "/");
        cl.ProgramName = "webhmi-test";
        std::ostringstream out, err;
        EXPECT_EQ(ReportCommandLine(cl, out, err), c.Status);
        EXPECT_EQ(out.str(), c.Out);
        EXPECT_EQ(err.str(), c.Err);
    }
    int major = -1, minor = -1, patch = -1;
    char end = 0;
    EXPECT_EQ(std::sscanf(VersionText().c_str(), "webhmi %d.%d.%d%c", &major, &minor, &patch, &end),
              4)
        << VersionText();
    EXPECT_EQ(end, '\n');
}

TEST(CommandLine, MainsArgumentsNameTheProgramAndTakeTheCurrentFolder) {
    const char* argv[] = {"/usr/bin/webhmi", "--page", "here.html", nullptr};
    const TCommandLine cl = ParseCommandLine(3, argv);
    EXPECT_EQ(cl.ProgramName, "webhmi");
    EXPECT_EQ(cl.PageFile, (std::filesystem::current_path() / "here.html").string());
    const char* bare[] = {nullptr};
    EXPECT_EQ(ParseCommandLine(0, bare).Action, claRun);
}

TEST(CommandLine, SettingsNamedOnTheCommandLineWinOverTheUsualPlaces) {
    TTempDir dir;
    TScopedEnv config("XDG_CONFIG_HOME", dir.File("config"));
    const std::string exe = Native(dir.File("webhmi"));
    const TCommandLine none = ParseCommandLine({}, dir.Path());
    const TCommandLine named = ParseCommandLine({"--settings", "mine.ini"}, dir.Path());
#ifdef _WIN32
    // The user's place on Windows is the running program's folder or the application
    // data (the settings' tests); XDG_CONFIG_HOME means nothing there.
    const std::string users = UserSettingsFileName();
#else
    const std::string users = dir.File("config/webhmi/webhmi.ini");
#endif

    EXPECT_EQ(SettingsFileFor(none, exe), users);
    EXPECT_EQ(SettingsFileFor(named, exe), Native(dir.File("mine.ini")));
    dir.Write("webhmi.ini", "[SETUP]\n"); // a portable install
    EXPECT_EQ(SettingsFileFor(none, exe), Native(dir.File("webhmi.ini")));
    EXPECT_EQ(SettingsFileFor(named, exe), Native(dir.File("mine.ini")));
}

#ifdef _WIN32
// Windows hands main its arguments in the system's code page; the program reads them
// from the wide command line, split by the system's rules, so a page or settings file
// in a folder named beyond that code page arrives whole.
TEST(CommandLine, WindowsArgumentsComeFromTheWideCommandLine) {
    const struct {
        const wchar_t* Line;
        std::vector<std::string> Args;
    } cases[] = {
        {L"webhmi.exe", {}},
        {L"webhmi.exe --page C:\\J\u00fcrgen\\p.html", {"--page", "C:\\J\xC3\xBCrgen\\p.html"}},
        {L"\"C:\\Program Files\\webhmi.exe\" --settings \"D:\\\u03a9 hmi\\a.ini\"",
         {"--settings", "D:\\\xCE\xA9 hmi\\a.ini"}},
        {L"webhmi.exe --page=\"a b.html\" x\\\"y", {"--page=a b.html", "x\"y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.Args));
        EXPECT_EQ(ArgumentsOfCommandLine(c.Line), c.Args);
    }
}
#endif
