// The Debian package as a user gets it: unpacked into a folder of the test's own
// (dpkg-deb -x), its program started from there under Xvfb with a program folder it
// cannot write, a configuration folder of the test's own and the packaged simulator,
// and closed the normal way. Skipped when the package has not been built, or is older
// than the program it should hold: cmake --build --preset release --target package
// (or scripts/package) makes it.
#include "childprocess.h"
#include "devtools.h"
#include "mbsim_process.h"
#include "tempdir.h"
#include "webhmisession.h"

#include <gtest/gtest.h>

#if defined(WEBHMI_DEB_PATH) && defined(WEBHMI_PATH)

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const char* const BuildHint =
    "build it with `cmake --build --preset release --target package` or scripts/package";

class PackageTest : public TXvfbTest {
protected:
    void SetUp() override {
        if (!fs::exists(WEBHMI_DEB_PATH))
            GTEST_SKIP() << "no package at " << WEBHMI_DEB_PATH << ": " << BuildHint;
        if (fs::last_write_time(WEBHMI_DEB_PATH) < fs::last_write_time(WEBHMI_PATH))
            GTEST_SKIP() << WEBHMI_DEB_PATH << " is older than the program: " << BuildHint;
        ASSERT_EQ(Run({"/usr/bin/dpkg-deb", "-x", WEBHMI_DEB_PATH, root}), 0) << Output();
        fs::create_directories(home);
    }

    void TearDown() override {
        // Give the tree its write bits back so that the folder can be removed.
        if (fs::exists(root))
            for (const auto& entry : fs::recursive_directory_iterator(root))
                fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }

    // Runs a program to its end (at most a minute); its exit code, or -1. Its output
    // is Output().
    int Run(const std::vector<std::string>& Args) {
        TChildProcess program;
        fs::remove(dir.File("run.out"));
        if (!program.Start(Args, {}, dir.File("run.out")).empty() || !program.WaitExit(60000))
            return -1;
        return program.ExitCode();
    }
    std::string Output() const { return dir.Read("run.out"); }

    // Makes the unpacked tree one the program cannot write. Root writes whatever
    // the mode bits say, so for root the tree is mounted read-only in a mount
    // namespace of the program's own. False when that cannot be done here.
    bool MakeProgramFolderReadOnly() {
        if (::geteuid() != 0) {
            for (const auto& entry : fs::recursive_directory_iterator(root))
                fs::permissions(entry.path(),
                                fs::perms::all & ~fs::perms::owner_write & ~fs::perms::group_write &
                                    ~fs::perms::others_write,
                                fs::perm_options::replace | fs::perm_options::nofollow);
            return true;
        }
        readOnlyMount = true;
        return Run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}) == 0;
    }

    // The command that starts the installed program with the folder read-only.
    std::vector<std::string> ProgramCommand() const {
        const std::string exe = root + "/usr/bin/webhmi";
        if (!readOnlyMount)
            return {exe};
        return {"/usr/bin/unshare",
                "--mount",
                "--",
                "/bin/sh",
                "-c",
                R"(mount --bind -o ro "$0" "$0" && exec "$1")",
                root,
                exe};
    }

    void StartInstalled(TWebhmiSession& App) {
        ASSERT_EQ(App.Start(ProgramCommand(), Xvfb->Display(), dir.Path(), dir.File("webhmi.log"),
                            {{"XDG_CONFIG_HOME", config}, {"HOME", home}}),
                  "")
            << Log();
        // The demo page of the package, found through the default or example settings.
        ASSERT_TRUE(App.WaitFor(
            "location.href === " + JsonQuote("file://" + root + "/usr/share/webhmi/app.html") +
                " && typeof myextension === 'object'",
            30000))
            << Log();
    }

    void CloseInstalled(TWebhmiSession& App) {
        ASSERT_TRUE(App.Close()) << Log();
        EXPECT_EQ(App.ExitCode(), 0) << Log();
    }

    std::string Log() const { return "program output:\n" + dir.Read("webhmi.log"); }

    TTempDir dir;
    const std::string root = dir.File("root");
    const std::string config = dir.File("config");
    const std::string home = dir.File("home");
    bool readOnlyMount = false;
};

