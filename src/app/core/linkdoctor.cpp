#include "linkdoctor.h"

#include "apphost.h"
#include "deviceswitch.h"
#include "inifile.h"
#include "modbuscapture.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "pageprotocol.h"
#include "pathtext.h"
#include "settings.h"
#include "textutils.h"

#include <chrono>

namespace {

// Debug lines: a hint when it first appears; a capture that starts or stops, with its
// file.
constexpr const char* SDbgLinkHintFmt = "Link hint: %s";
constexpr const char* SDbgCaptureStartedFmt = "Capture started: %s";
constexpr const char* SDbgCaptureStoppedFmt = "Capture stopped: %s";

} // namespace

TLinkDoctor::TLinkDoctor(TDeviceSwitch& Devices, IAppWindow& Window, IAppEnvironment& Environment)
    : FDevices(Devices), FWindow(Window), FEnvironment(Environment) {}

TLinkDoctor::~TLinkDoctor() = default;

TLinkReport TLinkDoctor::Report() const {
    TLinkReport report = MakeLinkReport(FDevices.CurrentDriver(), CaptureFile());
    if (FDevices.CurrentDevice() == SComDevTLS)
        AddTlsToReport(report, FDevices.TlsReport());
    return report;
}

TLinkReport TLinkDoctor::Tick() {
    if (FCapture && !FCapture->GetError().empty()) {
        const std::string error = FCapture->GetError();
        StopCapture();
        TellUser(FWindow, FEnvironment, error);
    }
    TLinkReport report = Report();
    // Each hint is told once, when it appears; one that went away may be told again.
    std::set<std::pair<int32_t, int32_t>> holding;
    for (const TLinkHint& hint : report.Hints) {
        const auto key = std::make_pair(hint.Station, static_cast<int32_t>(hint.Kind));
        holding.insert(key);
        if (FHintsTold.count(key) == 0)
            FEnvironment.DebugLine(FormatText(SDbgLinkHintFmt, hint.Text.c_str()));
    }
    FHintsTold = std::move(holding);
    return report;
}

void TLinkDoctor::ResetFigures() {
    if (TModBusDriver* driver = FDevices.CurrentDriver())
        driver->GetLinkStats().Reset();
    FHintsTold.clear();
}

void TLinkDoctor::StartCapture() {
    StopCapture();
    if (!FSettingsFile)
        return;
    // Beside the settings file in use (its folder is made on the first close, so a
    // first capture may have to make it).
    const std::string settings = FSettingsFile->GetFileName();
    if (const std::string refusal = MakeSettingsFolder(settings); !refusal.empty()) {
        TellUser(FWindow, FEnvironment, refusal);
        return;
    }
    // The capture file refuses to open with Exception.
    RunReported(FWindow, FEnvironment, [&] {
        const std::string folder = TextOfPath(PathOfText(settings).parent_path());
        FCapture = std::make_shared<TModbusCapture>(
            CaptureFileName(folder.empty() ? "." : folder, std::chrono::system_clock::now()));
        FDevices.RtuDriver()->SetCapture(FCapture);
        FDevices.TcpDriver()->SetCapture(FCapture);
        FDevices.RtuTcpDriver()->SetCapture(FCapture);
        FEnvironment.DebugLine(FormatText(SDbgCaptureStartedFmt, FCapture->GetFileName().c_str()));
    });
}

void TLinkDoctor::StopCapture() {
    if (!FCapture)
        return;
    FDevices.RtuDriver()->SetCapture(nullptr);
    FDevices.TcpDriver()->SetCapture(nullptr);
    FDevices.RtuTcpDriver()->SetCapture(nullptr);
    FEnvironment.DebugLine(FormatText(SDbgCaptureStoppedFmt, FCapture->GetFileName().c_str()));
    FCapture.reset();
}

std::string TLinkDoctor::CaptureFile() const {
    return FCapture ? FCapture->GetFileName() : std::string();
}
