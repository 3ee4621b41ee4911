#include "inifile.h"
#include "networkport.h"
#include "scopedenv.h"
#include "serialport.h"
#include "tempdir.h"
#include "testdriver.h"
#include "testwindow.h"
#include "tlslink.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace {

// Serial device names: one of this system's, the settings' default, and one of the
// other system's, which the serial port refuses here.
#ifdef _WIN32
const std::string SomeSerialDevice = "COM3";
const std::string DefaultSerialDevice = "COM1";
const std::string ForeignSerialDevice = "/dev/ttyUSB-webhmi-absent";
#else
const std::string SomeSerialDevice = "/dev/ttyACM3";
const std::string DefaultSerialDevice = "/dev/ttyUSB0";
const std::string ForeignSerialDevice = "COM1";
#endif

// A window started from a settings file that opens no port.
class AppCoreTest : public ::testing::Test {
protected:
    void Start(const std::string& extra = "") {
        dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=?\?\?\n" + extra);
        app.Start(ini);
        PumpFor(50); // deliver the closing events
    }
    TTempDir dir;
    std::string ini = dir.File("webhmi.ini");
    TTestWindow window;
    TAppCore& app = window.App;
};

} // namespace

TEST_F(AppCoreTest, StartUpAppliesTheSettingsInOrder) {
    const std::string device = "COMPORT=" + SomeSerialDevice + "\n";
    Start("POS_TOP=11\nPOS_LEFT=22\nPOS_HEIGHT=333\nPOS_WIDTH=444\nHTML=/srv/page.html\n"
          "APP_CAPTION=Plant\nMODBUS_ID=7\n" +
          device +
          "BAUD=9600\nDATA=7\nSTOP=2\nPAR=ODD\nMODBUS_IP_ADDR=127.0.0.1\n"
          "MODBUS_IP_PORT=1502\nDEV=1\n");
    EXPECT_EQ(window.Bounds.Top, 11);
    EXPECT_EQ(window.Bounds.Left, 22);
    EXPECT_EQ(window.Bounds.ClientHeight, 333);
    EXPECT_EQ(window.Bounds.ClientWidth, 444);
    EXPECT_EQ(app.PageFile(), "/srv/page.html");
    EXPECT_EQ(app.Caption(), "Plant");
    EXPECT_EQ(app.Devices().Station(), 7);
    EXPECT_EQ(app.Devices().SerialPort()->GetCOMPort(), SomeSerialDevice);
    EXPECT_EQ(app.Devices().SerialPort()->GetBaudRate(), br9600);
    EXPECT_EQ(app.Devices().SerialPort()->GetDataBits(), db7);
    EXPECT_EQ(app.Devices().SerialPort()->GetStopBits(), sb2);
    EXPECT_EQ(app.Devices().SerialPort()->GetParity(), spOdd);
    EXPECT_EQ(app.Devices().TcpPort()->GetHost(), "127.0.0.1");
    EXPECT_EQ(app.Devices().TcpPort()->GetPort(), 1502);
    EXPECT_EQ(app.Devices().CurrentDevice(), "???");
    EXPECT_EQ(window.DeviceText, "???");
    EXPECT_EQ(app.Devices().CurrentDriver(), nullptr);
    EXPECT_TRUE(window.DeveloperPanel);
    EXPECT_TRUE(window.Errors.empty());
    EXPECT_TRUE(window.HasLine("ODS: MainForm Created"));
    // The registers the page activates get the station.
    app.Pages().Dispatch("activate_mbregs", {"1"});
    EXPECT_EQ(app.Registers().List().Items(0)->GetPLCStation(), 7u);
}

TEST_F(AppCoreTest, ARefusedSettingIsReportedAndTheOthersStillApply) {
    Start("COMPORT=" + ForeignSerialDevice +
          "\nMODBUS_IP_ADDR=not_an_address\nMODBUS_IP_PORT=1502\n");
    ASSERT_EQ(window.Errors.size(), 2u);
    EXPECT_EQ(window.Errors[0], ForeignSerialDevice + ": Serial port does not exists!");
    EXPECT_NE(window.Errors[1].find("not_an_address"), std::string::npos);
    EXPECT_EQ(app.Devices().TcpPort()->GetPort(), 1502);
    EXPECT_TRUE(window.HasLine("ODS: MainForm Created"));
    // The user sees why without the developer panel, and the stored values stay.
    EXPECT_EQ(window.Notices, window.Errors);
    app.WriteSettings();
    TIniFile stored(ini);
    EXPECT_EQ(stored.ReadString("SETUP", "COMPORT", ""), ForeignSerialDevice);
    EXPECT_EQ(stored.ReadString("SETUP", "MODBUS_IP_ADDR", ""), "not_an_address");
}

