/*
 * Routes each page message by name to a register or variable action and returns whether it was
 * handled. Register messages go through TPageRegisters, found by the page's own text in its list.
 * Variable messages go to the device switch, the link doctor, the trend or the window. Input the
 * page got wrong is answered through an updateMBRegWrite script and the status bar or the
 * invalid-value box.
 */
#include "pagedispatcher.h"

#include "apphost.h"
#include "deviceswitch.h"
#include "linkdoctor.h"
#include "pagebridge.h"
#include "pageprotocol.h"
#include "pageregisters.h"
#include "registerentry.h"
#include "textutils.h"
#include "trend.h"

namespace {

// The status bar's text for a page write to a register that is not activated.
constexpr const char* SUnknownModbusRegister = "Unknown modbus register";
// The debug line of a page write: the register's address, then the value.
constexpr const char* SDbgWriteMBRegFmt = "Write MBReg: %d:%d";
// The same for an entry of the longer form: its text, then the value's.
constexpr const char* SDbgWriteEntryFmt = "Write MBReg: %s:%s";

} // namespace

TPageDispatcher::TPageDispatcher(TPageRegisters& Registers, TDeviceSwitch& Devices,
                                 TLinkDoctor& Doctor, TTrend& Trend, IAppWindow& Window,
                                 IAppEnvironment& Environment)
    : FRegisters(Registers), FDevices(Devices), FDoctor(Doctor), FTrend(Trend), FWindow(Window),
      FEnvironment(Environment) {}

bool TPageDispatcher::Dispatch(const std::string& Name, const std::vector<std::string>& Args) {
    // A missing argument becomes an empty string, so a short argument list is never indexed past
    // its end; the empty text then fails number and entry parsing downstream.
    auto arg = [&](size_t i) { return i < Args.size() ? Args[i] : std::string(); };

    if (Name == SMsgWriteMBReg)
        return WriteRegister(arg(0), arg(1));
    if (Name == SMsgReadMBReg)
        return ReadRegister(arg(0));
    if (Name == SMsgActivateMBRegs) {
        // A refused piece is shown to the user, but the message still counts as handled.
        if (const std::string refusal = FRegisters.Activate(arg(0)); !refusal.empty())
            TellUser(FWindow, FEnvironment, refusal);
        return true;
    }
    if (Name == SMsgWriteVar) {
        WriteVar(arg(0), arg(1));
        return true;
    }
    if (Name == SMsgReadVar) {
        ReadVar(arg(0));
        return true;
    }
    return false;
}

bool TPageDispatcher::WriteRegister(const std::string& Address, const std::string& Value) {
    int32_t address = 0, value = 0;
    // Address "10" is plain, so Value must also read as an int32; "x" is refused here. Any other
    // address must parse as a register entry, and its Value is not checked until
    // TPageRegisters::Write.
    const bool plain = TryStrToInt32(Address, address);
    // A plain register needs a number; any other text must be an entry.
    if (plain ? !TryStrToInt32(Value, value) : !ParseRegisterEntry(Address).Ok) {
        // The page learns it with its own texts.
        FWindow.ExecuteJavaScript(
            UpdateMBRegWriteScript(Address, Value, WriteNotSentText(SStateInvalidValue)));
        FWindow.ShowInvalidValueMessage();
        return false;
    }
    if (plain)
        TimedDebugLine(FEnvironment, FormatText(SDbgWriteMBRegFmt, address, value));
    else
        TimedDebugLine(FEnvironment, FormatText(SDbgWriteEntryFmt, Address.c_str(), Value.c_str()));
    // The register is found by the page's own address text, so only activated registers match.
    if (TPLCTag* tag = FRegisters.List().FindText(Address)) {
        if (const std::string refusal =
                FRegisters.Write(tag, plain ? std::to_string(value) : Value);
            !refusal.empty())
            TellUser(FWindow, FEnvironment, refusal);
    } else {
        FWindow.InformError(SUnknownModbusRegister);
        FWindow.ExecuteJavaScript(UpdateMBRegWriteScript(plain ? std::to_string(address) : Address,
                                                         plain ? std::to_string(value) : Value,
                                                         WriteNotSentText(SStateNotActive)));
    }
    // Returns true even for a refused write or an inactive register, because the page has already
    // been answered; only unreadable input returns false.
    return true;
}

bool TPageDispatcher::ReadRegister(const std::string& Address) {
    if (TPLCTag* tag = FRegisters.List().FindText(Address)) {
        FRegisters.TellValue(tag);
        return true;
    }
    // No page call for a request that names no register.
    if (int32_t address = 0; !TryStrToInt32(Address, address) && !ParseRegisterEntry(Address).Ok)
        FWindow.InformError(SInvalidValueText);
    return false;
}

void TPageDispatcher::ReadVar(const std::string& Name) {
    if (Name == SVarComDev) {
        FWindow.ExecuteJavaScript(UpdateVarScript(Name, FDevices.CurrentDevice()));
    } else if (Name == SVarComDevList) {
        FWindow.ExecuteJavaScript(
            UpdateVarScript(Name, ComDevListText(FEnvironment.SerialDeviceNames())));
    } else if (Name == SVarLinkState) {
        // Refreshes the link state first so the text read next is current.
        FDevices.UpdateLinkState(); // the same text updateLinkState had
        FWindow.ExecuteJavaScript(UpdateVarScript(Name, FDevices.LinkState()));
    } else if (Name == SVarLinkStats) {
        FWindow.ExecuteJavaScript(UpdateVarScript(Name, LinkStatsJson(FDoctor.Report())));
    }
}

void TPageDispatcher::WriteVar(const std::string& Name, const std::string& Value) {
    // The checks are independent, but the names differ, so at most one applies; an unknown name
    // does nothing and Dispatch still returns true.
    if (Name == SVarComDev)
        FDevices.Choose(Value);
    if (Name == SVarSelectComDev)
        FWindow.PostDeviceDialog();
    if (Name == SVarTrend) {
        FTrend.SetEntries(Value);
        FWindow.ShowTrend();
    }
}
