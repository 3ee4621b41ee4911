#include "deviceswitch.h"

#include "apphost.h"
#include "inifile.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "networkport.h"
#include "pagebridge.h"
#include "pageprotocol.h"
#include "pageregisters.h"
#include "serialport.h"
#include "settings.h"
#include "textutils.h"

#include <exception>

namespace {

// The traffic log files of the two ports.
constexpr const char* SLogFileSerial = "mb_serial.log";
constexpr const char* SLogFileTCP = "mb_tcp.log";
// The status strip's text of the device: host and port number, or the serial device;
// then the station. No device: SComDevNone.
constexpr const char* SDeviceTextTCPFmt = "TCP: %s:%d / ID: %d";
constexpr const char* SDeviceTextTLSFmt = "TLS: %s:%d / ID: %d";
constexpr const char* SDeviceTextRTUTCPFmt = "RTUTCP: %s:%d / ID: %d";
constexpr const char* SDeviceTextRTUFmt = "RTU: %s / ID: %d";
// The link's name in the Link view, LINK_STATS and capture lines: host and port
// number, or the serial device.
constexpr const char* SLinkNameTCPFmt = "TCP %s:%d";
constexpr const char* SLinkNameTLSFmt = "TLS %s:%d";
constexpr const char* SLinkNameRTUTCPFmt = "RTUTCP %s:%d";
// The link state of a TLS device whose last handshake failed: the sentence of why.
constexpr const char* SLinkStateTlsFailedFmt = "failed TLS: %s";
// Debug lines: a TLS failure or warning when it first appears.
constexpr const char* SDbgTlsFmt = "Modbus TLS: %s";
constexpr const char* SLinkNameRTUFmt = "RTU %s";
// The debug lines of the ports' events.
constexpr const char* SDbgSerialReadError = "Serial: Read Error";
constexpr const char* SDbgSerialWriteError = "Serial: Write Error";
constexpr const char* SDbgSerialPortOpened = "Serial: Port Opened";
constexpr const char* SDbgSerialPortClosed = "Serial: Port Closed";
constexpr const char* SDbgSerialCloseError = "Serial: Close Error";
constexpr const char* SDbgSerialDeviceLost = "Serial: Device Lost";
constexpr const char* SDbgTCPOpened = "Modbus TCP: Opened";
constexpr const char* SDbgTCPOpenError = "Modbus TCP: Open error";
constexpr const char* SDbgTCPClosed = "Modbus TCP: Closed";
constexpr const char* SDbgTCPCloseError = "Modbus TCP: Close error";
constexpr const char* SDbgTCPDisconnected = "Modbus TCP: Disconnected";
// A serial device that cannot be opened yet: its name and the system's reason.
constexpr const char* SSerialAwaitedFmt = "Serial device %s cannot be opened (%s): waiting for it";

// The debug lines a port's events write (null: none).
struct TPortTexts {
    const char* ReadError;
    const char* WriteError;
    const char* Opened;
    const char* OpenError;
    const char* Closed;
    const char* CloseError;
    const char* Lost;
};

const TPortTexts SerialPortTexts = {.ReadError = SDbgSerialReadError,
                                    .WriteError = SDbgSerialWriteError,
                                    .Opened = SDbgSerialPortOpened,
                                    .OpenError = nullptr,
                                    .Closed = SDbgSerialPortClosed,
                                    .CloseError = SDbgSerialCloseError,
                                    .Lost = SDbgSerialDeviceLost};
const TPortTexts TcpPortTexts = {.ReadError = nullptr,
                                 .WriteError = nullptr,
                                 .Opened = SDbgTCPOpened,
                                 .OpenError = SDbgTCPOpenError,
                                 .Closed = SDbgTCPClosed,
                                 .CloseError = SDbgTCPCloseError,
                                 .Lost = SDbgTCPDisconnected};

} // namespace

