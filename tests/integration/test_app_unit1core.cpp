// The main window's logic against the device simulator: the device switch, the
// register list scanned by the real Modbus drivers and the page calls that result,
// over Modbus TCP on loopback and Modbus RTU on a pseudo-terminal pair.
#include "mbsim_process.h"
#include "modbustcp.h"
#include "ptypair.h"
#include "serialport.h"
#include "tcp_udpport.h"
#include "tempdir.h"
#include "testdriver.h"
#include "testform.h"

#include <gtest/gtest.h>

#include <algorithm>

#ifdef MBSIM_PATH

namespace {

class Form1CoreDeviceTest : public ::testing::Test {
protected:
    void StartForm(const std::string& settings) {
        dir.Write("webhmi.ini", "[SETUP]\n" + settings);
        form.FormCreate(ini);
    }
    bool WaitForScript(const std::string& script, uint32_t timeout = 8000) {
        return PumpUntil(
            [&] {
                for (const std::string& s : form.Scripts)
                    if (s == script)
                        return true;
                return false;
            },
            timeout);
    }
    // Waits until the page was told Call (an optional page function's call), at or
    // after position From of what it was told.
    bool WaitForTold(const std::string& Call, size_t From = 0, uint32_t timeout = 8000) {
        return PumpUntil([&] { return Told(Call, From); }, timeout);
    }
    bool Told(const std::string& Call, size_t From = 0) const {
        return std::find(form.Optional.begin() + long(std::min(From, form.Optional.size())),
                         form.Optional.end(), Call) != form.Optional.end();
    }
    // What the page was told since the mark, of one optional function.
    std::vector<std::string> ToldSince(size_t Mark, const std::string& Function) const {
        std::vector<std::string> out;
        for (size_t i = Mark; i < form.Optional.size(); ++i)
            if (form.Optional[i].rfind(Function + "(", 0) == 0)
                out.push_back(form.Optional[i]);
        return out;
    }
    TMbsimProcess sim;
    TTempDir dir;
    std::string ini = dir.File("webhmi.ini");
    TTestForm form;
};

} // namespace

TEST_F(Form1CoreDeviceTest, TcpRegistersReachThePageAndWritesReachTheDevice) {
    ASSERT_EQ(
        sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100,110", "--hr", "40=400"}),
        "");
    StartForm("COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" +
              std::to_string(sim.GetPort()) + "\n");
    EXPECT_EQ(form.GetComDev(), "TCP");
    EXPECT_EQ(form.CurrModbusDriver, static_cast<TModBusDriver*>(form.ModBusTCPDriver1));
    EXPECT_EQ(form.ComDevInfo, "TCP: 127.0.0.1:" + std::to_string(sim.GetPort()) + " / ID: 1");

    form.DispatchPageMessage("activate_mbregs", {"10|11|40"});
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"100\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"11\",\"110\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"40\",\"400\");"));
    EXPECT_TRUE(form.HasLine("Modbus TCP: Opened"));
    ASSERT_FALSE(form.CommOk.empty());

    // A later change in the device arrives too.
    ASSERT_EQ(sim.Control("set hr 1 11 4242"), "OK");
    EXPECT_TRUE(WaitForScript("updateMBReg(\"11\",\"4242\");"));

    // A page write reaches the device; read_mbreg answers from the tag.
    form.DispatchPageMessage("write_mbreg", {"40", "1234"});
    EXPECT_TRUE(PumpUntil([&] { return sim.Control("get hr 1 40") == "1234"; }, 8000));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"40\",\"1234\");"));
    form.Scripts.clear();
    form.DispatchPageMessage("read_mbreg", {"40"});
    EXPECT_EQ(form.Scripts, std::vector<std::string>{"updateMBReg(\"40\",\"1234\");"});

    // Closing the device through the page variable, then opening it again.
    form.DispatchPageMessage("write_var", {"COMDEV", "???"});
    EXPECT_EQ(form.GetComDev(), "???");
    // No port open: the tags keep the driver they had.
    EXPECT_EQ(form.CurrModbusDriver, static_cast<TModBusDriver*>(form.ModBusTCPDriver1));
    EXPECT_EQ(form.DynamicMBRegs->GetProtocolDriver(),
              static_cast<TProtocolDriver*>(form.ModBusTCPDriver1));
    EXPECT_EQ(form.DynamicMBRegs->Items(0)->GetProtocolDriver(),
              static_cast<TProtocolDriver*>(form.ModBusTCPDriver1));
    form.Scripts.clear();
    form.DispatchPageMessage("read_var", {"COMDEV"});
    EXPECT_EQ(form.Scripts, std::vector<std::string>{"updateVar(\"COMDEV\",\"???\");"});
    form.DispatchPageMessage("write_var", {"COMDEV", "TCP"});
    EXPECT_EQ(form.GetComDev(), "TCP");
    ASSERT_EQ(sim.Control("set hr 1 10 7"), "OK");
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"7\");"));

    // The station chosen later reaches every tag.
    form.SetModbusID(3);
    for (int32_t i = 0; i < form.DynamicMBRegs->Count(); ++i)
        EXPECT_EQ(form.DynamicMBRegs->Items(i)->GetPLCStation(), 3u);
}

