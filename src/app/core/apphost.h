// What the program's core asks of its surroundings, as two small interfaces: the
// window (IAppWindow: its bounds, the developer panel, the status strip, the page's
// scripts, the dialogs) and the system (IAppEnvironment: the time of debug lines, the
// serial devices, the debug output). The Qt window implements IAppWindow and uses the
// system's own TSystemEnvironment; tests give recording stand-ins for both. With them,
// the helpers every part of the core uses for its reports.
//
// Threads: everything here is called on the main thread.
#pragma once

#include "settings.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// The text of the window's error box for a page write it cannot read, also the
// status bar's text for a page read whose address is no number.
inline constexpr const char* SInvalidValueText = "Invalid value";

// What the window does for the core.
class IAppWindow {
public:
    virtual ~IAppWindow() = default;

    // The window's position and client size.
    virtual TWindowBounds GetWindowBounds() = 0;
    virtual void SetWindowBounds(const TWindowBounds& Bounds) = 0;
    virtual void SetDeveloperPanelVisible(bool Visible) = 0;
    // Error text in the developer panel's status bar.
    virtual void InformError(const std::string& Text) = 0;
    // A text the user must see whatever panels show (a setting refused, a device
    // waited for): in the status strip beside the device text, until the next one.
    virtual void ShowNotice(const std::string& Text) = 0;
    // The "Comm" indicator: green when Ok, else gray.
    virtual void SetCommIndicator(bool Ok) = 0;
    // The status strip's text of the current device.
    virtual void SetDeviceText(const std::string& Text) = 0;
    // Runs Code in the page's main frame; dropped while no browser exists.
    virtual void ExecuteJavaScript(const std::string& Code) = 0;
    // The modal error box saying SInvalidValueText.
    virtual void ShowInvalidValueMessage() = 0;
    // Opens the device dialog after the current page message has been dealt with.
    virtual void PostDeviceDialog() = 0;
    // Shows the trend view (TAppCore::Trend) with the entries it holds now.
    virtual void ShowTrend() = 0;
};

// What the system gives the core.
class IAppEnvironment {
public:
    virtual ~IAppEnvironment() = default;

    // The current local date and time for debug lines.
    virtual std::string NowText() = 0;
    // The current moment, ms since 1970-01-01 UTC (the times of the trend's samples).
    virtual int64_t NowMs() = 0;
    // The names of the system's serial devices.
    virtual std::vector<std::string> SerialDeviceNames() = 0;
    // One diagnostic line.
    virtual void DebugLine(const std::string& Line) = 0;
};

// The system's own: the local clock, the serial device list, the debug output.
class TSystemEnvironment : public IAppEnvironment {
public:
    std::string NowText() override;
    int64_t NowMs() override;
    std::vector<std::string> SerialDeviceNames() override;
    void DebugLine(const std::string& Line) override;
};

// Tells the user Text, what was refused or failed: in the status bar, in the status
// strip's notice and on the debug output.
void TellUser(IAppWindow& Window, IAppEnvironment& Environment, const std::string& Text);

// Runs Step, a call on a lower layer that may refuse what the user chose (a port's
// setting or device, a capture file): the exception it raises (Exception, or what the
// system raises) is reported (TellUser) and goes no further. False when Step raised one.
template <class F> bool RunReported(IAppWindow& Window, IAppEnvironment& Environment, F&& Step) {
    try {
        Step();
        return true;
    } catch (const std::exception& e) {
        TellUser(Window, Environment, e.what());
        return false;
    }
}

// The debug line "(<now>): " + Text.
void TimedDebugLine(IAppEnvironment& Environment, const std::string& Text);

// Whether the per-value debug lines (register values, page writes) are written: with
// DEV=1, or when the environment variable SWebhmiTraceVariable is "1".
inline constexpr const char* SWebhmiTraceVariable = "WEBHMI_TRACE";
bool TraceWanted(bool Dev, const char* TraceVariable);
