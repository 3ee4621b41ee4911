/*
 * Builds the serial and TCP ports, binds each to its Modbus driver, and connects both register
 * lists to whichever driver belongs to the chosen device. Settings come from the ini file at
 * FormCreate and go back to it at FormClose. Changing device runs inside a TSwitchSection: it
 * closes both ports and opens one, and the page hears of the link state only once, when the
 * section ends. Port events and link ticks keep the page's link text and the register states in
 * step with the link that is actually up. Page messages become register reads, writes and
 * activations, or variable reads and writes.
 */
#include "unit1core.h"

#include "crossdatetime.h"
#include "debugout.h"
#include "modbuscapture.h"
#include "modbuscodes.h"
#include "modbusserial.h"
#include "modbustcp.h"
#include "pagebridge.h"
#include "pathtext.h"
#include "plctagnumber.h"
#include "serialdevices.h"
#include "serialport.h"
#include "tcp_udpport.h"

#include <chrono>
#include <exception>
#include <filesystem>

// Only the ports and drivers are made here. The register lists exist only after FormCreate's
// CreateRegList calls, and SetModbusID and OpenComDev dereference those lists.
TForm1Core::TForm1Core(TComponent* AOwner) : TComponent(AOwner) {
    SerialPortDriver1 = new TSerialPortDriver(this);
    SerialPortDriver1->SetLogFile(SLogFileSerial);
    SerialPortDriver1->SetTimeout(100);
    SerialPortDriver1->SetOnCommErrorReading(
        MakeHandler<&TForm1Core::SerialPortDriver1CommErrorReading>(this));
    SerialPortDriver1->SetOnCommErrorWriting(
        MakeHandler<&TForm1Core::SerialPortDriver1CommErrorWriting>(this));
    SerialPortDriver1->SetOnCommPortOpened(
        MakeHandler<&TForm1Core::SerialPortDriver1CommPortOpened>(this));
    SerialPortDriver1->SetOnCommPortOpenError(
        MakeHandler<&TForm1Core::SerialPortDriver1CommPortOpenError>(this));
    SerialPortDriver1->SetOnCommPortClosed(
        MakeHandler<&TForm1Core::SerialPortDriver1CommPortClosed>(this));
    SerialPortDriver1->SetOnCommPortCloseError(
        MakeHandler<&TForm1Core::SerialPortDriver1CommPortCloseError>(this));
    SerialPortDriver1->SetOnCommPortDisconnected(
        MakeHandler<&TForm1Core::SerialPortDriver1CommPortDisconnected>(this));

    TCP_UDPPort1 = new TTCP_UDPPort(this);
    TCP_UDPPort1->SetLogFile(SLogFileTCP);
    TCP_UDPPort1->SetExclusive(false);
    TCP_UDPPort1->SetOnCommErrorReading(
        MakeHandler<&TForm1Core::TCP_UDPPort1CommErrorReading>(this));
    TCP_UDPPort1->SetOnCommErrorWriting(
        MakeHandler<&TForm1Core::TCP_UDPPort1CommErrorWriting>(this));
    TCP_UDPPort1->SetOnCommPortOpened(MakeHandler<&TForm1Core::TCP_UDPPort1CommPortOpened>(this));
    TCP_UDPPort1->SetOnCommPortOpenError(
        MakeHandler<&TForm1Core::TCP_UDPPort1CommPortOpenError>(this));
    TCP_UDPPort1->SetOnCommPortClosed(MakeHandler<&TForm1Core::TCP_UDPPort1CommPortClosed>(this));
    TCP_UDPPort1->SetOnCommPortCloseError(
        MakeHandler<&TForm1Core::TCP_UDPPort1CommPortCloseError>(this));
    TCP_UDPPort1->SetOnCommPortDisconnected(
        MakeHandler<&TForm1Core::TCP_UDPPort1CommPortDisconnected>(this));

    ModBusRTUDriver1 = new TModBusRTUDriver(this);
    ModBusRTUDriver1->SetCommPort(SerialPortDriver1);
    ModBusRTUDriver1->SetIsReadOnly(false);
    ModBusTCPDriver1 = new TModBusTCPDriver(this);
    ModBusTCPDriver1->SetCommPort(TCP_UDPPort1);
    ModBusTCPDriver1->SetIsReadOnly(false);

    // Register states and write outcomes reach the page as script calls. FormDestroy silences
    // these before the lists are freed.
    RegisterStates = std::make_unique<TRegisterStates>(
        [this](int32_t Address, const std::string& State) {
            ExecuteJavaScript(UpdateMBRegStateScript(Address, State));
        },
        [this](int32_t Address, int32_t Value, const std::string& State) {
            ExecuteJavaScript(
                UpdateMBRegWriteScript(std::to_string(Address), std::to_string(Value), State));
        });
}

