// The program's core with a Modbus/TCP Security device: the simulator serving TLS,
// the page reading and writing through it, the link state and the link doctor telling
// the role, the refused device's fingerprint, and the pin the user sets.
#include "linkview.h"
#include "mbsim_process.h"
#include "networkport.h"
#include "tempdir.h"
#include "testpki.h"
#include "testwindow.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>

#ifdef MBSIM_PATH

namespace {

class AppCoreTlsTest : public ::testing::Test {
protected:
    void StartSimulator(const std::vector<std::string>& Extra) {
        std::vector<std::string> args = {"--tcp",
                                         "127.0.0.1:0",
                                         "--tls",
                                         "--tls-cert",
                                         Pki.File("device.pem"),
                                         "--tls-key",
                                         Pki.File("device.key"),
                                         "--tls-ca",
                                         Pki.File("ca.pem")};
        args.insert(args.end(), Extra.begin(), Extra.end());
        ASSERT_EQ(Sim.Start(MBSIM_PATH, args), "");
    }
    // Settings of the simulator's device over TLS, with Trust (MODBUS_TLS_CA=... or
    // none) added.
    void StartApp(const std::string& Trust) {
        Dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=TLS\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\n"
                                "MODBUS_IP_PORT=" +
                                    std::to_string(Sim.GetPort()) +
                                    "\nMODBUS_TLS_CERT=" + Pki.File("client.pem") +
                                    "\nMODBUS_TLS_KEY=" + Pki.File("client.key") + "\n" + Trust);
        App.Start(Dir.File("webhmi.ini"));
    }
    bool WaitForScript(const std::string& Script) {
        return PumpUntil([&] {
            return std::find(Window.Scripts.begin(), Window.Scripts.end(), Script) !=
                   Window.Scripts.end();
        });
    }
    bool WaitForLinkState(const std::string& Prefix) {
        return PumpUntil([&] { return App.Devices().LinkState().rfind(Prefix, 0) == 0; });
    }

    TTestPki Pki;
    TMbsimProcess Sim;
    TTempDir Dir;
    TTestWindow Window;
    TAppCore& App = Window.App;
};

} // namespace

TEST_F(AppCoreTlsTest, PageReadsAndWritesOverTlsAndTheDoctorTellsTheRole) {
    StartSimulator({"--hr", "10=100,110", "--exception", "30:1"});
    StartApp("MODBUS_TLS_CA=" + Pki.File("ca.pem") + "\n");
    EXPECT_EQ(App.Devices().CurrentDevice(), "TLS");
    EXPECT_EQ(Window.DeviceText, "TLS: 127.0.0.1:" + std::to_string(Sim.GetPort()) + " / ID: 1");
    ASSERT_TRUE(WaitForLinkState("connected TLS")) << App.Devices().LinkState();

    App.Pages().Dispatch("activate_mbregs", {"10|11|30"});
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"100\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"11\",\"110\");"));
    App.Pages().Dispatch("write_mbreg", {"11", "4321"});
    EXPECT_TRUE(PumpUntil([&] { return Sim.Control("get hr 1 11") == "4321"; }));

    // A write the device refuses with exception 1 gets the role's hint.
    App.Pages().Dispatch("write_mbreg", {"30", "1"});
    ASSERT_TRUE(PumpUntil([&] {
        for (const TLinkHint& hint : App.Doctor().Report().Hints)
            if (hint.Kind == hkRoleRefused)
                return true;
        return false;
    }));
    const TLinkReport report = App.Doctor().Report();
    const std::string view = LinkViewText(report);
    EXPECT_NE(view.find("the program's role: operator"), std::string::npos) << view;
    EXPECT_NE(view.find("the role in the program's certificate (operator) may not allow"),
              std::string::npos)
        << view;
    const std::string json = LinkStatsJson(report);
    EXPECT_NE(json.find("\"tls\":{\"protocol\":\"TLSv1.3\",\"role\":\"operator\""),
              std::string::npos)
        << json;
    // The key stays out of everything the user and the page see.
    EXPECT_EQ(view.find("PRIVATE KEY"), std::string::npos);
    for (const std::string& line : Window.Lines)
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
}

// A device nothing vouches for is refused with its fingerprint; pinning it is the
// user's act, after which the same device is talked to.
TEST_F(AppCoreTlsTest, RefusedDeviceIsShownAndTrustedOnlyOncePinned) {
    StartSimulator({"--hr", "10=77"});
    StartApp("");
    ASSERT_TRUE(WaitForLinkState("failed TLS: "));
    const TTlsReport refused = App.Devices().TlsReport();
    ASSERT_EQ(refused.PeerFingerprint, Pki.DevicePin());
    EXPECT_NE(App.Devices().LinkState().find("MODBUS_TLS_PIN=" + Pki.DevicePin()),
              std::string::npos)
        << App.Devices().LinkState();
    EXPECT_TRUE(Window.HasLine("Modbus TLS: " + refused.Text));
    const std::string view = LinkViewText(App.Doctor().Report());
    EXPECT_NE(view.find("device certificate: SHA-256 " + Pki.DevicePin()), std::string::npos)
        << view;
    App.Pages().Dispatch("activate_mbregs", {"10"});
    // Still refused a while later: nothing is pinned by itself.
    PumpFor(300);
    EXPECT_EQ(App.Devices().LinkState().rfind("failed TLS: ", 0), 0u);
    EXPECT_EQ(App.Devices().TlsSettings().Pin, "");

    TTlsSettings pinned = App.Devices().TlsSettings();
    pinned.Pin = refused.PeerFingerprint;
    App.Devices().SetTlsSettings(pinned);
    App.Pages().Dispatch("write_var", {"COMDEV", "TLS"});
    ASSERT_TRUE(WaitForLinkState("connected TLS")) << App.Devices().LinkState();
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"77\");"));
    // The pin the user set is written back with the device.
    App.WriteSettings();
    EXPECT_NE(Dir.Read("webhmi.ini").find("MODBUS_TLS_PIN=" + Pki.DevicePin()), std::string::npos);
}

// Settings without a port take 802 for TLS, and relative files the settings' folder.
TEST_F(AppCoreTlsTest, TlsSettingsTakeTheirPortAndFolder) {
    Dir.Write("webhmi.ini", "[SETUP]\nCOMDEV=TLS\nMODBUS_IP_ADDR=127.0.0.1\n"
                            "MODBUS_TLS_CERT=client.pem\nMODBUS_TLS_KEY=keys/client.key\n"
                            "MODBUS_TLS_CA=/etc/ca.pem\n");
    App.Start(Dir.File("webhmi.ini"));
    EXPECT_EQ(App.Devices().CurrentDevice(), "TLS");
    EXPECT_EQ(App.Devices().TcpPort()->GetPort(), 802);
    const TTlsSettings used = App.Devices().TcpPort()->GetTlsSettings();
    EXPECT_EQ(used.CertFile, Dir.File("client.pem"));
    EXPECT_EQ(used.KeyFile, Dir.File("keys/client.key"));
    EXPECT_EQ(used.CaFile, "/etc/ca.pem");
    // Written back as the user gave them.
    App.WriteSettings();
    EXPECT_NE(Dir.Read("webhmi.ini").find("MODBUS_TLS_CERT=client.pem"), std::string::npos);
    // Plain TCP never uses them.
    App.Pages().Dispatch("write_var", {"COMDEV", "TCP"});
    EXPECT_FALSE(App.Devices().TcpPort()->GetTlsOn());
    EXPECT_EQ(App.Devices().CurrentDevice(), "TCP");
}

#endif