// The handlers of one port's events: each writes its debug line, and those that may
// change the link (opened, failed to open, closed, lost) set the indicator and tell
// the link state.
class TDeviceSwitch::TPortEvents {
public:
    TPortEvents(TDeviceSwitch& Switch, TCommPortDriver* Port, const TPortTexts& Texts)
        : FSwitch(Switch), FPort(Port), FTexts(Texts) {
        Port->SetOnCommErrorReading(MakeHandler<&TPortEvents::ReadError>(this));
        Port->SetOnCommErrorWriting(MakeHandler<&TPortEvents::WriteError>(this));
        Port->SetOnCommPortOpened(MakeHandler<&TPortEvents::Opened>(this));
        Port->SetOnCommPortOpenError(MakeHandler<&TPortEvents::OpenError>(this));
        Port->SetOnCommPortClosed(MakeHandler<&TPortEvents::Closed>(this));
        Port->SetOnCommPortCloseError(MakeHandler<&TPortEvents::CloseError>(this));
        Port->SetOnCommPortDisconnected(MakeHandler<&TPortEvents::Lost>(this));
    }
    // The port's events reach nobody from here on.
    void Unbind() {
        FPort->SetOnCommErrorReading({});
        FPort->SetOnCommErrorWriting({});
        FPort->SetOnCommPortOpened({});
        FPort->SetOnCommPortOpenError({});
        FPort->SetOnCommPortClosed({});
        FPort->SetOnCommPortCloseError({});
        FPort->SetOnCommPortDisconnected({});
    }

private:
    void ReadError(TIOResult) { Line(FTexts.ReadError); }
    void WriteError(TIOResult) { Line(FTexts.WriteError); }
    void Opened(TObject*) { LinkEvent(FTexts.Opened, true); }
    void OpenError(TObject*) { LinkEvent(FTexts.OpenError, false); }
    void Closed(TObject*) { LinkEvent(FTexts.Closed, false); }
    void CloseError(TObject*) { Line(FTexts.CloseError); }
    void Lost(TObject*) { LinkEvent(FTexts.Lost, false); }

    void Line(const char* Text) {
        if (Text)
            FSwitch.FEnvironment.DebugLine(Text);
    }
    void LinkEvent(const char* Text, bool CommOk) {
        Line(Text);
        FSwitch.LinkEvent(CommOk);
    }

    TDeviceSwitch& FSwitch;
    TCommPortDriver* FPort;
    const TPortTexts& FTexts;
};

// Closing and opening ports on the main thread raises their events before the ports say
// what they are: while a section lasts the link state is not told; when the outermost
// one ends, it is, and the registers learn that they were registered anew.
class TDeviceSwitch::TSwitchSection {
public:
    explicit TSwitchSection(TDeviceSwitch& Switch) : FSwitch(Switch), FOuter(!Switch.FSwitching) {
        FSwitch.FSwitching = true;
    }
    ~TSwitchSection() {
        if (!FOuter)
            return;
        FSwitch.FSwitching = false;
        try {
            FSwitch.UpdateLinkState();
            FSwitch.FRegisters.RegistrationsChanged();
        } catch (const std::exception& e) {
            FSwitch.FEnvironment.DebugLine(e.what());
        }
    }
    TSwitchSection(const TSwitchSection&) = delete;
    TSwitchSection& operator=(const TSwitchSection&) = delete;

private:
    TDeviceSwitch& FSwitch;
    bool FOuter;
};