// FormDestroy tests each member for null before using it, so it can run here even after an earlier
// call; the lists it freed are then skipped.
TForm1Core::~TForm1Core() {
    FormDestroy();
    Destroying();
}

void TForm1Core::FormDestroy() {
    // The window is going: the registers freed below tell the page nothing more.
    if (RegisterStates)
        RegisterStates->Silence();
    // The handlers are cleared before the ports close below, so closing a port calls no handler of
    // this object while it is being torn down.
    for (TCommPortDriver* port : {static_cast<TCommPortDriver*>(SerialPortDriver1),
                                  static_cast<TCommPortDriver*>(TCP_UDPPort1)}) {
        if (!port)
            continue;
        port->SetOnCommErrorReading({});
        port->SetOnCommErrorWriting({});
        port->SetOnCommPortOpened({});
        port->SetOnCommPortOpenError({});
        port->SetOnCommPortClosed({});
        port->SetOnCommPortCloseError({});
        port->SetOnCommPortDisconnected({});
    }
    // The list handlers are cleared too, so a tag's last change while the lists are freed calls no
    // handler here.
    for (TRegisterList* list : {StaticMBRegs.get(), DynamicMBRegs.get()}) {
        if (!list)
            continue;
        list->SetOnAsyncValueChange({});
        list->SetOnValueChange({});
        list->SetOnUpdate({});
    }
    // The ports close first: from then on no scan step waits for the device, so
    // freeing the tags (one registration batch per driver) and stopping the drivers'
    // threads never wait on a device that does not answer.
    if (SerialPortDriver1)
        SerialPortDriver1->SetActive(false);
    if (TCP_UDPPort1)
        TCP_UDPPort1->SetActive(false);
    DynamicMBRegs.reset();
    StaticMBRegs.reset();
}

// Any std::exception is turned into an error message and a debug line, and false is returned, so
// callers can go on with their remaining steps. Other exception types pass through.
template <class F> bool TForm1Core::Guarded(F&& Step) {
    try {
        Step();
        return true;
    } catch (const std::exception& e) {
        InformError(e.what());
        DebugLine(e.what());
        return false;
    }
}

// ---- Start-up and close ---------------------------------------------------------

void TForm1Core::CreateRegList(std::unique_ptr<TRegisterList>& List, bool FreeOnDelete) {
    // A new list has no driver until OpenComDev sets one and station 0 until SetModbusID sets it.
    // Reads use holding registers and writes use write-multiple. FreeOnDelete is true only for
    // DynamicMBRegs.
    List = std::make_unique<TRegisterList>();
    List->SetOnAsyncValueChange(MakeHandler<&TForm1Core::PLCTagNumberAsyncValueChange>(this));
    List->SetOnValueChange(MakeHandler<&TForm1Core::PLCTagNumberValueChange>(this));
    List->SetOnUpdate(MakeHandler<&TForm1Core::PLCTagNumberUpdate>(this));
    List->FreeOnDelete = FreeOnDelete;
    List->SetProtocolDriver(nullptr);
    List->SetMemReadFunction(mfReadHoldingRegisters);
    List->SetMemWriteFunction(mfWriteMultipleRegisters);
    List->SetPLCStation(0);
}