// A settings file the program cannot write, read beneath the user's: its keys apply
// where the user's file holds none, and closing writes the user's file alone.
TEST(AppSettingsFiles, AReadOnlyFileIsReadBeneathTheUsersAndNeverWritten) {
    TTempDir dir;
    const std::string locked = "[SETUP]\nCOMDEV=?\?\?\nMODBUS_ID=9\nAPP_CAPTION=Site\nDEV=1\n";
    dir.Write("locked.ini", locked);
    dir.Write("user.ini", "[SETUP]\nAPP_CAPTION=Mine\n");
    TTestWindow window;
    window.App.Start(dir.File("user.ini"), dir.File("locked.ini"));
    EXPECT_EQ(window.App.Devices().Station(), 9);
    EXPECT_EQ(window.App.Caption(), "Mine");
    EXPECT_TRUE(window.DeveloperPanel);
    window.App.Devices().SetStation(12);
    window.App.WriteSettings();
    EXPECT_EQ(dir.Read("locked.ini"), locked);
    TIniFile user(dir.File("user.ini"));
    EXPECT_EQ(user.ReadInteger("SETUP", "MODBUS_ID", 0), 12);
    EXPECT_EQ(user.ReadString("SETUP", "COMDEV", ""), "???");
    EXPECT_FALSE(user.ValueExists("SETUP", "DEV"));
}

// The per-value debug lines (register values, page writes): off with DEV=0, on with
// DEV=1 or WEBHMI_TRACE=1.
TEST(AppTrace, PerValueLinesOnlyWithDevOrTheTraceSwitch) {
    const struct {
        const char* Dev;
        const char* Trace; // null: unset
        bool Lines;
    } cases[] = {
        {"0", nullptr, false}, {"0", "0", false}, {"0", "1", true},
        {"1", nullptr, true},  {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("DEV=") + c.Dev +
                     " WEBHMI_TRACE=" + (c.Trace ? c.Trace : "unset"));
        TScopedEnv trace("WEBHMI_TRACE", c.Trace);
        TTempDir dir;
        dir.Write("webhmi.ini", std::string("[SETUP]\nCOMDEV=?\?\?\nDEV=") + c.Dev + "\n");
        TTestWindow window;
        window.App.Start(dir.File("webhmi.ini"));
        window.App.Pages().Dispatch("activate_mbregs", {"40"});
        window.App.Registers().AsyncValueChanged(window.App.Registers().List().Items(0), {2.0});
        window.App.Pages().Dispatch("write_mbreg", {"40", "3"});
        EXPECT_EQ(window.HasLine("(DT): PLC Tag: Async Value Change: 40:0"), c.Lines);
        EXPECT_EQ(window.HasLine("(DT): Write MBReg: 40:3"), c.Lines);
        EXPECT_EQ(TraceWanted(std::string(c.Dev) == "1", c.Trace), c.Lines);
    }
}

// The device dialog's choice with a value a port refuses: reported once, in the status
// bar and on the debug output, and no device is opened.
TEST_F(AppCoreTest, ADeviceSetupAPortRefusesIsReportedAndOpensNothing) {
    struct Case {
        const char* Device;
        std::string SerialDevice;
        uint16_t PortNumber;
        std::string Error;
    };
    std::vector<Case> cases = {
        {"RTU", ForeignSerialDevice, 1502, ForeignSerialDevice + ": Serial port does not exists!"},
        {"TCP", SomeSerialDevice, 0, "The port value must be between 1 and 65535!"},
    };
    // A build without TLS (Windows) refuses the kind in words rather than hiding it.
    if (!TlsAvailable())
        cases.push_back({"TLS", SomeSerialDevice, 802,
                         "Modbus/TCP Security (TLS) is not built into this program on this "
                         "system."});
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        window.Errors.clear();
        window.Lines.clear();
        app.Devices().Setup(c.Device, c.SerialDevice, "127.0.0.1", c.PortNumber, 3);
        EXPECT_EQ(window.Errors, std::vector<std::string>{c.Error});
        EXPECT_TRUE(window.HasLine(c.Error));
        EXPECT_EQ(app.Devices().CurrentDevice(), "???");
        EXPECT_EQ(app.Devices().Station(), 3);
    }
}

