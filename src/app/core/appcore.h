// The program's core without a toolkit: the parts of the main window that need no
// window, wired together, and the window's start-up and close steps with the settings
// file. The parts, each in its own header:
//   - TPageRegisters: the registers the page activated and what it is told of them;
//   - TDeviceSwitch: the ports, the Modbus drivers, the device chosen and its link;
//   - TLinkDoctor: the link's figures and hints, and the capture;
//   - TTrend: the registers' history for the trend view, the recorder, an opened
//     recording;
//   - TPageDispatcher: the page's messages.
// The window (IAppWindow) shows what they ask and the environment (IAppEnvironment)
// gives the clock, the serial devices and the debug output; both outlive the core.
//
// Threads: the main thread only.
#pragma once

#include "deviceswitch.h"
#include "inifile.h"
#include "linkdoctor.h"
#include "pagedispatcher.h"
#include "pageregisters.h"
#include "trend.h"

#include <memory>
#include <string>

class IAppEnvironment;
class IAppWindow;

class TAppCore {
public:
    TAppCore(IAppWindow& Window, IAppEnvironment& Environment);
    // Shuts down (Shutdown) if that was not done.
    ~TAppCore();
    TAppCore(const TAppCore&) = delete;
    TAppCore& operator=(const TAppCore&) = delete;

    // The window's start-up steps: settings file, bounds, page and caption, station,
    // per-value debug lines (TraceWanted), communication settings (each refused value
    // told to the user; a capture from the start, then opening the stored device),
    // developer panel, device text, link state and the debug line. ReadOnlyFileName,
    // when given, is a settings file the program cannot write (beside the program):
    // a key IniFileName does not hold is read from it.
    void Start(const std::string& IniFileName, const std::string& ReadOnlyFileName = "");
    // Writes the device keys, then the window bounds (to IniFileName only), making the settings
    // file's folder first when it is missing. A file that cannot be written is reported once on the
    // debug output; closing goes on. Nothing before Start.
    void WriteSettings();
    // Lets the device go: the page is told nothing more, the ports' and tags' events
    // reach nobody, both ports close and the register tags are freed. The window calls
    // it while it can still take events; calling it again does nothing more.
    void Shutdown();
    // The page has (re)loaded: it is told the link state.
    void PageLoaded();
    // About four times a second: the recorder writes what waited; a recording that
    // stopped by itself is reported.
    void TrendTick();
    // Starts recording the entries of List ("" for every entry the page activates) in
    // the user's data folder; what fails is reported. True when it runs.
    bool StartRecording(const std::string& List);
    // The capture's exchanges behind a point of Entry at TimeMs, as JSON
    // (CaptureExchangesJson): those of the current station in the captures beside the
    // settings file, in the ten seconds up to TimeMs, latest first.
    std::string ExchangesJson(const std::string& Entry, int64_t TimeMs) const;

    // The settings file in use (null before Start).
    const TIniFile* Settings() const { return FSettings.get(); }
    // The page to show (HTML of the settings, or the one given for this run).
    const std::string& PageFile() const { return FPageFile; }
    void SetPageFile(const std::string& Page) { FPageFile = Page; }
    // The window's caption once the page shows (APP_CAPTION).
    const std::string& Caption() const { return FCaption; }

    TPageRegisters& Registers() { return FRegisters; }
    TDeviceSwitch& Devices() { return FDevices; }
    TLinkDoctor& Doctor() { return FDoctor; }
    TPageDispatcher& Pages() { return FPages; }
    TTrend& Trend() { return FTrend; }
    // The environment's clock (ms since 1970-01-01 UTC).
    int64_t NowMs() const;

private:
    IAppWindow& FWindow;
    IAppEnvironment& FEnvironment;
    std::unique_ptr<TIniFile> FSettings;
    std::string FPageFile;
    std::string FCaption;
    // In this order: the switch moves the registers, the doctor reads the switch's
    // drivers, the dispatcher uses all three.
    TPageRegisters FRegisters;
    TDeviceSwitch FDevices;
    TLinkDoctor FDoctor;
    TTrend FTrend;
    TPageDispatcher FPages;
};