TEST_F(Form1CoreDeviceTest, RtuOnAPseudoTerminalAndTheDeviceDialogPath) {
    TPtyPair pair;
    ASSERT_EQ(pair.Start(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--rtu", pair.DeviceB(), "--baud", "19200", "--parity", "E",
                                     "--unit", "2", "--hr", "5=55"}),
              "");
    StartForm("COMDEV=???\nBAUD=19200\nDATA=8\nSTOP=1\nPAR=EVEN\n");
    form.DispatchPageMessage("activate_mbregs", {"5"});

    // What the dialog does when accepted with RTU, the pseudo-terminal and station 2.
    form.SetupComDev("RTU", pair.DeviceA(), "127.0.0.1", 1502, 2);
    form.UpdateComDevInfo();
    EXPECT_EQ(form.GetComDev(), "RTU");
    EXPECT_EQ(form.ComDevInfo, "RTU: " + pair.DeviceA() + " / ID: 2");
    EXPECT_TRUE(WaitForScript("updateMBReg(\"5\",\"55\");"));
    EXPECT_TRUE(form.HasLine("Serial: Port Opened"));

    form.DispatchPageMessage("write_mbreg", {"5", "$100"});
    EXPECT_TRUE(PumpUntil([&] { return sim.Control("get hr 2 5") == "256"; }, 8000));

    // The device keys written at close name the serial device.
    form.FormClose();
    TIniFile stored(ini);
    EXPECT_EQ(stored.ReadString("SETUP", "COMDEV", ""), "RTU");
    EXPECT_EQ(stored.ReadString("SETUP", "COMPORT", ""), pair.DeviceA());
    EXPECT_EQ(stored.ReadString("SETUP", "MODBUS_IP_ADDR", ""), "127.0.0.1");
    EXPECT_EQ(stored.ReadInteger("SETUP", "MODBUS_IP_PORT", 0), 1502);
    EXPECT_EQ(stored.ReadString("SETUP", "MODBUS_ID", "none"), "none"); // the station is not kept
    form.FormDestroy();
}

TEST_F(Form1CoreDeviceTest, NoDeviceListeningKeepsTheTcpChoice) {
    // A port on loopback that nobody serves: the TCP port stays active and keeps trying.
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0"}), "");
    const int port = sim.GetPort();
    sim.Stop();
    StartForm("COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_IP_PORT=" + std::to_string(port) +
              "\n");
    EXPECT_TRUE(PumpUntil([&] { return form.HasLine("Modbus TCP: Open error"); }, 8000));
    EXPECT_EQ(form.GetComDev(), "TCP");
    ASSERT_FALSE(form.CommOk.empty());
    EXPECT_FALSE(form.CommOk.back());
}

// What the page is told over Modbus TCP: a refused register and a refused write by
// their exception code and back to ok; a device restart as the link going and coming
// back, the registers losing and regaining their link, a write meanwhile failing at
// once and never reaching the device, and a write afterwards confirmed.
TEST_F(Form1CoreDeviceTest, TcpRegisterStatesWriteOutcomesAndALinkThatComesBack) {
    // Register 40 (a block of its own) is refused.
    ASSERT_EQ(
        sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:0", "--hr", "10=100", "--exception", "40:2"}),
        "");
    const std::string port = std::to_string(sim.GetPort());
    StartForm("COMDEV=TCP\nMODBUS_IP_ADDR=127.0.0.1\nMODBUS_ID=1\nMODBUS_IP_PORT=" + port + "\n");
    form.TCP_UDPPort1->SetReconnectInterval(200); // no need to wait 5 s here
    EXPECT_TRUE(WaitForTold("updateLinkState(\"connected TCP\");"));
    EXPECT_TRUE(Told("updateLinkState(\"connecting TCP\");"));

    form.DispatchPageMessage("activate_mbregs", {"10|40"});
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"10\",\"ok\");"));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"40\",\"exception 2\");"));
    form.DispatchPageMessage("write_mbreg", {"40", "5"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"40\",\"5\",\"exception 2\");"));
    ASSERT_EQ(sim.Control("clear"), "OK");
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"40\",\"ok\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"40\",\"0\");"));
    form.DispatchPageMessage("write_mbreg", {"40", "6"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"40\",\"6\",\"ok\");"));
    EXPECT_EQ(sim.Control("get hr 1 40"), "6");

    // The device restarts.
    const size_t mark = form.Optional.size();
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_TRUE(WaitForTold("updateLinkState(\"reconnecting TCP\");", mark));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"10\",\"no link\");", mark));
    EXPECT_TRUE(Told("updateMBRegState(\"40\",\"no link\");", mark));
    const size_t writeMark = form.Optional.size();
    form.DispatchPageMessage("write_mbreg", {"10", "7"});
    EXPECT_EQ(ToldSince(writeMark, "updateMBRegWrite"),
              std::vector<std::string>{"updateMBRegWrite(\"10\",\"7\",\"no link\");"});
    EXPECT_EQ(form.GetComDev(), "TCP");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--tcp", "127.0.0.1:" + port, "--hr", "10=200"}), "");
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"10\",\"ok\");", mark));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"10\",\"200\");"));
    EXPECT_EQ(ToldSince(mark, "updateLinkState"),
              (std::vector<std::string>{"updateLinkState(\"reconnecting TCP\");",
                                        "updateLinkState(\"connected TCP\");"}));
    EXPECT_EQ(sim.Control("get hr 1 10"), "200"); // the write made without a link never came
    form.DispatchPageMessage("write_mbreg", {"10", "8"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"10\",\"8\",\"ok\");"));
    EXPECT_EQ(sim.Control("get hr 1 10"), "8");
    // The page asks: the same text.
    form.Scripts.clear();
    form.DispatchPageMessage("read_var", {"LINK_STATE"});
    EXPECT_EQ(form.Scripts,
              std::vector<std::string>{"updateVar(\"LINK_STATE\",\"connected TCP\");"});
}

