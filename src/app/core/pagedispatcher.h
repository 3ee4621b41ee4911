// The page dispatcher: acts on the page's messages, one at a time, as the page
// extension hands them over (activate_mbregs, read_mbreg, write_mbreg, read_var,
// write_var; write_var("TREND", "10|11") shows the trend view with those entries), and
// makes the page calls that answer them. A message the page got wrong
// (a number it cannot read, a register it never activated) is answered the page's way
// (updateMBRegWrite with "not sent: ...") and shown in the status bar or the "Invalid
// value" box; an error of the register list is reported, and the rest of the list
// still applies.
//
// Threads: the main thread only.
#pragma once

#include <string>
#include <vector>

class IAppEnvironment;
class IAppWindow;
class TDeviceSwitch;
class TLinkDoctor;
class TPageRegisters;
class TTrend;

class TPageDispatcher {
public:
    TPageDispatcher(TPageRegisters& Registers, TDeviceSwitch& Devices, TLinkDoctor& Doctor,
                    TTrend& Trend, IAppWindow& Window, IAppEnvironment& Environment);
    TPageDispatcher(const TPageDispatcher&) = delete;
    TPageDispatcher& operator=(const TPageDispatcher&) = delete;

    // Acts on one page message; answers the engine's handled flag (false for an
    // unknown message, a number it cannot read, or a read of a register not active).
    bool Dispatch(const std::string& Name, const std::vector<std::string>& Args);

private:
    bool WriteRegister(const std::string& Address, const std::string& Value);
    bool ReadRegister(const std::string& Address);
    void ReadVar(const std::string& Name);
    void WriteVar(const std::string& Name, const std::string& Value);

    TPageRegisters& FRegisters;
    TDeviceSwitch& FDevices;
    TLinkDoctor& FDoctor;
    TTrend& FTrend;
    IAppWindow& FWindow;
    IAppEnvironment& FEnvironment;
};