void TForm1Core::FormCreate(const std::string& IniFileName) {
    AppIniFile = std::make_unique<TIniFile>(IniFileName);
    const TFormSettings settings = ReadFormSettings(*AppIniFile, GetFormBounds());
    SetFormBounds(settings.Bounds);
    FHTMLFile = settings.HTML;
    FAppCaption = settings.AppCaption;
    // The lists must exist before SetModbusID and LoadCommSettings, since both reach them;
    // LoadCommSettings does so through SetComDev and OpenComDev.
    CreateRegList(StaticMBRegs, false);
    CreateRegList(DynamicMBRegs, true);
    SetModbusID(settings.ModbusID);
    LoadCommSettings(*AppIniFile);
    SetDeveloperPanelVisible(settings.Dev);
    Taeller = 0;
    FCanClose = false;
    FClosing = false;
    // The info text and link state go out only after the device was opened by LoadCommSettings.
    UpdateComDevInfo();
    UpdateLinkState();
    DebugLine(SDbgMainFormCreated);
}

void TForm1Core::FormClose() {
    if (!AppIniFile)
        return;
    try {
        // The settings folder is made before writing, so the first close can save.
        MakeSettingsFolder(AppIniFile->GetFileName()); // the user's folder on the first close
        SaveCommSettings(*AppIniFile);
        WriteFormBounds(*AppIniFile, GetFormBounds());
    } catch (const std::exception& e) {
        DebugLine(e.what());
    }
}

// ---- Settings ----------------------------------------------------------------------

void TForm1Core::LoadCommSettings(TIniFile& IniFile) {
    const TCommSettings s = ReadCommSettings(IniFile);
    // Both ports are still closed, so they accept every setting. A value a port
    // refuses is reported and the remaining settings still apply.
    Guarded([&] { SerialPortDriver1->SetComPort(s.ComPort); });
    Guarded([&] { SerialPortDriver1->SetBaudRate(s.Baud); });
    Guarded([&] { SerialPortDriver1->SetDataBits(s.DataBits); });
    Guarded([&] { SerialPortDriver1->SetStopBits(s.StopBits); });
    Guarded([&] { SerialPortDriver1->SetParity(s.Parity); });
    Guarded([&] { SerialPortDriver1->SetLogActions(s.RTULog); });
    Guarded([&] { TCP_UDPPort1->SetHostName(s.IPAddr); });
    Guarded([&] { TCP_UDPPort1->SetPortNumber(s.IPPort); });
    Guarded([&] { TCP_UDPPort1->SetLogActions(s.TCPLog); });
    // Capturing from the start, so the first exchanges with the device are kept too.
    if (s.Capture)
        StartCapture();
    // The device opens last, after every port setting, so the port it opens uses the host, port
    // and COM values just loaded.
    SetComDev(s.ComDev);
}

void TForm1Core::SaveCommSettings(TIniFile& IniFile) {
    // The device saved is the one whose port is active now, which may differ from the one loaded;
    // a port that failed to open saves as none.
    WriteCommSettings(IniFile, GetComDev(), SerialPortDriver1->GetCOMPort(),
                      TCP_UDPPort1->GetHost(), TCP_UDPPort1->GetPort());
}

// ---- Communication device ------------------------------------------------------------

std::string TForm1Core::GetComDev() {
    // SetComDev and SetupComDev close both ports before opening one, so through them at most one
    // is active. Serial is asked first.
    if (SerialPortDriver1->GetActive())
        return SComDevRTU;
    if (TCP_UDPPort1->GetActive())
        return SComDevTCP;
    return SComDevNone;
}

// Only the outermost section clears FSwitching. When it ends, it sends the link state once and
// tells RegisterStates that registrations changed. UpdateLinkState does nothing while FSwitching
// is set, so the closed and opened events fired inside do not reach the page. Exceptions are
// caught because this runs in a destructor.
class TForm1Core::TSwitchSection {
public:
    explicit TSwitchSection(TForm1Core& Form) : FForm(Form), FOuter(!Form.FSwitching) {
        FForm.FSwitching = true;
    }
    ~TSwitchSection() {
        if (!FOuter)
            return;
        FForm.FSwitching = false;
        try {
            FForm.UpdateLinkState();
            FForm.RegisterStates->RegistrationsChanged();
        } catch (const std::exception& e) {
            FForm.DebugLine(e.what());
        }
    }
    TSwitchSection(const TSwitchSection&) = delete;
    TSwitchSection& operator=(const TSwitchSection&) = delete;

private:
    TForm1Core& FForm;
    bool FOuter;
};

void TForm1Core::SetComDev(const std::string& CD) {
    TSwitchSection section(*this);
    // Both ports close first, so the device chosen next is the only one open.
    SerialPortDriver1->SetActive(false);
    TCP_UDPPort1->SetActive(false);
    OpenComDev(CD);
}