TEST_F(AppCoreTest, CloseWritesTheDeviceKeysThenTheBoundsAndKeepsTheRest) {
    dir.Write("webhmi.ini", "; mine\n[OTHER]\nA=1\n[setup]\ncomdev=?\?\?\nhtml=/srv/p.html\n"
                            "MODBUS_IP_ADDR=127.0.0.1\n");
    app.Start(ini);
    window.Bounds = TWindowBounds{5, 6, 70, 80};
    app.WriteSettings();
    const std::string device = "COMPORT=" + DefaultSerialDevice + "\n";
    EXPECT_EQ(dir.Read("webhmi.ini"),
              "; mine\n[OTHER]\nA=1\n[setup]\nCOMDEV=???\nhtml=/srv/p.html\n"
              "MODBUS_IP_ADDR=127.0.0.1\n" +
                  device +
                  "MODBUS_IP_PORT=502\nMODBUS_ID=247\nPOS_TOP=5\nPOS_LEFT=6\n"
                  "POS_HEIGHT=70\nPOS_WIDTH=80\n");
}

TEST_F(AppCoreTest, CloseMakesAMissingSettingsFolderOrReportsOnceAndStillCloses) {
    // Each window starts from its settings file; then the file's place changes under
    // it: the folder goes away, or what was a folder or a file is now the other.
    const struct {
        const char* File;
        const char* Top;     // the file or its top folder, which changes
        const char* Becomes; // what is there at close: null (nothing), "file", "folder"
        const char* Report;  // the start of the one line expected, or none
    } cases[] = {
        // The user's folder does not exist before the first close.
        {"config/webhmi/webhmi.ini", "config", nullptr, nullptr},
        {"plain/webhmi.ini", "plain", "file", "Cannot create the settings folder "},
        {"taken.ini", "taken.ini", "folder", "Cannot write the settings file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        std::filesystem::create_directories(std::filesystem::path(dir.File(c.File)).parent_path());
        dir.Write(c.File, "[SETUP]\nCOMDEV=?\?\?\n");
        TTestWindow closing;
        closing.App.Start(dir.File(c.File));
        PumpFor(50); // deliver the closing events
        std::filesystem::remove_all(dir.File(c.Top));
        if (c.Becomes && std::string(c.Becomes) == "file")
            dir.Write(c.Top, "");
        else if (c.Becomes)
            std::filesystem::create_directory(dir.File(c.Top));
        closing.Lines.clear();
        closing.App.WriteSettings();
        std::vector<std::string> reports;
        for (const std::string& line : closing.Lines)
            if (line.find("Cannot") != std::string::npos)
                reports.push_back(line);
        if (!c.Report) {
            EXPECT_TRUE(reports.empty());
            EXPECT_NE(dir.Read(c.File).find("POS_WIDTH="), std::string::npos);
#ifndef _WIN32 // Windows: a new folder takes the access list of the one it is in.
            // Settings are the user's own business: the folders made are theirs alone.
            for (const char* folder : {"config", "config/webhmi"})
                EXPECT_EQ(std::filesystem::status(dir.File(folder)).permissions(),
                          std::filesystem::perms::owner_all)
                    << folder;
#endif
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rfind(c.Report, 0), 0u) << reports[0];
        EXPECT_NE(reports[0].find(dir.Path()), std::string::npos) << reports[0];
    }
}

TEST_F(AppCoreTest, RegisterMessages) {
    Start("DEV=1\n"); // the writes' debug lines are written with DEV=1
    TTestDriverRig rig;
    app.Registers().SetDriver(rig.Driver);

    // Unparseable numbers: the message box, nothing else.
    EXPECT_FALSE(app.Pages().Dispatch("write_mbreg", {"abc", "5"}));
    EXPECT_FALSE(app.Pages().Dispatch("write_mbreg", {"100", "5x"}));
    EXPECT_FALSE(app.Pages().Dispatch("write_mbreg", {"100"}));
    EXPECT_EQ(window.InvalidValueBoxes, 3);
    window.Lines.clear();

    // A register that was never activated.
    EXPECT_TRUE(app.Pages().Dispatch("write_mbreg", {"100", "5"}));
    EXPECT_EQ(window.Lines, std::vector<std::string>{"(DT): Write MBReg: 100:5"});
    EXPECT_EQ(window.Errors, std::vector<std::string>{"Unknown modbus register"});
    EXPECT_FALSE(app.Pages().Dispatch("read_mbreg", {"100"}));
    EXPECT_TRUE(window.Scripts.empty());

    EXPECT_TRUE(app.Pages().Dispatch("activate_mbregs", {"10|$0B|10"}));
    EXPECT_EQ(app.Registers().List().Count(), 3);
    EXPECT_TRUE(app.Pages().Dispatch("read_mbreg", {"0xA"}));
    EXPECT_EQ(window.Scripts, std::vector<std::string>{"updateMBReg(\"10\",\"0\");"});

    // The write goes to the first tag of register 10, through the driver.
    EXPECT_TRUE(app.Pages().Dispatch("write_mbreg", {"10", "-3"}));
    EXPECT_TRUE(window.HasLine("(DT): Write MBReg: 10:-3"));
    auto* first = app.Registers().List().Find(10);
    ASSERT_TRUE(PumpUntil([&] { return first->GetValue() == -3.0; }));
    EXPECT_EQ(rig.Driver->GetWord(10), -3.0);

    // A bad piece: the others become tags, the error is shown.
    window.Errors.clear();
    EXPECT_TRUE(app.Pages().Dispatch("activate_mbregs", {"1|zz|2"}));
    EXPECT_EQ(app.Registers().List().Count(), 2);
    EXPECT_EQ(window.Errors, std::vector<std::string>{"Invalid register address: \"zz\""});
    window.Scripts.clear();
    EXPECT_FALSE(app.Pages().Dispatch("read_mbreg", {"zz"}));
    EXPECT_TRUE(window.Scripts.empty());
    app.Registers().SetDriver(nullptr);
}

TEST_F(AppCoreTest, VariablesAndUnknownMessages) {
    Start();
    window.SerialDevices = {"/dev/ttyUSB1", "/dev/tty\"S0"};
    EXPECT_TRUE(app.Pages().Dispatch("read_var", {"COMDEV"}));
    EXPECT_TRUE(app.Pages().Dispatch("read_var", {"COMDEV_LIST"}));
    EXPECT_TRUE(app.Pages().Dispatch("read_var", {"SELECT_COM_DEV"}));
    EXPECT_TRUE(app.Pages().Dispatch("read_var", {"comdev"}));
    EXPECT_EQ(window.Scripts,
              (std::vector<std::string>{"updateVar(\"COMDEV\",\"???\");",
                                        "updateVar(\"COMDEV_LIST\",\"TCP|/dev/ttyUSB1|/dev/"
                                        "tty\\\"S0\");"}));
    window.SerialDevices.clear();
    window.Scripts.clear();
    app.Pages().Dispatch("read_var", {"COMDEV_LIST"});
    EXPECT_EQ(window.Scripts, std::vector<std::string>{"updateVar(\"COMDEV_LIST\",\"TCP\");"});

    EXPECT_TRUE(app.Pages().Dispatch("write_var", {"SELECT_COM_DEV", "anything"}));
    EXPECT_EQ(window.DeviceDialogPosts, 1);
    EXPECT_TRUE(app.Pages().Dispatch("write_var", {"COMDEV_LIST", "x"}));
    EXPECT_FALSE(app.Pages().Dispatch("other", {"COMDEV"}));
    EXPECT_EQ(window.DeviceDialogPosts, 1);
    EXPECT_EQ(window.Scripts.size(), 1u);
}

TEST_F(AppCoreTest, AValueChangeReachesThePageRoundedHalvesToEven) {
    Start("DEV=1\n"); // the value's debug line is written with DEV=1
    app.Pages().Dispatch("activate_mbregs", {"40"});
    TObject* tag = app.Registers().List().Items(0);
    app.Registers().AsyncValueChanged(tag, {2.5});
    app.Registers().AsyncValueChanged(tag, {3.5});
    TComponent other(nullptr);
    app.Registers().AsyncValueChanged(&other, {1.0}); // not a register tag: ignored
    EXPECT_EQ(window.Scripts, (std::vector<std::string>{"updateMBReg(\"40\",\"2\");",
                                                        "updateMBReg(\"40\",\"4\");"}));
    EXPECT_TRUE(window.HasLine("(DT): PLC Tag: Async Value Change: 40:0"));
}

TEST_F(AppCoreTest, PortEventsGiveTheirDebugLinesAndTheIndicator) {
    Start();
    // Each event: the debug line it writes (empty: none) and the indicator it sets
    // (-1: left alone, 0: gray, 1: green).
    struct Case {
        const char* event;
        std::function<void()> raise;
        std::string line;
        int indicator;
    };
    // Raised as the ports raise them, through the handlers they were given.
    TSerialPortDriver* serial = app.Devices().SerialPort();
    TNetworkPort* tcp = app.Devices().TcpPort();
    const Case cases[] = {
        {"serial read error", [&] { serial->GetOnCommErrorReading()(iorTimeOut); },
         "Serial: Read Error", -1},
        {"serial write error", [&] { serial->GetOnCommErrorWriting()(iorPortError); },
         "Serial: Write Error", -1},
        {"serial opened", [&] { serial->GetOnCommPortOpened()(nullptr); }, "Serial: Port Opened",
         1},
        {"serial open error", [&] { serial->GetOnCommPortOpenError()(nullptr); }, "", 0},
        {"serial closed", [&] { serial->GetOnCommPortClosed()(nullptr); }, "Serial: Port Closed",
         0},
        {"serial close error", [&] { serial->GetOnCommPortCloseError()(nullptr); },
         "Serial: Close Error", -1},
        {"serial device lost", [&] { serial->GetOnCommPortDisconnected()(nullptr); },
         "Serial: Device Lost", 0},
        {"TCP read error", [&] { tcp->GetOnCommErrorReading()(iorTimeOut); }, "", -1},
        {"TCP write error", [&] { tcp->GetOnCommErrorWriting()(iorPortError); }, "", -1},
        {"TCP opened", [&] { tcp->GetOnCommPortOpened()(nullptr); }, "Modbus TCP: Opened", 1},
        {"TCP open error", [&] { tcp->GetOnCommPortOpenError()(nullptr); },
         "Modbus TCP: Open error", 0},
        {"TCP closed", [&] { tcp->GetOnCommPortClosed()(nullptr); }, "Modbus TCP: Closed", 0},
        {"TCP close error", [&] { tcp->GetOnCommPortCloseError()(nullptr); },
         "Modbus TCP: Close error", -1},
        {"TCP disconnected", [&] { tcp->GetOnCommPortDisconnected()(nullptr); },
         "Modbus TCP: Disconnected", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        window.Lines.clear();
        window.CommIndicator.clear();
        c.raise();
        EXPECT_EQ(window.Lines,
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(window.CommIndicator,
                  c.indicator < 0 ? std::vector<bool>{} : std::vector<bool>{c.indicator == 1});
    }
    EXPECT_TRUE(window.Errors.empty());
}

// With no port open: the link state when the page loads and when it asks, and every
// write_mbreg answered with its outcome at once, each in its own words.
TEST_F(AppCoreTest, ThePageIsToldTheLinkAndEveryWriteWithoutALink) {
    Start("DEV=1\n"); // the writes' debug lines are written with DEV=1
    using TTexts = std::vector<std::string>;
    EXPECT_EQ(window.Optional, TTexts{"updateLinkState(\"closed ???\");"});
    window.Optional.clear();
    app.PageLoaded();
    EXPECT_EQ(window.Optional, TTexts{"updateLinkState(\"closed ???\");"});
    app.Pages().Dispatch("read_var", {"LINK_STATE"});
    EXPECT_EQ(window.Scripts, TTexts{"updateVar(\"LINK_STATE\",\"closed ???\");"});

    window.Optional.clear();
    app.Pages().Dispatch("write_mbreg", {"abc", "5"});
    app.Pages().Dispatch("write_mbreg", {"100", "5"});
    app.Pages().Dispatch("activate_mbregs", {"10|11"});
    app.Pages().Dispatch("write_mbreg", {"0xA", "3"});
    EXPECT_EQ(window.Optional, (TTexts{
                                   "updateMBRegWrite(\"abc\",\"5\",\"not sent: invalid value\");",
                                   "updateMBRegWrite(\"100\",\"5\",\"not sent: not active\");",
                                   "updateMBRegState(\"10\",\"no link\");",
                                   "updateMBRegState(\"11\",\"no link\");",
                                   "updateMBRegWrite(\"10\",\"3\",\"not sent: no link\");",
                               }));
    // Not sent, and not taken as the register's value either.
    EXPECT_EQ(app.Registers().List().Find(10)->GetValue(), 0.0);
    EXPECT_TRUE(window.HasLine("(DT): Write MBReg: 10:3"));
    EXPECT_EQ(window.InvalidValueBoxes, 1);
    EXPECT_EQ(window.Errors, TTexts{"Unknown modbus register"});
}
