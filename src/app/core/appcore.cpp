#include "appcore.h"

#include "apphost.h"
#include "capturelookup.h"
#include "pathtext.h"
#include "settings.h"

#include <exception>

namespace {

// The debug line once the window has started.
constexpr const char* SDbgWindowStarted = "ODS: MainForm Created";
// The debug line of a recording begun, before its file's name.
constexpr const char* SDbgRecordingStarted = "Recording started: ";
// Recording without a data folder (no home folder).
constexpr const char* SNoDataFolder = "Cannot record: the user's data folder is not known";

} // namespace

TAppCore::TAppCore(IAppWindow& Window, IAppEnvironment& Environment)
    : FWindow(Window), FEnvironment(Environment), FRegisters(Window, Environment),
      FDevices(FRegisters, Window, Environment), FDoctor(FDevices, Window, Environment),
      FPages(FRegisters, FDevices, FDoctor, FTrend, Window, Environment) {
    FDevices.SetOnLinkChosen([this] { FDoctor.ForgetHints(); });
    FRegisters.SetObservers(
        [this](const std::string& Name, double Value) {
            FTrend.Value(Name, Value, FEnvironment.NowMs());
        },
        [this](const std::string& Name, const std::string& State) {
            FTrend.State(Name, State, FEnvironment.NowMs());
        });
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
    const TRecordSettings record = ReadRecordSettings(*FSettings);
    FTrend.SetLimits(record.Limits);
    if (record.Record)
        StartRecording(record.Entries);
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
    FTrend.StopRecording(FEnvironment.NowMs());
    // The ports close first: from then on no scan step waits for the device, so
    // freeing the tags (one registration batch per driver) and stopping the drivers'
    // threads never wait on a device that does not answer.
    FDevices.Shutdown();
    FRegisters.Release();
}

void TAppCore::PageLoaded() {
    FDevices.UpdateLinkState(true);
}

void TAppCore::TrendTick() {
    if (const std::string stopped = FTrend.Tick(FEnvironment.NowMs()); !stopped.empty())
        TellUser(FWindow, FEnvironment, stopped);
}

bool TAppCore::StartRecording(const std::string& List) {
    const std::string folder = UserDataFolder();
    const std::string error = folder.empty()
                                  ? std::string(SNoDataFolder)
                                  : FTrend.StartRecording(folder, List, FEnvironment.NowMs());
    if (!error.empty()) {
        TellUser(FWindow, FEnvironment, error);
        return false;
    }
    TimedDebugLine(FEnvironment, SDbgRecordingStarted + FTrend.Recorder().FileName());
    return true;
}

std::string TAppCore::ExchangesJson(const std::string& Entry, int64_t TimeMs) const {
    TEntryWire wire;
    if (!FSettings || !EntryWire(Entry, FDevices.Station(), wire))
        return "[]";
    const std::string folder = TextOfPath(PathOfText(FSettings->GetFileName()).parent_path());
    constexpr int64_t kLookBackMs = 10000;
    constexpr size_t kExchanges = 5;
    return CaptureExchangesJson(FindExchanges(CaptureFilesIn(folder.empty() ? "." : folder), wire,
                                              TimeMs - kLookBackMs, TimeMs, kExchanges));
}

int64_t TAppCore::NowMs() const {
    return FEnvironment.NowMs();
}