TModBusDriver* TForm1Core::DriverFor(const std::string& CD) {
    if (CD == SComDevNone)
        return nullptr;
    return CD == SComDevTCP ? static_cast<TModBusDriver*>(ModBusTCPDriver1)
                            : static_cast<TModBusDriver*>(ModBusRTUDriver1);
}

void TForm1Core::OpenComDev(const std::string& CD) {
    TModBusDriver* driver = DriverFor(CD);
    // For none, nothing else happens and both ports stay closed as the caller left them.
    if (driver == nullptr)
        return;
    FLinkWasUp = false; // a port opened anew connects, it does not reconnect
    // A link chosen anew starts with figures of its own.
    driver->SetLinkName(CD == SComDevTCP
                            ? SComDevTCP + std::string(SLinkNameSep) + TCP_UDPPort1->GetHost() +
                                  SComDevInfoHostPortSep + std::to_string(TCP_UDPPort1->GetPort())
                            : SComDevRTU + std::string(SLinkNameSep) +
                                  SerialPortDriver1->GetCOMPort());
    // The new link's figures and told hints start empty, so hints from the old link are not taken
    // as already told.
    driver->GetLinkStats().Reset();
    FHintsTold.clear();
    // If opening the port throws, the step stops before CurrModbusDriver and the lists change, and
    // they keep the driver they had.
    Guarded([&] {
        if (CD == SComDevTCP) {
            TCP_UDPPort1->SetActive(true);
            ModBusTCPDriver1->SetCommPort(TCP_UDPPort1);
        } else {
            SerialPortDriver1->SetActive(true);
            ModBusRTUDriver1->SetCommPort(SerialPortDriver1);
        }
        CurrModbusDriver = driver;
        StaticMBRegs->SetProtocolDriver(CurrModbusDriver);
        DynamicMBRegs->SetProtocolDriver(CurrModbusDriver);
    });
}

void TForm1Core::SetupComDev(const std::string& CD, const std::string& CP,
                             const std::string& IPAddr, uint16_t IPPort, uint16_t ID) {
    // Every setting is applied while both ports are closed and inside one section, so the page
    // sees a single link state when it ends.
    TSwitchSection section(*this);
    SerialPortDriver1->SetActive(false);
    TCP_UDPPort1->SetActive(false);
    SetModbusID(ID);
    TCP_UDPPort1->SetHostName(IPAddr);
    TCP_UDPPort1->SetPortNumber(IPPort);
    SerialPortDriver1->SetComPort(CP);
    OpenComDev(CD);
}

void TForm1Core::SetModbusID(int32_t ID) {
    FModbusID = ID;
    StaticMBRegs->SetPLCStation(ID);
    DynamicMBRegs->SetPLCStation(ID);
}

std::string TForm1Core::ComDevInfoText() {
    const std::string device = GetComDev();
    if (device == SComDevTCP)
        return SComDevInfoTCP + TCP_UDPPort1->GetHost() + SComDevInfoHostPortSep +
               std::to_string(TCP_UDPPort1->GetPort()) + SComDevInfoID + std::to_string(FModbusID);
    if (device == SComDevRTU)
        return SComDevInfoRTU + SerialPortDriver1->GetCOMPort() + SComDevInfoID +
               std::to_string(FModbusID);
    return SComDevNone;
}

void TForm1Core::UpdateComDevInfo() {
    SetComDevInfoText(ComDevInfoText());
}

TLinkPhase TForm1Core::LinkPhase() {
    // Serial has no reconnecting phase: a port that is set active but not really active is lost.
    if (SerialPortDriver1->GetActive())
        return SerialPortDriver1->ReallyActive() ? lpConnected : lpLost;
    if (TCP_UDPPort1->GetActive()) {
        if (TCP_UDPPort1->ReallyActive())
            return lpConnected;
        // FLinkWasUp is cleared by OpenComDev and set once a connection is seen. A TCP port is
        // connecting until its first connection and reconnecting after a loss.
        return FLinkWasUp ? lpReconnecting : lpConnecting;
    }
    return lpClosed;
}

