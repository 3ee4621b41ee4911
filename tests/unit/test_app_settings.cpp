/*
 * Checks the settings layer: the ini name derived from the executable, conversion of numbers and
 * words to serial enums, and reading window, serial and link settings from a TIniFile. Absent
 * values fall back to defaults or to the current window bounds, and bad values produce worded
 * refusals. Writing places keys in a fixed order while keeping unrelated lines. The tests also
 * cover where the settings file and pages are found, including a read-only fallback file beside
 * the program. The fixture gives each test a temporary folder with a webhmi.ini path; Put writes
 * it, Get reads it back raw. Native turns separators to the system's, so path expectations compare
 * equally on Windows and POSIX.
 */
#include "inifile.h"
#include "pathtext.h"
#include "settings.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void Put(const std::string& text) { dir.Write("webhmi.ini", text); }
    std::string Get() const { return dir.Read("webhmi.ini"); }
    TTempDir dir;
    // path must stay declared after dir. Members initialize in declaration order, and this
    // initializer calls dir.File, which would touch an unconstructed dir if the two were swapped.
    std::string path = dir.File("webhmi.ini");
};

// A path with the system's own separators (Windows joins with backslashes).
std::string Native(const std::string& Path) {
    // make_preferred turns '/' into '\\' on Windows and changes nothing on POSIX. Both sides of a
    // comparison go through here, so mixed separators never cause a mismatch.
    return TextOfPath(PathOfText(Path).make_preferred());
}
// Takes the vector by value and rewrites each element of the copy in place.
std::vector<std::string> Native(std::vector<std::string> Paths) {
    for (std::string& path : Paths)
        path = Native(path);
    return Paths;
}

} // namespace

// Only the last extension of the file name is replaced; a dot in a folder ("my.app") is ignored. A
// name that is only a leading dot (".hidden") keeps it whole and gets ".ini" appended.
TEST(Settings, FileNameIsTheExecutableWithIni) {
    EXPECT_EQ(IniFileNameFor("/opt/app/webhmi"), "/opt/app/webhmi.ini");
    EXPECT_EQ(IniFileNameFor("/opt/app/App.exe"), "/opt/app/App.ini");
    EXPECT_EQ(IniFileNameFor("/opt/my.app/webhmi"), "/opt/my.app/webhmi.ini");
    EXPECT_EQ(IniFileNameFor("/opt/app/.hidden"), "/opt/app/.hidden.ini");
}

// Listed baud rates map one to one. Values outside the tables fall back: data bits 9 and 0 give
// db5, stop bits 0 and 3 give sb1. Parity matches only the exact upper-case words, so "even" and
// "E" give spNone.
TEST(Settings, ConversionTables) {
    const std::pair<int32_t, TSerialBaudRate> bauds[] = {
        {110, br110},       {300, br300},      {600, br600},       {1200, br1200},
        {2400, br2400},     {4800, br4800},    {9600, br9600},     {19200, br19200},
        {38400, br38400},   {57600, br57600},  {115200, br115200}, {230400, br230400},
        {460800, br460800}, {921600, br921600}};
    for (auto [in, out] : bauds)
        EXPECT_EQ(IntToBaud(in), out) << in;
    const std::pair<int32_t, TSerialDataBits> data[] = {{5, db5}, {6, db6}, {7, db7},
                                                        {8, db8}, {9, db5}, {0, db5}};
    for (auto [in, out] : data)
        EXPECT_EQ(IntToDataBits(in), out) << in;
    const std::pair<int32_t, TSerialStopBits> stops[] = {{1, sb1}, {2, sb2}, {0, sb1}, {3, sb1}};
    for (auto [in, out] : stops)
        EXPECT_EQ(IntToStopBits(in), out) << in;
    const std::pair<const char*, TSerialParity> parities[] = {{"NONE", spNone}, {"ODD", spOdd},
                                                              {"EVEN", spEven}, {"even", spNone},
                                                              {"", spNone},     {"E", spNone}};
    for (auto [in, out] : parities)
        EXPECT_EQ(StrToParity(in), out) << in;
}

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
    TIniFile ini(path);
    // The four values land in Top, Left, ClientHeight and ClientWidth, in that order, as the
    // checks below show.
    const TWindowBounds current{1, 2, 3, 4};
    const TWindowSettings f = ReadWindowSettings(ini, current);
    EXPECT_EQ(f.Bounds.Top, 1);
    EXPECT_EQ(f.Bounds.Left, 2);
    EXPECT_EQ(f.Bounds.ClientHeight, 3);
    EXPECT_EQ(f.Bounds.ClientWidth, 4);
    EXPECT_EQ(f.HTML, "app.html");
    EXPECT_EQ(f.AppCaption, "Dravik");
    EXPECT_EQ(f.ModbusID, 247);
    EXPECT_FALSE(f.Dev);

    const TCommSettings c = ReadCommSettings(ini);
    EXPECT_EQ(c.ComPort, SIniDefComPort);