TDeviceSwitch::TDeviceSwitch(TPageRegisters& Registers, IAppWindow& Window,
                             IAppEnvironment& Environment)
    : FRegisters(Registers), FWindow(Window), FEnvironment(Environment) {
    FSerialPort = new TSerialPortDriver(&FParts);
    FSerialPort->SetLogFile(SLogFileSerial);
    FSerialPort->SetTimeout(kDefSerialTimeoutMs);
    FSerialPort->SetAwaitDevice(true);
    FSerialEvents = std::make_unique<TPortEvents>(*this, FSerialPort, SerialPortTexts);

    FTcpPort = new TNetworkPort(&FParts);
    FTcpPort->SetLogFile(SLogFileTCP);
    FTcpPort->SetExclusive(false);
    FTcpEvents = std::make_unique<TPortEvents>(*this, FTcpPort, TcpPortTexts);

    FRtuDriver = new TModBusRTUDriver(&FParts);
    FRtuDriver->SetCommPort(FSerialPort);
    FRtuDriver->SetIsReadOnly(false);
    FTcpDriver = new TModBusTCPDriver(&FParts);
    FTcpDriver->SetCommPort(FTcpPort);
    FTcpDriver->SetIsReadOnly(false);
    FRtuTcpDriver = new TModBusRTUDriver(&FParts);
    FRtuTcpDriver->SetCommPort(FTcpPort);
    FRtuTcpDriver->SetIsReadOnly(false);
    FRtuTcpDriver->SetNetworkLink(true);
    FChosen.ComDev = SComDevNone;
}

TDeviceSwitch::~TDeviceSwitch() {
    Shutdown();
}

void TDeviceSwitch::Shutdown() {
    FSerialEvents->Unbind();
    FTcpEvents->Unbind();
    // From now on no scan step waits for the device.
    FSerialPort->SetActive(false);
    FTcpPort->SetActive(false);
}

// ---- Settings --------------------------------------------------------------------------

void TDeviceSwitch::ApplySettings(const TCommSettings& s) {
    // Both ports are still closed, so they accept every setting. A value a port
    // refuses is reported and the remaining settings still apply.
    auto apply = [this](auto&& Step) { RunReported(FWindow, FEnvironment, Step); };
    apply([&] { FSerialPort->SetComPort(s.ComPort); });
    apply([&] { FSerialPort->SetBaudRate(s.Baud); });
    apply([&] { FSerialPort->SetDataBits(s.DataBits); });
    apply([&] { FSerialPort->SetStopBits(s.StopBits); });
    apply([&] { FSerialPort->SetParity(s.Parity); });
    apply([&] { FSerialPort->SetLogActions(s.RTULog); });
    apply([&] { FSerialPort->SetRWTimeout(s.RtuAnswerPauseMs); });
    apply([&] { FSerialPort->SetTurnaround(s.RtuTurnaroundMs); });
    apply([&] { FTcpPort->SetHostName(s.IPAddr); });
    apply([&] { FTcpPort->SetPortNumber(s.IPPort); });
    apply([&] { FTcpPort->SetLogActions(s.TCPLog); });
    ApplyLinkSettings(s.Link);
    FTls = s.Tls;
    FTlsFolder = s.TlsFolder;
    FChosen.ComPort = s.ComPort;
    FChosen.IPAddr = s.IPAddr;
    FChosen.IPPort = s.IPPort;
}

void TDeviceSwitch::ApplyLinkSettings(const TLinkSettings& Link) {
    FSerialPort->SetTimeout(Link.TimeoutMs > 0 ? Link.TimeoutMs : kDefSerialTimeoutMs);
    FSerialPort->SetByteGap(Link.ByteGapMs);
    FTcpPort->SetTimeout(Link.TimeoutMs > 0 ? Link.TimeoutMs : kDefTcpTimeoutMs);
    FTcpPort->SetReadRetries(static_cast<uint32_t>(Link.Tries));
    FTcpPort->SetWriteRetries(static_cast<uint32_t>(Link.Tries));
    FTcpPort->SetReconnectInterval(Link.ReconnectMs);
    FRtuDriver->SetReadSomethingAlways(Link.KeepBusy);
    FTcpDriver->SetReadSomethingAlways(Link.KeepBusy);
    FRtuTcpDriver->SetReadSomethingAlways(Link.KeepBusy);
}

void TDeviceSwitch::SaveSettings(TIniFile& File) {
    TDeviceKeys keys = FChosen;
    keys.Station = FStation;
    WriteCommSettings(File, keys, FTls);
}