void TForm1Core::UpdateLinkState(bool Always) {
    if (FSwitching)
        return;
    const TLinkPhase phase = LinkPhase();
    if (phase == lpConnected)
        FLinkWasUp = true;
    const std::string text = LinkStateText(phase, GetComDev());
    if (Always || text != FLinkState) {
        FLinkState = text;
        ExecuteJavaScript(UpdateLinkStateScript(text));
    }
    // What was read counts for one link: a link made anew before this was told of the
    // loss (another device chosen, a connection lost and made again) is the old one
    // lost first.
    const uint64_t link = phase != lpConnected             ? 0
                          : SerialPortDriver1->GetActive() ? SerialPortDriver1->GetLinkNumber()
                                                           : TCP_UDPPort1->GetLinkNumber();
    if (link != FRegisterLink)
        RegisterStates->SetLinkUp(false);
    FRegisterLink = link;
    RegisterStates->SetLinkUp(link != 0);
}

void TForm1Core::PageLoaded() {
    UpdateLinkState(true);
}

// ---- Link doctor -----------------------------------------------------------------------

TLinkReport TForm1Core::LinkReport() {
    return MakeLinkReport(CurrModbusDriver, CaptureFile());
}

// A capture that reported an error is stopped here and the error is shown once. FCapture is null
// afterwards, so the next tick does not repeat it.
TLinkReport TForm1Core::LinkTick() {
    if (FCapture && !FCapture->GetError().empty()) {
        const std::string error = FCapture->GetError();
        StopCapture();
        InformError(error);
        DebugLine(error);
    }
    TLinkReport report = LinkReport();
    // Each hint is told once, when it appears; one that went away may be told again.
    std::set<std::pair<int32_t, int32_t>> holding;
    for (const TLinkHint& hint : report.Hints) {
        // Hints are keyed by station and kind. Only keys still present stay in FHintsTold, so a
        // hint that cleared and came back is told again.
        const auto key = std::make_pair(hint.Station, static_cast<int32_t>(hint.Kind));
        holding.insert(key);
        if (FHintsTold.count(key) == 0)
            DebugLine(SDbgLinkHint + hint.Text);
    }
    FHintsTold = std::move(holding);
    return report;
}

void TForm1Core::ResetLinkFigures() {
    if (CurrModbusDriver)
        CurrModbusDriver->GetLinkStats().Reset();
    FHintsTold.clear();
}

void TForm1Core::StartCapture() {
    // Any running capture ends first, so each start makes a new file. Without a settings file
    // there is no folder, and nothing starts.
    StopCapture();
    if (!AppIniFile)
        return;
    Guarded([&] {
        // Beside the settings file in use (its folder is made on the first close, so
        // a first capture may have to make it).
        const std::string settings = AppIniFile->GetFileName();
        MakeSettingsFolder(settings);
        const std::string folder = TextOfPath(PathOfText(settings).parent_path());
        // One capture object is shared by both drivers, so changing device keeps writing to the
        // same file. An empty folder falls back to the current directory.
        FCapture = std::make_shared<TModbusCapture>(
            CaptureFileName(folder.empty() ? "." : folder, std::chrono::system_clock::now()));
        for (TModBusDriver* driver : {static_cast<TModBusDriver*>(ModBusRTUDriver1),
                                      static_cast<TModBusDriver*>(ModBusTCPDriver1)})
            driver->SetCapture(FCapture);
        DebugLine(SDbgCaptureStarted + FCapture->GetFileName());
    });
}

void TForm1Core::StopCapture() {
    if (!FCapture)
        return;
    // The drivers give up their share before this one is released.
    for (TModBusDriver* driver : {static_cast<TModBusDriver*>(ModBusRTUDriver1),
                                  static_cast<TModBusDriver*>(ModBusTCPDriver1)})
        driver->SetCapture(nullptr);
    DebugLine(SDbgCaptureStopped + FCapture->GetFileName());
    FCapture.reset();
}

std::string TForm1Core::CaptureFile() const {
    return FCapture ? FCapture->GetFileName() : std::string();
}

// ---- Page messages -------------------------------------------------------------------