#ifdef _WIN32
    EXPECT_EQ(c.ComPort, "COM1"); // the Windows default of the settings
#else
    EXPECT_EQ(c.ComPort, "/dev/ttyUSB0"); // COM1 names nothing here
#endif
    EXPECT_EQ(c.Baud, br57600);
    EXPECT_EQ(c.DataBits, db8);
    EXPECT_EQ(c.StopBits, sb1);
    EXPECT_EQ(c.Parity, spEven);
    EXPECT_FALSE(c.RTULog);
    EXPECT_EQ(c.RtuAnswerPauseMs, 20);
    EXPECT_EQ(c.RtuTurnaroundMs, 100);
    EXPECT_EQ(c.IPAddr, SIniDefModbusIPAddr);
    EXPECT_EQ(c.IPPort, 502);
    EXPECT_FALSE(c.TCPLog);
    EXPECT_EQ(c.ComDev, "RTU");
    // Neither read wrote anything, so a missing file stays missing.
    EXPECT_FALSE(fs::exists(path)); // reading creates nothing
}

TEST_F(SettingsTest, StoredValuesLowerCaseNamesAndBadValues) {
    // Section and key names match regardless of case ("[setup]", "POS_LEFT", "Pos_Width"). A
    // default TWindowBounds carries Left 807 and ClientHeight 622, which is what the unparsable
    // and empty bounds keep.
    Put("[setup]\npos_top=10\nPOS_LEFT=abc\npos_height=\nPos_Width=300\nhtml=/srv/p.html\n"
        "app_caption=Plant\nmodbus_id=x7\ncomport=/dev/ttyACM1\nbaud=9600\ndata=7\nstop=2\n"
        "par=ODD\nmodbus_rtu_log=1\nmodbus_ip_addr=127.0.0.1\nmodbus_ip_port=1502\n"
        "modbus_tcp_log=true\ncomdev=TCP\ndev=1\n");
    TIniFile ini(path);
    const TWindowSettings f = ReadWindowSettings(ini, TWindowBounds{});
    EXPECT_EQ(f.Bounds.Top, 10);
    EXPECT_EQ(f.Bounds.Left, 807);         // unparsable: the current value
    EXPECT_EQ(f.Bounds.ClientHeight, 622); // empty: the current value
    EXPECT_EQ(f.Bounds.ClientWidth, 300);
    EXPECT_EQ(f.HTML, "/srv/p.html");
    EXPECT_EQ(f.AppCaption, "Plant");
    EXPECT_EQ(f.ModbusID, 247); // not a number
    EXPECT_TRUE(f.Dev);

    const TCommSettings c = ReadCommSettings(ini);
    EXPECT_EQ(c.ComPort, "/dev/ttyACM1");
    EXPECT_EQ(c.Baud, br9600);
    EXPECT_EQ(c.DataBits, db7);
    EXPECT_EQ(c.StopBits, sb2);
    EXPECT_EQ(c.Parity, spOdd);
    EXPECT_TRUE(c.RTULog);
    EXPECT_EQ(c.IPAddr, "127.0.0.1");
    EXPECT_EQ(c.IPPort, 1502);
    EXPECT_FALSE(c.TCPLog); // only a leading "1" is true
    EXPECT_EQ(c.ComDev, "TCP");
}