TTlsReport TDeviceSwitch::TlsReport() const {
    return CurrentDevice() == SComDevTLS ? FTcpPort->GetTlsReport() : TTlsReport{};
}

// ---- The device ------------------------------------------------------------------------

std::string TDeviceSwitch::CurrentDevice() const {
    if (FSerialPort->GetActive())
        return SComDevRTU;
    if (FTcpPort->GetActive())
        return FTcpPort->GetTlsOn() ? SComDevTLS : FRtuOverTcp ? SComDevRTUTCP : SComDevTCP;
    return SComDevNone;
}

void TDeviceSwitch::Choose(const std::string& Device) {
    TSwitchSection section(*this);
    FChosen.ComDev = Device;
    FSerialPort->SetActive(false);
    FTcpPort->SetActive(false);
    Open(Device);
}

void TDeviceSwitch::Setup(const std::string& Device, const std::string& SerialDevice,
                          const std::string& Host, uint16_t PortNumber, uint16_t Station) {
    TSwitchSection section(*this);
    FSerialPort->SetActive(false);
    FTcpPort->SetActive(false);
    SetStation(Station);
    const bool taken = RunReported(FWindow, FEnvironment, [&] {
        FTcpPort->SetHostName(Host);
        FTcpPort->SetPortNumber(PortNumber);
        FSerialPort->SetComPort(SerialDevice);
    });
    if (!taken)
        return; // the choice stored before stays
    FChosen = {Device, SerialDevice, Host, PortNumber, Station};
    Open(Device);
}

TModBusDriver* TDeviceSwitch::DriverFor(const std::string& Device) const {
    if (Device == SComDevNone)
        return nullptr;
    if (Device == SComDevRTUTCP)
        return FRtuTcpDriver;
    return Device == SComDevTCP || Device == SComDevTLS ? static_cast<TModBusDriver*>(FTcpDriver)
                                                        : static_cast<TModBusDriver*>(FRtuDriver);
}

void TDeviceSwitch::Open(const std::string& Device) {
    TModBusDriver* driver = DriverFor(Device);
    if (driver == nullptr)
        return;
    const bool tls = Device == SComDevTLS;
    if (tls && !TlsAvailable()) {
        TellUser(FWindow, FEnvironment, TlsFailureText(TTlsFailure::NotBuilt, TTlsDetails{}));
        return;
    }
    const bool rtuOverTcp = Device == SComDevRTUTCP;
    const bool network = tls || rtuOverTcp || Device == SComDevTCP;
    FTlsToldText.clear();
    FTlsToldWarning.clear();
    FLinkWasUp = false; // a port opened anew connects, it does not reconnect
    // A link chosen anew starts with figures of its own.
    const char* networkName = tls          ? SLinkNameTLSFmt
                              : rtuOverTcp ? SLinkNameRTUTCPFmt
                                           : SLinkNameTCPFmt;
    driver->SetLinkName(
        network ? FormatText(networkName, FTcpPort->GetHost().c_str(), FTcpPort->GetPort())
                : FormatText(SLinkNameRTUFmt, FSerialPort->GetCOMPort().c_str()));
    driver->GetLinkStats().Reset();
    if (FOnLinkChosen)
        FOnLinkChosen();
    RunReported(FWindow, FEnvironment, [&] {
        if (network) {
            FTcpPort->SetTls(tls, ResolveTlsFiles(FTls, FTlsFolder));
            FRtuOverTcp = rtuOverTcp;
            FTcpPort->SetActive(true);
            driver->SetCommPort(FTcpPort);
        } else {
            FSerialPort->SetActive(true);
            FRtuDriver->SetCommPort(FSerialPort);
            FAwaitTold = FSerialPort->DeviceAwaited();
            if (FAwaitTold)
                TellUser(FWindow, FEnvironment,
                         FormatText(SSerialAwaitedFmt, FSerialPort->GetCOMPort().c_str(),
                                    FSerialPort->GetLastOSErrorMessage().c_str()));
        }
        FCurrentDriver = driver;
        FRegisters.SetDriver(FCurrentDriver);
    });
}

