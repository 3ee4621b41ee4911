// The link doctor as the developer panel and the page use it: the report of the
// current device's link (its figures and hints, linkview.h), the once-a-second tick
// that tells each hint on the debug output when it first appears and reports a capture
// that stopped by itself, the figures' reset, and the capture of every exchange of
// both Modbus drivers to a file beside the settings file.
//
// Threads: the main thread only. The drivers' threads write the figures and the
// capture under their own locks; this reads the figures and starts and stops the
// capture.
#pragma once

#include "linkview.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

class IAppEnvironment;
class IAppWindow;
class TDeviceSwitch;
class TIniFile;
class TModbusCapture;

class TLinkDoctor {
public:
    TLinkDoctor(TDeviceSwitch& Devices, IAppWindow& Window, IAppEnvironment& Environment);
    ~TLinkDoctor();
    TLinkDoctor(const TLinkDoctor&) = delete;
    TLinkDoctor& operator=(const TLinkDoctor&) = delete;

    // The settings file in use, beside which captures go; none (null) before start-up,
    // when no capture starts.
    void SetSettingsFile(const TIniFile* File) { FSettingsFile = File; }

    // The current link's figures and hints.
    TLinkReport Report() const;
    // Once a second: a hint that was not there before goes to the debug output, and a
    // capture that stopped by itself is reported. Returns the report for the view.
    TLinkReport Tick();
    // Forgets the current link's figures and the hints told of them.
    void ResetFigures();
    // A link chosen anew: its hints are told again.
    void ForgetHints() { FHintsTold.clear(); }

    // Starts writing every exchange of both drivers to a new capture file beside the
    // settings file (an error is reported); stops a capture running first.
    void StartCapture();
    void StopCapture();
    // The capture file being written, empty when none.
    std::string CaptureFile() const;

private:
    TDeviceSwitch& FDevices;
    IAppWindow& FWindow;
    IAppEnvironment& FEnvironment;
    const TIniFile* FSettingsFile = nullptr;
    // The capture running, if any, and the hints told on the debug output (station,
    // kind) that still hold.
    std::shared_ptr<TModbusCapture> FCapture;
    std::set<std::pair<int32_t, int32_t>> FHintsTold;
};