// The serial adapter unplugged and plugged in again under its stable name: the page
// sees the link lost (indicator grey) and back, its register without a link and then
// current again; a write in between fails at once and never reaches the device.
TEST_F(Form1CoreDeviceTest, RtuAdapterUnpluggedAndBack) {
    TUnpluggableAdapter adapter;
    ASSERT_EQ(adapter.Plug(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--rtu", adapter.Pair().DeviceB(), "--hr", "5=55"}), "");
    StartForm("COMDEV=???\nBAUD=19200\nPAR=EVEN\n");
    form.SerialPortDriver1->SetAcceptAnyPortName(true); // the stable name is in a test folder
    form.SetupComDev("RTU", adapter.StableName(), "127.0.0.1", 502, 1);
    form.DispatchPageMessage("activate_mbregs", {"5"});
    EXPECT_TRUE(WaitForTold("updateLinkState(\"connected RTU\");"));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"5\",\"ok\");"));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"5\",\"55\");"));

    const size_t mark = form.Optional.size();
    adapter.Unplug();
    EXPECT_TRUE(WaitForTold("updateLinkState(\"lost RTU\");", mark));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"5\",\"no link\");", mark));
    EXPECT_TRUE(form.HasLine("Serial: Device Lost"));
    ASSERT_FALSE(form.CommOk.empty());
    EXPECT_FALSE(form.CommOk.back());
    EXPECT_EQ(form.GetComDev(), "RTU"); // still the chosen device
    const size_t writeMark = form.Optional.size();
    form.DispatchPageMessage("write_mbreg", {"5", "7"});
    EXPECT_EQ(ToldSince(writeMark, "updateMBRegWrite"),
              std::vector<std::string>{"updateMBRegWrite(\"5\",\"7\",\"no link\");"});

    sim.Stop();
    ASSERT_EQ(adapter.Plug(), "");
    ASSERT_EQ(sim.Start(MBSIM_PATH, {"--rtu", adapter.Pair().DeviceB(), "--hr", "5=66"}), "");
    EXPECT_TRUE(WaitForTold("updateLinkState(\"connected RTU\");", mark));
    EXPECT_EQ(ToldSince(mark, "updateLinkState"),
              (std::vector<std::string>{"updateLinkState(\"lost RTU\");",
                                        "updateLinkState(\"connected RTU\");"}));
    EXPECT_TRUE(WaitForScript("updateMBReg(\"5\",\"66\");"));
    EXPECT_TRUE(WaitForTold("updateMBRegState(\"5\",\"ok\");", mark));
    // In between, the register may have timed out: the adapter was back before the
    // device behind it answered.
    const std::vector<std::string> states = ToldSince(mark, "updateMBRegState");
    EXPECT_EQ(states.front(), "updateMBRegState(\"5\",\"no link\");");
    EXPECT_EQ(states.back(), "updateMBRegState(\"5\",\"ok\");");
    EXPECT_TRUE(form.CommOk.back());
    EXPECT_EQ(sim.Control("get hr 1 5"), "66");
    form.DispatchPageMessage("write_mbreg", {"5", "8"});
    EXPECT_TRUE(WaitForTold("updateMBRegWrite(\"5\",\"8\",\"ok\");"));
    EXPECT_EQ(sim.Control("get hr 1 5"), "8");
    form.FormDestroy();
}

#endif
