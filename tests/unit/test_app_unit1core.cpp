#include "serialport.h"
#include "tcp_udpport.h"
#include "tempdir.h"
#include "testdriver.h"
#include "testform.h"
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
const std::string ForeignSerialDevice = "/dev/ttyS0";
#else
const std::string SomeSerialDevice = "/dev/ttyACM3";
const std::string DefaultSerialDevice = "/dev/ttyUSB0";
const std::string ForeignSerialDevice = "COM1";
#endif

// A window started from a settings file that opens no port.
class Form1CoreTest : public ::testing::Test {
protected:
    // Extra keys are appended after COMDEV inside the one [SETUP] section, so each test adds only
    // the keys it checks.
    void Start(const std::string& extra = "") {
        dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=?\?\?\n" + extra);
        form.FormCreate(ini);
        PumpFor(50); // deliver the closing events
    }
    TTempDir dir;
    // Initialised from dir, which is declared above it: members are constructed in declaration
    // order, so the folder exists before its file path is taken.
    std::string ini = dir.File("webhmi.ini");
    TTestForm form;
};

} // namespace

TEST_F(Form1CoreTest, StartUpAppliesTheSettingsInOrder) {
    const std::string device = "COMPORT=" + SomeSerialDevice + "\n";
    // One key of every kind in a single file; the checks below show where each lands, for example
    // POS_HEIGHT=333 in ClientHeight and PAR=ODD as spOdd.
    Start("POS_TOP=11\nPOS_LEFT=22\nPOS_HEIGHT=333\nPOS_WIDTH=444\nHTML=/srv/page.html\n"
          "APP_CAPTION=Plant\nMODBUS_ID=7\n" +
          device +
          "BAUD=9600\nDATA=7\nSTOP=2\nPAR=ODD\nMODBUS_IP_ADDR=127.0.0.1\n"
          "MODBUS_IP_PORT=1502\nDEV=1\n");
    EXPECT_EQ(form.Bounds.Top, 11);
    EXPECT_EQ(form.Bounds.Left, 22);
    EXPECT_EQ(form.Bounds.ClientHeight, 333);
    EXPECT_EQ(form.Bounds.ClientWidth, 444);
    EXPECT_EQ(form.FHTMLFile, "/srv/page.html");
    EXPECT_EQ(form.FAppCaption, "Plant");
    EXPECT_EQ(form.GetModbusID(), 7);
    // The one MODBUS_ID is handed to both register lists as their station.
    EXPECT_EQ(form.StaticMBRegs->GetPLCStation(), 7);
    EXPECT_EQ(form.DynamicMBRegs->GetPLCStation(), 7);
    EXPECT_FALSE(form.StaticMBRegs->FreeOnDelete);
    EXPECT_TRUE(form.DynamicMBRegs->FreeOnDelete);
    EXPECT_EQ(form.SerialPortDriver1->GetCOMPort(), SomeSerialDevice);
    EXPECT_EQ(form.SerialPortDriver1->GetBaudRate(), br9600);
    EXPECT_EQ(form.SerialPortDriver1->GetDataBits(), db7);
    EXPECT_EQ(form.SerialPortDriver1->GetStopBits(), sb2);
    EXPECT_EQ(form.SerialPortDriver1->GetParity(), spOdd);
    EXPECT_EQ(form.TCP_UDPPort1->GetHost(), "127.0.0.1");
    EXPECT_EQ(form.TCP_UDPPort1->GetPort(), 1502);
    // COMDEV stays as written, and with no device chosen no Modbus driver is current.
    EXPECT_EQ(form.GetComDev(), "???");
    EXPECT_EQ(form.ComDevInfo, "???");
    EXPECT_EQ(form.CurrModbusDriver, nullptr);
    EXPECT_TRUE(form.DeveloperPanel);
    EXPECT_TRUE(form.Errors.empty());
    EXPECT_TRUE(form.HasLine("ODS: MainForm Created"));
}

TEST_F(Form1CoreTest, ARefusedSettingIsReportedAndTheOthersStillApply) {
    // Two refused values around a valid one: both errors are reported in the order read, serial
    // first, and the valid port number is still applied.
    Start("COMPORT=" + ForeignSerialDevice +
          "\nMODBUS_IP_ADDR=not-an-address\nMODBUS_IP_PORT=1502\n");
    ASSERT_EQ(form.Errors.size(), 2u);
    EXPECT_EQ(form.Errors[0], ForeignSerialDevice + ": Serial port does not exists!");
    EXPECT_NE(form.Errors[1].find("not-an-address"), std::string::npos);
    EXPECT_EQ(form.TCP_UDPPort1->GetPort(), 1502);
    EXPECT_TRUE(form.HasLine("ODS: MainForm Created"));
}