bool TForm1Core::DispatchPageMessage(const std::string& Name,
                                     const std::vector<std::string>& Args) {
    // A missing argument reads as empty text.
    auto arg = [&](size_t i) { return i < Args.size() ? Args[i] : std::string(); };

    if (Name == WRITE_MBREG_MESSAGE_NAME) {
        int32_t address = 0, value = 0;
        // A bad address or value is answered on the page as not sent, with the invalid-value text,
        // and false is returned.
        if (!TryStrToInt32(arg(0), address) || !TryStrToInt32(arg(1), value)) {
            // The page learns it with its own texts.
            ExecuteJavaScript(
                UpdateMBRegWriteScript(arg(0), arg(1), WriteNotSentText(SStateInvalidValue)));
            ShowInvalidValueMessage();
            return false;
        }
        TimedLine(SDbgWriteMBReg, std::to_string(address), std::to_string(value));
        // The static list is searched first, so an address in both lists resolves to the static
        // tag.
        TPLCTagNumber* tag = StaticMBRegs->Find(address);
        if (!tag)
            tag = DynamicMBRegs->Find(address);
        if (tag) {
            Guarded([&] { RegisterStates->Write(tag, value); });
        } else {
            InformError(SUnknownModbusRegister);
            ExecuteJavaScript(UpdateMBRegWriteScript(std::to_string(address), std::to_string(value),
                                                     WriteNotSentText(SStateNotActive)));
        }
        return true;
    }
    if (Name == READ_MBREG_MESSAGE_NAME) {
        int32_t address = 0;
        if (!TryStrToInt32(arg(0), address)) {
            // No page call for a request that names no register.
            InformError(SInvalidValueMsgBox);
            return false;
        }
        TPLCTagNumber* tag = StaticMBRegs->Find(address);
        if (!tag)
            tag = DynamicMBRegs->Find(address);
        // A read of an address with no tag returns false and makes no page call.
        if (!tag)
            return false;
        // The page gets the tag's current value rounded; no new read is made.
        JSUpdateMBReg(static_cast<int32_t>(tag->GetMemAddress()), RoundTagValue(tag->GetValue()));
        return true;
    }
    if (Name == ACTIVATE_MBREGS_MESSAGE_NAME) {
        // Activation runs guarded, and the loop after it still runs when Activate throws.
        Guarded([&] { DynamicMBRegs->Activate(arg(0), this, false); });
        // Every register made, also when a bad piece was refused.
        for (int32_t i = 0; i < DynamicMBRegs->Count(); ++i)
            RegisterStates->Watch(dynamic_cast<TPLCTagNumber*>(DynamicMBRegs->Items(i)));
        return true;
    }
    if (Name == WRITE_VAR_MESSAGE_NAME) {
        HandleWriteVar(arg(0), arg(1));
        return true;
    }
    if (Name == READ_VAR_MESSAGE_NAME) {
        HandleReadVar(arg(0));
        return true;
    }
    return false;
}

void TForm1Core::HandleReadVar(const std::string& V) {
    if (V == SVarComDev) {
        ExecuteJavaScript(UpdateVarScript(V, GetComDev()));
    } else if (V == SVarComDevList) {
        std::vector<std::string> list;
        LoadSerialPorts(list);
        ExecuteJavaScript(UpdateVarScript(V, ComDevListText(list)));
    } else if (V == SVarLinkState) {
        UpdateLinkState(); // the same text updateLinkState had
        ExecuteJavaScript(UpdateVarScript(V, FLinkState));
    } else if (V == SVarLinkStats) {
        ExecuteJavaScript(UpdateVarScript(V, LinkStatsJson(LinkReport())));
    }
}

void TForm1Core::HandleWriteVar(const std::string& V, const std::string& X) {
    // The two names are tested separately, with no else between them.
    if (V == SVarComDev)
        SetComDev(X);
    if (V == SVarSelectComDev)
        PostSelectComDev();
}

void TForm1Core::JSUpdateMBReg(int32_t Addr, int32_t Value) {
    ExecuteJavaScript(UpdateMBRegScript(Addr, Value));
}

// The list is replaced, not appended to.
void TForm1Core::LoadSerialPorts(std::vector<std::string>& List) {
    List = SystemSerialDeviceNames();
}

// ---- Value handlers of the register tags ---------------------------------------------