std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST_F(PackageTest, HoldsTheProgramItsDataAndItsDependencies) {
    const char* const files[] = {
        "usr/bin/webhmi",
        "usr/bin/webhmi-mbsim",
        "usr/share/webhmi/app.html",
        "usr/share/webhmi/webhmi.ini",
        "usr/share/applications/webhmi.desktop",
        "usr/share/icons/hicolor/scalable/apps/webhmi.svg",
        "usr/share/metainfo/webhmi.metainfo.xml",
        "usr/share/man/man1/webhmi.1.gz",
        "usr/share/man/man1/webhmi-mbsim.1.gz",
        "usr/share/doc/webhmi/copyright",
        "usr/share/doc/webhmi/changelog.gz",
    };
    for (const char* file : files)
        EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << file;
    EXPECT_NE(ReadFile(root + "/usr/share/applications/webhmi.desktop").find("\nExec=webhmi\n"),
              std::string::npos);
    // The example settings name the demo page and the simulator's usual port.
    const std::string example = ReadFile(root + "/usr/share/webhmi/webhmi.ini");
    EXPECT_NE(example.find("\nHTML=app.html\n"), std::string::npos) << example;
    EXPECT_NE(example.find("\nMODBUS_IP_PORT=1502\n"), std::string::npos) << example;

    // Found from what the binaries link, the browser engine's helper process included.
    ASSERT_EQ(Run({"/usr/bin/dpkg-deb", "-f", WEBHMI_DEB_PATH, "Depends"}), 0) << Output();
    const std::string depends = ", " + Output();
    for (const char* package : {"libc6", "libmodbus5", "libssl3", "libqt6webenginecore6",
                                "libqt6webenginecore6-bin", "libqt6webenginewidgets6"})
        EXPECT_NE(depends.find(std::string(", ") + package + " "), std::string::npos)
            << package << " in " << depends;
}

TEST_F(PackageTest, TheInstalledProgramKeepsItsSettingsInTheUsersFolder) {
    if (!XvfbError.empty())
        GTEST_SKIP() << XvfbError;
    // The default serial device must not exist here: the program would open it.
    if (fs::exists("/dev/ttyUSB0"))
        GTEST_SKIP() << "/dev/ttyUSB0 exists on this machine";
    // A settings file beside the installed program that it cannot write (an
    // administrator's copy): it is read beneath the user's file (its COMDEV=??? is
    // what the first start shows, where the default would wait for a serial device),
    // and the program never writes it.
    const std::string beside = root + "/usr/bin/webhmi.ini";
    const std::string besideText = "[SETUP]\nCOMDEV=?\?\?\n";
    std::ofstream(beside) << besideText;
    if (!MakeProgramFolderReadOnly())
        GTEST_SKIP() << "cannot make the program folder read-only for root here "
                        "(unshare --mount is refused): "
                     << Output();
    TMbsimProcess sim;
    ASSERT_EQ(sim.Start(root + "/usr/bin/webhmi-mbsim",
                        {"--tcp", "127.0.0.1:0", "--hr", "0=1200,345,6789", "--live", "10:2"}),
              "");
    const std::string settings = config + "/webhmi/webhmi.ini";

    {
        SCOPED_TRACE("first start: no settings of the user's yet");
        TWebhmiSession app;
        StartInstalled(app);
        EXPECT_TRUE(app.WaitFor("document.getElementById('comdev').textContent === '?\?\?'"))
            << Log();
        CloseInstalled(app);
        EXPECT_EQ(ReadFile(settings),
                  "[SETUP]\nCOMDEV=???\nCOMPORT=/dev/ttyUSB0\nMODBUS_IP_ADDR=192.168.1.10\n"
                  "MODBUS_IP_PORT=502\nMODBUS_ID=247\nPOS_TOP=260\nPOS_LEFT=807\n"
                  "POS_HEIGHT=622\nPOS_WIDTH=554\n");
        EXPECT_EQ(fs::status(config + "/webhmi").permissions(), fs::perms::owner_all);
    }
    {
        SCOPED_TRACE("the example settings, pointed at the simulator");
        std::string example = ReadFile(root + "/usr/share/webhmi/webhmi.ini");
        const std::string port = std::to_string(sim.GetPort());
        example.replace(example.find("MODBUS_IP_PORT=1502"), 19, "MODBUS_IP_PORT=" + port);
        std::ofstream(settings, std::ios::trunc) << example;
        TWebhmiSession app;
        StartInstalled(app);
        EXPECT_TRUE(app.WaitFor("document.querySelector('#reg0 .value').textContent === '1200'"))
            << Log();
        ASSERT_EQ(sim.Control("set hr 1 2 4242"), "OK");
        EXPECT_TRUE(app.WaitFor("document.querySelector('#reg2 .value').textContent === '4242'"))
            << Log();
        CloseInstalled(app);
        const std::string written = ReadFile(settings);
        for (const std::string& line : std::vector<std::string>{
                 "COMDEV=TCP", "MODBUS_IP_ADDR=127.0.0.1", "MODBUS_IP_PORT=" + port,
                 "HTML=app.html", "COMPORT=/dev/ttyUSB0"})
            EXPECT_NE(written.find("\n" + line + "\n"), std::string::npos) << line << "\n"
                                                                           << written;
    }
    EXPECT_EQ(ReadFile(beside), besideText);
}

#endif