void TDeviceSwitch::SetStation(int32_t Station) {
    FStation = Station;
    FRegisters.SetStation(Station);
}

std::string TDeviceSwitch::DeviceText() const {
    const std::string device = CurrentDevice();
    if (device == SComDevTCP || device == SComDevTLS || device == SComDevRTUTCP)
        return FormatText(device == SComDevTLS      ? SDeviceTextTLSFmt
                          : device == SComDevRTUTCP ? SDeviceTextRTUTCPFmt
                                                    : SDeviceTextTCPFmt,
                          FTcpPort->GetHost().c_str(), FTcpPort->GetPort(), FStation);
    if (device == SComDevRTU)
        return FormatText(SDeviceTextRTUFmt, FSerialPort->GetCOMPort().c_str(), FStation);
    return SComDevNone;
}

void TDeviceSwitch::ShowDeviceText() {
    FWindow.SetDeviceText(DeviceText());
}

// ---- The link --------------------------------------------------------------------------

TLinkPhase TDeviceSwitch::Phase() const {
    if (FSerialPort->GetActive()) {
        if (FSerialPort->ReallyActive())
            return lpConnected;
        // A device waited for since the port opened is still being connected.
        return FLinkWasUp ? lpLost : lpConnecting;
    }
    if (FTcpPort->GetActive()) {
        if (FTcpPort->ReallyActive())
            return lpConnected;
        return FLinkWasUp ? lpReconnecting : lpConnecting;
    }
    return lpClosed;
}

void TDeviceSwitch::UpdateLinkState(bool Always) {
    if (FSwitching)
        return;
    const TLinkPhase phase = Phase();
    if (phase == lpConnected)
        FLinkWasUp = true;
    // The device waited for is there: the notice saying so goes.
    if (phase == lpConnected && FAwaitTold) {
        FAwaitTold = false;
        FWindow.ShowNotice(std::string());
    }
    std::string text = LinkStateText(phase, CurrentDevice());
    if (CurrentDevice() == SComDevTLS)
        text = TlsLinkState(phase, text);
    if (Always || text != FLinkState) {
        FLinkState = text;
        FWindow.ExecuteJavaScript(UpdateLinkStateScript(text));
    }
    // What was read counts for one link: a link made anew before this was told of the
    // loss (another device chosen, a connection lost and made again) is the old one
    // lost first.
    const uint64_t link = phase != lpConnected       ? 0
                          : FSerialPort->GetActive() ? FSerialPort->GetLinkNumber()
                                                     : FTcpPort->GetLinkNumber();
    if (link != FRegisterLink)
        FRegisters.SetLinkUp(false);
    FRegisterLink = link;
    FRegisters.SetLinkUp(link != 0);
}

std::string TDeviceSwitch::TlsLinkState(TLinkPhase Phase, const std::string& Text) {
    const TTlsReport report = FTcpPort->GetTlsReport();
    // Each failure and the key's warning go to the debug output once, when they appear.
    if (!report.Text.empty() && report.Text != FTlsToldText)
        FEnvironment.DebugLine(FormatText(SDbgTlsFmt, report.Text.c_str()));
    FTlsToldText = report.Text;
    if (!report.KeyWarning.empty() && report.KeyWarning != FTlsToldWarning)
        FEnvironment.DebugLine(FormatText(SDbgTlsFmt, report.KeyWarning.c_str()));
    FTlsToldWarning = report.KeyWarning;
    if (Phase == lpConnected || report.Text.empty())
        return Text;
    return FormatText(SLinkStateTlsFailedFmt, report.Text.c_str());
}

void TDeviceSwitch::LinkEvent(bool CommOk) {
    FWindow.SetCommIndicator(CommOk);
    UpdateLinkState();
}
