// The Modbus links the integration tests drive against the device simulator
// (tools/mbsim): Modbus TCP on a loopback port, Modbus RTU on a serial line pair
// (serialpair.h: pseudo-terminals, or under Wine COM ports mapped to them) and RTU
// frames over a loopback TCP connection (a serial gateway's way), each with
// the simulator started and the real port set up to reach it.
// Header only, for tests that know the simulator (MBSIM_PATH).
#pragma once

#include "mbsim_process.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "networkport.h"
#include "plctagnumber.h"
#include "serialpair.h"
#include "serialport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef MBSIM_PATH
#error "mbsimlinks.h needs MBSIM_PATH (webhmi_use_mbsim)"
#endif

inline std::vector<std::string> Join(std::vector<std::string> A,
                                     const std::vector<std::string>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// Modbus TCP: the simulator on a loopback port, the TCP port connecting to it. With
// kOverTcp RTU frames go over the connection instead (TRtuTcpLink).
template <class TFraming, bool kOverTcp> struct TNetworkLink {
    using TDriver = TFraming;
    // The frames are RTU frames (with a CRC; no transaction identifiers).
    static constexpr bool kRTU = kOverTcp;
    // The line is a serial line (quiet times, line settings).
    static constexpr bool kSerial = false;

    std::string Start(const std::vector<std::string>& SimArgs) {
        args = kOverTcp ? Join({"--rtu-over-tcp"}, SimArgs) : SimArgs;
        std::string error = Sim.Start(MBSIM_PATH, Join({"--tcp", "127.0.0.1:0"}, args));
        if (!error.empty())
            return error;
        Port = std::make_unique<TNetworkPort>(nullptr);
        Port->SetHostName("127.0.0.1");
        Port->SetPortNumber(Sim.GetPort());
        Port->SetTimeout(300);
        Port->SetReconnectInterval(200);
        if (BeforeOpen)
            BeforeOpen(*Port);
        Port->SetActive(true);
        return "";
    }
    // The simulator again on the same loopback port, with ExtraArgs added.
    std::string Restart(const std::vector<std::string>& ExtraArgs) {
        const std::string where = "127.0.0.1:" + std::to_string(Port->GetPort());
        return Sim.Start(MBSIM_PATH, Join(Join({"--tcp", where}, args), ExtraArgs));
    }

    TMbsimProcess Sim;
    std::unique_ptr<TNetworkPort> Port;
    std::vector<std::string> args;
    // Settings a test gives the port before it first opens (none when empty).
    std::function<void(TNetworkPort&)> BeforeOpen;
};
using TTcpLink = TNetworkLink<TModBusTCPDriver, false>;
using TRtuTcpLink = TNetworkLink<TModBusRTUDriver, true>;

// Modbus RTU: the simulator on one end of a serial line pair, the serial port on the
// other.
struct TRtuLink {
    using TDriver = TModBusRTUDriver;
    static constexpr bool kRTU = true;
    static constexpr bool kSerial = true;

    std::string Start(const std::vector<std::string>& SimArgs) {
        std::string error = Pair.Start();
        if (!error.empty())
            return error;
        error = Sim.Start(MBSIM_PATH, Join({"--rtu", Pair.DeviceB()}, SimArgs));
        if (!error.empty())
            return error;
        Port = std::make_unique<TSerialPortDriver>(nullptr);
        Port->SetComPort(Pair.PortA());
        if (BeforeOpen)
            BeforeOpen(*Port);
        Port->SetActive(true);
        return Port->GetActive() ? ""
                                 : "serial port did not open: " + Port->GetLastOSErrorMessage();
    }

    TSerialPair Pair;
    TMbsimProcess Sim;
    std::unique_ptr<TSerialPortDriver> Port;
    // Settings a test gives the port before it first opens (none when empty).
    std::function<void(TSerialPortDriver&)> BeforeOpen;
};

// A driver on one of the links above with the tags it serves. Release takes them down
// in an order no thread trips over: the tags leave the driver before they are
// destroyed, and the port goes (its threads joined) before the driver.
template <class TLink, class TDriver> struct TLinkedDriver {
    void Release() {
        for (auto& tag : Tags)
            tag->SetProtocolDriver(nullptr);
        Tags.clear();
        if (Drv)
            Drv->SetCommPort(nullptr);
        Link.Port.reset();
        Drv.reset();
    }

    TLink Link;
    std::unique_ptr<TDriver> Drv;
    std::vector<std::unique_ptr<TPLCTagNumber>> Tags;
};