// The serial line's answer pause and broadcast turnaround: taken in milliseconds within
// 0 to 10000; anything else is refused in words and the default applies.
TEST_F(SettingsTest, RtuAnswerPauseAndTurnaroundAreMillisecondsWithinLimits) {
    // Refused counts the refusals expected for the text. 10001 exceeds 10000, so the turnaround
    // keeps its default of 100 with one refusal. -5, 99999, a word and an empty value are each
    // refused, restoring 20 and 100.
    const struct {
        const char* Text;
        int32_t Pause, Turnaround;
        size_t Refused;
    } cases[] = {
        {"MODBUS_RTU_ANSWER_PAUSE=0\nMODBUS_RTU_TURNAROUND=250\n", 0, 250, 0},
        {"modbus_rtu_answer_pause=35\n", 35, 100, 0},
        {"MODBUS_RTU_ANSWER_PAUSE=10000\nMODBUS_RTU_TURNAROUND=10001\n", 10000, 100, 1},
        {"MODBUS_RTU_ANSWER_PAUSE=-5\nMODBUS_RTU_TURNAROUND=99999\n", 20, 100, 2},
        {"MODBUS_RTU_ANSWER_PAUSE=soon\nMODBUS_RTU_TURNAROUND=\n", 20, 100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // The section name is upper-case here but lower-case in the test above, and both are read.
        Put(std::string("[SETUP]\n") + c.Text);
        TIniFile ini(path);
        const TCommSettings s = ReadCommSettings(ini);
        EXPECT_EQ(s.RtuAnswerPauseMs, c.Pause);
        EXPECT_EQ(s.RtuTurnaroundMs, c.Turnaround);
        EXPECT_EQ(s.Refusals.size(), c.Refused);
        // Each refusal names its key, so "MODBUS_RTU_" appears in every text.
        for (const std::string& refusal : s.Refusals)
            EXPECT_NE(refusal.find("MODBUS_RTU_"), std::string::npos) << refusal;
    }
}

TEST_F(SettingsTest, CloseWritesTheKeysInOrderAndKeepsTheRest) {
    // The comment line and the OTHER section survive. The existing modbus_ip_port line keeps its
    // place but is rewritten upper-case with the new value 1502. Keys not yet present are appended
    // after it in the write order. HTML is not written and stays as it was.
    Put("; hand-written\n[OTHER]\nKEEP=1\n[SETUP]\nHTML=/srv/p.html\nmodbus_ip_port=1\n");
    TIniFile ini(path);
    // As the expected text shows, the five values are the device, the port, the IP address, the IP
    // port and the Modbus id.
    WriteCommSettings(ini, {"TCP", "/dev/ttyUSB1", "127.0.0.1", 1502, 7});
    WriteWindowBounds(ini, TWindowBounds{11, 22, 333, 444});
    EXPECT_EQ(Get(), "; hand-written\n[OTHER]\nKEEP=1\n[SETUP]\nHTML=/srv/p.html\n"
                     "MODBUS_IP_PORT=1502\nCOMDEV=TCP\nCOMPORT=/dev/ttyUSB1\n"
                     "MODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=7\nPOS_TOP=11\nPOS_LEFT=22\n"
                     "POS_HEIGHT=333\nPOS_WIDTH=444\n");
}

TEST_F(SettingsTest, CloseWithoutAFileCreatesTheSectionInOrder) {
    TIniFile ini(path);
    WriteCommSettings(ini, {"???", "/dev/ttyUSB0", "192.168.1.10", 502, 247});
    WriteWindowBounds(ini, TWindowBounds{});
    EXPECT_EQ(Get(), "[SETUP]\nCOMDEV=???\nCOMPORT=/dev/ttyUSB0\nMODBUS_IP_ADDR=192.168.1.10\n"
                     "MODBUS_IP_PORT=502\nMODBUS_ID=247\nPOS_TOP=260\nPOS_LEFT=807\n"
                     "POS_HEIGHT=622\nPOS_WIDTH=554\n");
}

// The link's keys: each absent (its default), in range, and refused (malformed or out
// of range: the default, one sentence naming the key and its text, the file untouched).
TEST_F(SettingsTest, LinkKeysTakeTheirRangeAndRefuseTheRestInWords) {
    // The "edges" row omits the byte gap and KeepBusy yet expects 0 and true, so those are their
    // defaults.
    const TLinkSettings defaults;
    const struct {
        const char* Name;
        const char* Lines;
        // Braced in the order TimeoutMs, ByteGapMs, Tries, ReconnectMs, KeepBusy, matching the
        // checks below.
        TLinkSettings Expected;
        std::vector<std::string> Refused; // the key=value of each refusal, in order
    } cases[] = {
        {"absent", "", defaults, {}},
        {"all set",
         "MODBUS_TIMEOUT=800\nMODBUS_BYTE_GAP=15\nMODBUS_TRIES=1\nRECONNECT_INTERVAL=250\n"
         "MODBUS_KEEP_BUSY=0\n",
         {800, 15, 1, 250, false},
         {}},
        {"edges",
         "MODBUS_TIMEOUT=60000\nMODBUS_TRIES=10\nRECONNECT_INTERVAL=3600000\n",
         {60000, 0, 10, 3600000, true},
         {}},
        {"malformed",
         "MODBUS_TIMEOUT=fast\nMODBUS_BYTE_GAP=1.5\nMODBUS_TRIES=\nRECONNECT_INTERVAL=0x100\n"
         "MODBUS_KEEP_BUSY=yes\n",
         defaults,
         {"MODBUS_TIMEOUT=fast", "MODBUS_BYTE_GAP=1.5", "MODBUS_TRIES=", "RECONNECT_INTERVAL=0x100",
          "MODBUS_KEEP_BUSY=yes"}},
        {"out of range",
         "MODBUS_TIMEOUT=0\nMODBUS_BYTE_GAP=60001\nMODBUS_TRIES=11\nRECONNECT_INTERVAL=99\n"
         "MODBUS_KEEP_BUSY=2\n",
         defaults,
         {"MODBUS_TIMEOUT=0", "MODBUS_BYTE_GAP=60001", "MODBUS_TRIES=11", "RECONNECT_INTERVAL=99",
          "MODBUS_KEEP_BUSY=2"}},
        {"negative", "MODBUS_TIMEOUT=-100\n", defaults, {"MODBUS_TIMEOUT=-100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string text = std::string("[SETUP]\n") + c.Lines;
        Put(text);
        TIniFile ini(path);
        const TCommSettings read = ReadCommSettings(ini);
        EXPECT_EQ(read.Link.TimeoutMs, c.Expected.TimeoutMs);
        EXPECT_EQ(read.Link.ByteGapMs, c.Expected.ByteGapMs);
        EXPECT_EQ(read.Link.Tries, c.Expected.Tries);
        EXPECT_EQ(read.Link.ReconnectMs, c.Expected.ReconnectMs);
        EXPECT_EQ(read.Link.KeepBusy, c.Expected.KeepBusy);
        // The count is asserted first so the indexed loop cannot read past the refusals it got.
        ASSERT_EQ(read.Refusals.size(), c.Refused.size());
        for (size_t i = 0; i < c.Refused.size(); ++i) {
            // rfind with position 0 searches only at the start, so a result of 0 means the refusal
            // begins with this prefix.
            EXPECT_EQ(read.Refusals[i].rfind(
                          "The setting " + c.Refused[i] + " is not used: it must be ", 0),
                      0u)
                << read.Refusals[i];
            EXPECT_NE(read.Refusals[i].find("the default applies."), std::string::npos);
        }
        // The file text stays byte for byte the same even when keys are refused.
        EXPECT_EQ(Get(), text); // reading changes nothing
    }
}

// BAUD takes every rate the serial driver offers, the fast ones of USB adapters too;
// another rate is refused in words and the default (57600) used.
TEST_F(SettingsTest, BaudTakesTheDriversRatesAndRefusesOthersInWords) {
    const struct {
        const char* Value;
        int32_t Rate;
        bool Refused;
    } cases[] = {
        {"9600", 9600, false},     {"230400", 230400, false}, {"460800", 460800, false},
        {"921600", 921600, false}, {"12345", 57600, true},    {"0", 57600, true},
        {"-9600", 57600, true},    {"fast", 57600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        Put(std::string("[SETUP]\nBAUD=") + c.Value + "\n");
        TIniFile ini(path);
        const TCommSettings read = ReadCommSettings(ini);
        // The cast shows each baud enumerator's value is its rate, so br9600 compares as 9600 and
        // the default as 57600.
        EXPECT_EQ(static_cast<int32_t>(read.Baud), c.Rate);
        ASSERT_EQ(read.Refusals.size(), c.Refused ? 1u : 0u);
        // A refusal gives one fixed sentence quoting the value as written, and the default 57600
        // applies.
        if (c.Refused) {
            EXPECT_EQ(read.Refusals[0],
                      std::string("The setting BAUD=") + c.Value +
                          " is not used: it must be a rate this system's serial driver offers; "
                          "the default applies.");
        }
    }
}

// A settings file beside the program that is not the one in use (it cannot be written)
// is read beneath the user's: the user's keys take precedence, the others come from
// it, and what is written goes to the user's file alone.
TEST(SettingsPlace, AFileBesideTheProgramIsReadBeneathTheUsersOwn) {
    TTempDir dir;
    const std::string program = dir.File("bin/webhmi");
    const std::string beside = dir.File("bin/webhmi.ini");
    const std::string user = dir.File("config/webhmi/webhmi.ini");
    fs::create_directories(dir.File("bin"));
    dir.Write("bin/webhmi.ini",
              "[SETUP]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_TIMEOUT=800\nHTML=a.html\n");
    const struct {
        const char* Name;
        const char* UserText; // null: no user's file yet
        const char* ComDev;
        const char* Html;
    } cases[] = {
        {"no user's file yet", nullptr, "TCP", "a.html"},
        {"the user's file holds some keys", "[SETUP]\nCOMDEV=RTU\n", "RTU", "a.html"},
        {"the user's file holds a key empty", "[SETUP]\nHTML=\n", "TCP", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts with no user folder, so files from the previous case cannot leak in.
        fs::remove_all(dir.File("config"));
        if (c.UserText) {
            fs::create_directories(dir.File("config/webhmi"));
            dir.Write("config/webhmi/webhmi.ini", c.UserText);
        }
        // The beside file is offered as fallback whether or not the user's file exists yet,
        // because the user's path is a different file.
        EXPECT_EQ(ReadOnlySettingsFile(program, user), beside);
        TIniFile ini(user);
        ini.SetFallbackFile(ReadOnlySettingsFile(program, user));
        EXPECT_EQ(ReadCommSettings(ini).ComDev, c.ComDev);
        EXPECT_EQ(ReadCommSettings(ini).Link.TimeoutMs, 800);
        // A key present but empty in the user's file wins over the fallback's "a.html", giving "".
        EXPECT_EQ(ReadWindowSettings(ini, TWindowBounds{}).HTML, c.Html);
        // MakeSettingsFolder returns "" on success; it creates config/webhmi so the write below
        // has a folder.
        ASSERT_EQ(MakeSettingsFolder(user), "");
        WriteCommSettings(ini, {"RTU", "/dev/ttyUSB1", "127.0.0.2", 1502, 3});
        EXPECT_EQ(
            dir.Read("bin/webhmi.ini"),
            "[SETUP]\nCOMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_TIMEOUT=800\nHTML=a.html\n");
        // The written address reads back from the user's file.
        EXPECT_EQ(ini.ReadString("SETUP", "MODBUS_IP_ADDR", ""), "127.0.0.2");
        // WriteCommSettings does not write MODBUS_TIMEOUT, so it is still read through the
        // fallback.
        EXPECT_EQ(ini.ReadString("SETUP", "MODBUS_TIMEOUT", ""), "800"); // still from beside
        // A TIniFile with no fallback shows the user's file never received the fallback's keys.
        EXPECT_EQ(TIniFile(user).ReadString("SETUP", "MODBUS_TIMEOUT", "none"), "none");
    }
    // The file in use is the one beside the program: nothing is read beneath it; no
    // file beside the program: neither.
    EXPECT_EQ(ReadOnlySettingsFile(program, beside), "");
    // A program whose folder holds no settings file gets no fallback.
    EXPECT_EQ(ReadOnlySettingsFile(dir.File("other/webhmi"), user), "");
}

// ---- Where the settings and the page are found --------------------------------------

#ifdef _WIN32
// The program's folder can be written in the test (the build folder), so the user's
// file is the one beside the program; %APPDATA% serves only a program installed where
// users may not write.
TEST(SettingsPlace, OnWindowsTheUsersFileIsBesideAProgramInAWritableFolder) {
    wchar_t program[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    const std::string expected = IniFileNameFor(fs::path(program).string());
    EXPECT_EQ(UserSettingsFileName(), expected);
    // The name comes from the running test binary with its extension replaced.
    EXPECT_EQ(fs::path(expected).filename(), "unit_test_app_settings.ini");
}
#else
// The base directory rules of POSIX desktops; Windows has its own place (above).
TEST(SettingsPlace, UserFileFollowsTheBaseDirectoryRules) {
    // XDG_CONFIG_HOME is used only when absolute, with a trailing slash dropped. Otherwise
    // HOME/.config is used, which also needs an absolute HOME. When neither applies the result is
    // "", meaning no user folder is known.
    const struct {
        const char* XdgConfigHome;
        const char* Home;
        const char* Expected;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/webhmi/webhmi.ini"},
        {"/cfg/", "/home/u", "/cfg/webhmi/webhmi.ini"},
        {nullptr, "/home/u", "/home/u/.config/webhmi/webhmi.ini"},
        {"", "/home/u", "/home/u/.config/webhmi/webhmi.ini"},
        // A relative value is not a configuration folder.
        {"cfg", "/home/u", "/home/u/.config/webhmi/webhmi.ini"},
        {"/cfg", nullptr, "/cfg/webhmi/webhmi.ini"},
        {nullptr, nullptr, ""},
        {"cfg", "home/u", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.XdgConfigHome ? c.XdgConfigHome : "(unset)") + " " +
                     (c.Home ? c.Home : "(unset)"));
        EXPECT_EQ(UserSettingsFileName(c.XdgConfigHome, c.Home), c.Expected);
    }
}
#endif

// The file beside the program is chosen only if it is a regular file that can be written. It is
// also chosen when the user's path is "", even if it does not exist yet. Otherwise the user's file
// is chosen.
TEST(SettingsPlace, TheFileBesideTheProgramIsUsedOnlyWhenItExistsAndCanBeWritten) {
    enum TBeside { Missing, Writable, ReadOnly, Folder };
    const struct {
        const char* Name;
        TBeside Beside;
        bool UserFile;
        bool ExpectBeside;
    } cases[] = {
        {"portable install", Writable, true, true},
        {"installed, nothing beside", Missing, true, false},
        {"read-only file beside", ReadOnly, true, false},
        {"a folder of that name", Folder, true, false},
        {"no user folder known", Missing, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Root writes whatever the mode bits say: the read-only case needs a user.
#ifndef _WIN32
        if (c.Beside == ReadOnly && ::geteuid() == 0)
            continue;
#endif
        TTempDir dir;
        const std::string exe = dir.File("webhmi");
        const std::string beside = dir.File("webhmi.ini");
        const std::string user = c.UserFile ? dir.File("config/webhmi/webhmi.ini") : "";
        if (c.Beside == Writable || c.Beside == ReadOnly)
            dir.Write("webhmi.ini", "[SETUP]\n");
        if (c.Beside == ReadOnly)
            fs::permissions(beside, fs::perms::owner_read | fs::perms::group_read);
        if (c.Beside == Folder)
            fs::create_directory(beside);
        EXPECT_EQ(ChooseSettingsFile(exe, user), c.ExpectBeside ? beside : user);
        // Read-only files are not removed with their folder on Windows.
        if (c.Beside == ReadOnly)
            fs::permissions(beside, fs::perms::owner_all);
    }
}

// The settings file's folder comes first. Then comes share/webhmi under the parent of the
// executable's folder: /opt/webhmi/bin/webhmi gives /opt/webhmi/share/webhmi, and /srv/hmi/webhmi
// gives /srv/share/webhmi. Last comes /usr/share/webhmi. Duplicates are dropped: /usr/bin gives
// /usr/share/webhmi only once.
TEST(SettingsPlace, PageFolders) {
    const struct {
        const char* Settings;
        const char* Executable;
        std::vector<std::string> Expected;
    } cases[] = {
        // Installed: the user's folder, then the package's data (once).
        {"/home/u/.config/webhmi/webhmi.ini",
         "/usr/bin/webhmi",
         {"/home/u/.config/webhmi", "/usr/share/webhmi"}},
        // Installed elsewhere: its own data before the system's.
        {"/home/u/.config/webhmi/webhmi.ini",
         "/opt/webhmi/bin/webhmi",
         {"/home/u/.config/webhmi", "/opt/webhmi/share/webhmi", "/usr/share/webhmi"}},
        // Portable: the program's own folder first.
        {"/srv/hmi/webhmi.ini",
         "/srv/hmi/webhmi",
         {"/srv/hmi", "/srv/share/webhmi", "/usr/share/webhmi"}},
        {"/usr/share/webhmi/webhmi.ini", "/usr/bin/webhmi", {"/usr/share/webhmi"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Settings) + " " + c.Executable);
        EXPECT_EQ(Native(PageFolders(c.Settings, c.Executable)), Native(c.Expected));
    }
}

// Folders are searched in order for a regular file. config/shadow.html is a folder, so the data
// copy is taken. Subpaths like pages/p.html work. A page found nowhere resolves into the first
// folder, and an absolute page is returned unchanged.
TEST(SettingsPlace, ARelativePageIsTakenFromTheFirstFolderThatHoldsIt) {
    TTempDir dir;
    const std::string settings = dir.File("config"), data = dir.File("data");
    fs::create_directories(settings + "/shadow.html"); // a folder, not a page
    fs::create_directories(data + "/pages");
    dir.Write("config/both.html", "");
    dir.Write("data/both.html", "");
    dir.Write("data/app.html", "");
    dir.Write("data/shadow.html", "");
    dir.Write("data/pages/p.html", "");
    const std::vector<std::string> folders{settings, data};
#ifdef _WIN32
    const std::string absolute = "C:\\srv\\abs.html";
#else
    const std::string absolute = "/srv/abs.html";
#endif
    const struct {
        const char* Page;
        std::string Expected;
    } cases[] = {
        {"both.html", settings + "/both.html"},       {"app.html", data + "/app.html"},
        {"pages/p.html", data + "/pages/p.html"},     {"shadow.html", data + "/shadow.html"},
        {"missing.html", settings + "/missing.html"}, {absolute.c_str(), absolute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Page);
        EXPECT_EQ(Native(ResolvePageFile(c.Page, folders)), Native(c.Expected));
    }
}

// Folder names are UTF-8 texts throughout the program, also where the system's own
// code page is another (Windows): a settings file and a page in a folder whose name
// holds letters beyond ASCII are found and chosen under that very name.
TEST(SettingsPlace, FolderNamesBeyondAsciiAreKeptAsTheyAre) {
    TTempDir dir;
    // The name holds multi-byte UTF-8 letters, so the system's code page cannot stand in for it on
    // Windows.
    const std::string folder = dir.File("J\xC3\xBCrgen \xC3\x85sa \xCE\xA9");
    const std::string exe = folder + "/webhmi.exe", beside = folder + "/webhmi.ini";
    const std::string user = dir.File("user/webhmi.ini");
    // Given a file path, this creates the file's folder, which is the non-ASCII folder itself.
    MakeSettingsFolder(beside);
    // PathOfText turns the UTF-8 text into a path, so Windows creates the file under that very
    // name.
    std::ofstream(PathOfText(beside)) << "[SETUP]\n";
    std::ofstream(PathOfText(folder) / "app.html") << "";

    EXPECT_EQ(ChooseSettingsFile(exe, user), beside);
    const std::vector<std::string> folders = PageFolders(beside, exe);
    ASSERT_FALSE(folders.empty());
    // The chosen settings file's folder leads the page folders under its UTF-8 name, unchanged by
    // the round trip.
    EXPECT_EQ(Native(folders.front()), Native(folder));
    EXPECT_EQ(Native(ResolvePageFile("app.html", folders)), Native(folder + "/app.html"));
}