TEST_F(Form1CoreTest, CloseWritesTheDeviceKeysThenTheBoundsAndKeepsTheRest) {
    // Section and key names in lower case are still matched, and the comment line and the other
    // section must come back unchanged.
    dir.Write("webhmi.ini", "; mine\n[OTHER]\nA=1\n[setup]\ncomdev=?\?\?\nhtml=/srv/p.html\n"
                            "MODBUS_IP_ADDR=127.0.0.1\n");
    form.FormCreate(ini);
    form.Bounds = TFormBounds{5, 6, 70, 80};
    form.FormClose();
    const std::string device = "COMPORT=" + DefaultSerialDevice + "\n";
    // Expected: comdev is rewritten in place as COMDEV; the missing COMPORT and MODBUS_IP_PORT are
    // appended with their defaults after the keys already present; then come the bounds as Top 5,
    // Left 6, Height 70, Width 80.
    EXPECT_EQ(dir.Read("webhmi.ini"),
              "; mine\n[OTHER]\nA=1\n[setup]\nCOMDEV=???\nhtml=/srv/p.html\n"
              "MODBUS_IP_ADDR=127.0.0.1\n" +
                  device +
                  "MODBUS_IP_PORT=502\nPOS_TOP=5\nPOS_LEFT=6\n"
                  "POS_HEIGHT=70\nPOS_WIDTH=80\n");
}