void TForm1Core::TimedLine(const char* Text, const std::string& Address, const std::string& Value) {
    // The line is made of the open mark, the date and time, the close mark, the text, the address,
    // the separator and the value.
    std::string line = SDbgTimeOpen;
    line += DTString();
    line += SDbgTimeClose;
    line += Text;
    line += Address;
    line += SDbgAddrValueSep;
    line += Value;
    DebugLine(line);
}

void TForm1Core::TagLine(const char* Text, TPLCTagNumber* tag) {
    TimedLine(Text, std::to_string(tag->GetMemAddress()),
              std::to_string(RoundTagValue(tag->GetValue())));
}

// Senders that are not TPLCTagNumber are ignored.
void TForm1Core::PLCTagNumberAsyncValueChange(TObject* Sender, const TArrayOfDouble& Value) {
    auto* tag = dynamic_cast<TPLCTagNumber*>(Sender);
    if (!tag)
        return;
    TagLine(SDbgPLCTagAsyncValueChange, tag);
    // The page gets the first value of the change, rounded, while the debug line shows the tag's
    // current value. An empty change only logs.
    if (!Value.empty())
        JSUpdateMBReg(static_cast<int32_t>(tag->GetMemAddress()), RoundTagValue(Value[0]));
}

void TForm1Core::PLCTagNumberValueChange(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender))
        TagLine(SDbgPLCTagValueChange, tag);
}

void TForm1Core::PLCTagNumberUpdate(TObject* Sender) {
    if (auto* tag = dynamic_cast<TPLCTagNumber*>(Sender))
        TagLine(SDbgPLCTagUpdate, tag);
}

// ---- Port event handlers ---------------------------------------------------------------

void TForm1Core::SerialPortDriver1CommErrorReading(TIOResult) {
    DebugLine(SDbgSerialReadError);
}
void TForm1Core::SerialPortDriver1CommErrorWriting(TIOResult) {
    DebugLine(SDbgSerialWriteError);
}
// Each open, close, open error and disconnect passes through here. During a device switch
// UpdateLinkState returns early, and the page hears the state when the section ends.
void TForm1Core::LinkEvent(bool CommOk) {
    SetCommOk(CommOk);
    UpdateLinkState();
}

void TForm1Core::SerialPortDriver1CommPortOpened(TObject*) {
    DebugLine(SDbgSerialPortOpened);
    LinkEvent(true);
}
// A failed serial open updates the link but writes no debug line, unlike the TCP case.
void TForm1Core::SerialPortDriver1CommPortOpenError(TObject*) {
    LinkEvent(false);
}
void TForm1Core::SerialPortDriver1CommPortClosed(TObject*) {
    DebugLine(SDbgSerialPortClosed);
    LinkEvent(false);
}
void TForm1Core::SerialPortDriver1CommPortCloseError(TObject*) {
    DebugLine(SDbgSerialCloseError);
}
void TForm1Core::SerialPortDriver1CommPortDisconnected(TObject*) {
    DebugLine(SDbgSerialDeviceLost);
    LinkEvent(false);
}
// TCP read and write errors are ignored, while serial ones are logged.
void TForm1Core::TCP_UDPPort1CommErrorReading(TIOResult) {}
void TForm1Core::TCP_UDPPort1CommErrorWriting(TIOResult) {}
void TForm1Core::TCP_UDPPort1CommPortOpened(TObject*) {
    DebugLine(SDbgTCPOpened);
    LinkEvent(true);
}
void TForm1Core::TCP_UDPPort1CommPortOpenError(TObject*) {
    DebugLine(SDbgTCPOpenError);
    LinkEvent(false);
}
void TForm1Core::TCP_UDPPort1CommPortClosed(TObject*) {
    DebugLine(SDbgTCPClosed);
    LinkEvent(false);
}
void TForm1Core::TCP_UDPPort1CommPortCloseError(TObject*) {
    DebugLine(SDbgTCPCloseError);
}
void TForm1Core::TCP_UDPPort1CommPortDisconnected(TObject*) {
    DebugLine(SDbgTCPDisconnected);
    LinkEvent(false);
}

std::string TForm1Core::DTString() {
    // Each timed debug line takes its date and time from here.
    return DateTimeToStr(CrossNow());
}

void TForm1Core::DebugLine(const std::string& Line) {
    DebugOutput(Line);
}
