#include "appcore.h"

#include "apphost.h"
#include "settings.h"

#include <exception>

namespace {

// The debug line once the window has started.
constexpr const char* SDbgWindowStarted = "ODS: MainForm Created";

} // namespace

TAppCore::TAppCore(IAppWindow& Window, IAppEnvironment& Environment)
    : FWindow(Window), FEnvironment(Environment), FRegisters(Window, Environment),
      FDevices(FRegisters, Window, Environment), FDoctor(FDevices, Window, Environment),
      FPages(FRegisters, FDevices, FDoctor, Window, Environment) {
    FDevices.SetOnLinkChosen([this] { FDoctor.ForgetHints(); });
}

TAppCore::~TAppCore() {
    Shutdown();
}

void TAppCore::Start(const std::string& IniFileName) {
    FSettings = std::make_unique<TIniFile>(IniFileName);
    FDoctor.SetSettingsFile(FSettings.get());
    const TWindowSettings window = ReadWindowSettings(*FSettings, FWindow.GetWindowBounds());
    FWindow.SetWindowBounds(window.Bounds);
    FPageFile = window.HTML;
    FCaption = window.AppCaption;
    FDevices.SetStation(window.ModbusID);
    FRegisters.SetSingleWriteFunction(static_cast<uint32_t>(window.ModbusWriteFC));
    const TCommSettings comm = ReadCommSettings(*FSettings);
    FDevices.ApplySettings(comm);
    // Capturing from the start, so the first exchanges with the device are kept too.
    if (comm.Capture)
        FDoctor.StartCapture();
    FDevices.Choose(comm.ComDev);
    FWindow.SetDeveloperPanelVisible(window.Dev);
    FDevices.ShowDeviceText();
    FDevices.UpdateLinkState();
    FEnvironment.DebugLine(SDbgWindowStarted);
}

void TAppCore::WriteSettings() {
    if (!FSettings)
        return;
    // The user's folder is made on the first close.
    if (const std::string refusal = MakeSettingsFolder(FSettings->GetFileName());
        !refusal.empty()) {
        FEnvironment.DebugLine(refusal);
        return;
    }
    // The settings file refuses a write with Exception.
    try {
        FDevices.SaveSettings(*FSettings);
        WriteWindowBounds(*FSettings, FWindow.GetWindowBounds());
    } catch (const std::exception& e) {
        FEnvironment.DebugLine(e.what());
    }
}

void TAppCore::Shutdown() {
    FRegisters.Quiet();
    // The ports close first: from then on no scan step waits for the device, so
    // freeing the tags (one registration batch per driver) and stopping the drivers'
    // threads never wait on a device that does not answer.
    FDevices.Shutdown();
    FRegisters.Release();
}

void TAppCore::PageLoaded() {
    FDevices.UpdateLinkState(true);
}