TEST_F(Form1CoreTest, CloseMakesAMissingSettingsFolderOrReportsOnceAndStillCloses) {
    Start();
    dir.Write("plain", "");
    // A file where a folder is needed and a folder where the file is needed give the two failing
    // cases.
    std::filesystem::create_directory(dir.File("taken.ini"));
    const struct {
        const char* File;
        const char* Report; // the start of the one line expected, or none
    } cases[] = {
        // The user's folder does not exist before the first close.
        {"config/webhmi/webhmi.ini", nullptr},
        {"plain/webhmi.ini", "Cannot create the settings folder "},
        {"taken.ini", "Cannot write the settings file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        // Each case points the form at another settings file before closing it again, so the same
        // form is closed several times.
        form.AppIniFile = std::make_unique<TIniFile>(dir.File(c.File));
        form.Lines.clear();
        form.FormClose();
        std::vector<std::string> reports;
        for (const std::string& line : form.Lines)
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
        // rfind at position 0 checks only that the line starts with the expected report, and the
        // next check requires that the line names the path.
        EXPECT_EQ(reports[0].rfind(c.Report, 0), 0u) << reports[0];
        EXPECT_NE(reports[0].find(dir.Path()), std::string::npos) << reports[0];
    }
}

TEST_F(Form1CoreTest, RegisterMessages) {
    Start();
    TTestDriverRig rig;
    // Gives the dynamic registers a test driver so that writes can reach it; the driver is
    // detached at the end.
    form.DynamicMBRegs->SetProtocolDriver(rig.Driver);

    // Unparseable numbers: the message box, nothing else.
    EXPECT_FALSE(form.DispatchPageMessage("write_mbreg", {"abc", "5"}));
    EXPECT_FALSE(form.DispatchPageMessage("write_mbreg", {"100", "5x"}));
    EXPECT_FALSE(form.DispatchPageMessage("write_mbreg", {"100"}));
    // Three refusals above, each returning false and each counted as one invalid-value box.
    EXPECT_EQ(form.InvalidValueBoxes, 3);
    form.Lines.clear();

    // A register that was never activated.
    EXPECT_TRUE(form.DispatchPageMessage("write_mbreg", {"100", "5"}));
    EXPECT_EQ(form.Lines, std::vector<std::string>{"(DT): Write MBReg: 100:5"});
    EXPECT_EQ(form.Errors, std::vector<std::string>{"Unknown modbus register"});
    EXPECT_FALSE(form.DispatchPageMessage("read_mbreg", {"100"}));
    EXPECT_TRUE(form.Scripts.empty());

    // Pieces are split at '|': $0B is read as hex 11, and the repeated 10 still makes its own tag,
    // giving 3.
    EXPECT_TRUE(form.DispatchPageMessage("activate_mbregs", {"10|$0B|10"}));
    EXPECT_EQ(form.DynamicMBRegs->Count(), 3);
    // 0xA is read as register 10, and the answer names it in decimal with the tag's value 0.
    EXPECT_TRUE(form.DispatchPageMessage("read_mbreg", {"0xA"}));
    EXPECT_EQ(form.Scripts, std::vector<std::string>{"updateMBReg(\"10\",\"0\");"});

    // The write goes to the first tag of register 10, through the driver.
    EXPECT_TRUE(form.DispatchPageMessage("write_mbreg", {"10", "-3"}));
    EXPECT_TRUE(form.HasLine("(DT): Write MBReg: 10:-3"));
    auto* first = form.DynamicMBRegs->Find(10);
    // The write is asynchronous, so events are pumped until the tag holds the new value.
    ASSERT_TRUE(PumpUntil([&] { return first->GetValue() == -3.0; }));
    EXPECT_EQ(rig.Driver->GetWord(10), -3.0);

    // A bad piece: the others become tags, the error is shown.
    form.Errors.clear();
    EXPECT_TRUE(form.DispatchPageMessage("activate_mbregs", {"1|zz|2"}));
    // Activating replaces the earlier list: only 1 and 2 remain as tags.
    EXPECT_EQ(form.DynamicMBRegs->Count(), 2);
    EXPECT_EQ(form.Errors, std::vector<std::string>{"Invalid register address: \"zz\""});
    form.Scripts.clear();
    EXPECT_FALSE(form.DispatchPageMessage("read_mbreg", {"zz"}));
    EXPECT_TRUE(form.Scripts.empty());
    // Detached because rig is a local that dies at the end of the test, while the form is a
    // fixture member that lives on.
    form.DynamicMBRegs->SetProtocolDriver(nullptr);
}

TEST_F(Form1CoreTest, VariablesAndUnknownMessages) {
    Start();
    form.SerialDevices = {"/dev/ttyUSB1", "/dev/tty\"S0"};
    // All four reads return true, yet only COMDEV and COMDEV_LIST answer: SELECT_COM_DEV gives
    // nothing, and neither does the lower-case comdev.
    EXPECT_TRUE(form.DispatchPageMessage("read_var", {"COMDEV"}));
    EXPECT_TRUE(form.DispatchPageMessage("read_var", {"COMDEV_LIST"}));
    EXPECT_TRUE(form.DispatchPageMessage("read_var", {"SELECT_COM_DEV"}));
    EXPECT_TRUE(form.DispatchPageMessage("read_var", {"comdev"}));
    // The list starts with TCP, the devices follow joined by '|', and a quote inside a name is
    // escaped with a backslash.
    EXPECT_EQ(form.Scripts,
              (std::vector<std::string>{"updateVar(\"COMDEV\",\"???\");",
                                        "updateVar(\"COMDEV_LIST\",\"TCP|/dev/ttyUSB1|/dev/"
                                        "tty\\\"S0\");"}));
    form.SerialDevices.clear();
    form.Scripts.clear();
    form.DispatchPageMessage("read_var", {"COMDEV_LIST"});
    EXPECT_EQ(form.Scripts, std::vector<std::string>{"updateVar(\"COMDEV_LIST\",\"TCP\");"});

    // Writing SELECT_COM_DEV posts one request whatever the value; writing COMDEV_LIST is accepted
    // but posts nothing, and an unknown message name returns false.
    EXPECT_TRUE(form.DispatchPageMessage("write_var", {"SELECT_COM_DEV", "anything"}));
    EXPECT_EQ(form.SelectComDevPosts, 1);
    EXPECT_TRUE(form.DispatchPageMessage("write_var", {"COMDEV_LIST", "x"}));
    EXPECT_FALSE(form.DispatchPageMessage("other", {"COMDEV"}));
    EXPECT_EQ(form.SelectComDevPosts, 1);
    EXPECT_EQ(form.Scripts.size(), 1u);
}

TEST_F(Form1CoreTest, AValueChangeReachesThePageRoundedHalvesToEven) {
    Start();
    form.DispatchPageMessage("activate_mbregs", {"40"});
    TObject* tag = form.DynamicMBRegs->Items(0);
    // Halves round to even: 2.5 gives 2 and 3.5 gives 4.
    form.PLCTagNumberAsyncValueChange(tag, {2.5});
    form.PLCTagNumberAsyncValueChange(tag, {3.5});
    form.PLCTagNumberAsyncValueChange(&form, {1.0}); // not a register tag: ignored
    EXPECT_EQ(form.Scripts, (std::vector<std::string>{"updateMBReg(\"40\",\"2\");",
                                                      "updateMBReg(\"40\",\"4\");"}));
    EXPECT_TRUE(form.HasLine("(DT): PLC Tag: Async Value Change: 40:0"));
}

TEST_F(Form1CoreTest, PortEventsGiveTheirDebugLinesAndTheIndicator) {
    Start();
    // Each event: the debug line it writes (empty: none) and the indicator it sets
    // (-1: left alone, 0: gray, 1: green).
    struct Case {
        const char* event;
        std::function<void()> raise;
        std::string line;
        int indicator;
    };
    TForm1Core& f = form;
    const Case cases[] = {
        {"serial read error", [&] { f.SerialPortDriver1CommErrorReading(iorTimeOut); },
         "Serial: Read Error", -1},
        {"serial write error", [&] { f.SerialPortDriver1CommErrorWriting(iorPortError); },
         "Serial: Write Error", -1},
        {"serial opened", [&] { f.SerialPortDriver1CommPortOpened(nullptr); },
         "Serial: Port Opened", 1},
        {"serial open error", [&] { f.SerialPortDriver1CommPortOpenError(nullptr); }, "", 0},
        {"serial closed", [&] { f.SerialPortDriver1CommPortClosed(nullptr); },
         "Serial: Port Closed", 0},
        {"serial close error", [&] { f.SerialPortDriver1CommPortCloseError(nullptr); },
         "Serial: Close Error", -1},
        {"serial device lost", [&] { f.SerialPortDriver1CommPortDisconnected(nullptr); },
         "Serial: Device Lost", 0},
        {"TCP read error", [&] { f.TCP_UDPPort1CommErrorReading(iorTimeOut); }, "", -1},
        {"TCP write error", [&] { f.TCP_UDPPort1CommErrorWriting(iorPortError); }, "", -1},
        {"TCP opened", [&] { f.TCP_UDPPort1CommPortOpened(nullptr); }, "Modbus TCP: Opened", 1},
        {"TCP open error", [&] { f.TCP_UDPPort1CommPortOpenError(nullptr); },
         "Modbus TCP: Open error", 0},
        {"TCP closed", [&] { f.TCP_UDPPort1CommPortClosed(nullptr); }, "Modbus TCP: Closed", 0},
        {"TCP close error", [&] { f.TCP_UDPPort1CommPortCloseError(nullptr); },
         "Modbus TCP: Close error", -1},
        {"TCP disconnected", [&] { f.TCP_UDPPort1CommPortDisconnected(nullptr); },
         "Modbus TCP: Disconnected", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Both are cleared so that each event is judged only by what it adds.
        form.Lines.clear();
        form.CommOk.clear();
        c.raise();
        EXPECT_EQ(form.Lines,
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(form.CommOk,
                  c.indicator < 0 ? std::vector<bool>{} : std::vector<bool>{c.indicator == 1});
    }
    EXPECT_TRUE(form.Errors.empty());
}

// With no port open: the link state when the page loads and when it asks, and every
// write_mbreg answered with its outcome at once, each in its own words.
TEST_F(Form1CoreTest, ThePageIsToldTheLinkAndEveryWriteWithoutALink) {
    Start();
    using TTexts = std::vector<std::string>;
    // Start has already sent the link state once: closed, followed by the COMDEV value.
    EXPECT_EQ(form.Optional, TTexts{"updateLinkState(\"closed ???\");"});
    form.Optional.clear();
    // PageLoaded sends the state again, so a page that has just loaded learns the link.
    form.PageLoaded();
    EXPECT_EQ(form.Optional, TTexts{"updateLinkState(\"closed ???\");"});
    // When the page asks directly, the state comes back through Scripts instead of Optional.
    form.DispatchPageMessage("read_var", {"LINK_STATE"});
    EXPECT_EQ(form.Scripts, TTexts{"updateVar(\"LINK_STATE\",\"closed ???\");"});

    form.Optional.clear();
    form.DispatchPageMessage("write_mbreg", {"abc", "5"});
    form.DispatchPageMessage("write_mbreg", {"100", "5"});
    // Activating with no link marks each new register with the no link state.
    form.DispatchPageMessage("activate_mbregs", {"10|11"});
    form.DispatchPageMessage("write_mbreg", {"0xA", "3"});
    EXPECT_EQ(form.Optional, (TTexts{
                                 "updateMBRegWrite(\"abc\",\"5\",\"not sent: invalid value\");",
                                 "updateMBRegWrite(\"100\",\"5\",\"not sent: not active\");",
                                 "updateMBRegState(\"10\",\"no link\");",
                                 "updateMBRegState(\"11\",\"no link\");",
                                 "updateMBRegWrite(\"10\",\"3\",\"not sent: no link\");",
                             }));
    // Not sent, and not taken as the register's value either.
    EXPECT_EQ(form.DynamicMBRegs->Find(10)->GetValue(), 0.0);
    // The write is still logged as a debug line, though it was not sent.
    EXPECT_TRUE(form.HasLine("(DT): Write MBReg: 10:3"));
    EXPECT_EQ(form.InvalidValueBoxes, 1);
    // One box comes from abc, and one error from the inactive register 100.
    EXPECT_EQ(form.Errors, TTexts{"Unknown modbus register"});
}
