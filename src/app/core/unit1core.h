// The main window's logic that needs no toolkit: start-up and close steps with the
// settings file, the communication device (ports, Modbus drivers, station number),
// the dispatcher of page messages with its page calls, and the register lists with
// their value handlers. The window (TForm1) derives from it and provides the few
// things only a window can do through the virtual operations at the end.
//
// Besides the values, the page is told what they are worth, when it defines the
// functions for it: each activated register's state, each write's outcome and the
// device link's state (pagestate.h). The link doctor keeps watch once a second
// (LinkTick): the link's figures and hints for the developer panel's Link view and
// LINK_STATS, a debug line for each hint when it first appears, and the capture of
// every exchange to a file beside the settings file (MODBUS_CAPTURE, or the panel).
// Everything here runs on the main thread.
#pragma once

#include "component.h"
#include "hsstrings.h"
#include "inifile.h"
#include "linkview.h"
#include "pagestate.h"
#include "registerlist.h"
#include "settings.h"
#include "tag.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TModbusCapture;
class TSerialPortDriver;
class TTCP_UDPPort;
class TModBusDriver;
class TModBusRTUDriver;
class TModBusTCPDriver;
class TPLCTagNumber;

// Names of the page messages.
inline constexpr const char* WRITE_MBREG_MESSAGE_NAME = SMsgWriteMBReg;
inline constexpr const char* READ_MBREG_MESSAGE_NAME = SMsgReadMBReg;
inline constexpr const char* ACTIVATE_MBREGS_MESSAGE_NAME = SMsgActivateMBRegs;
inline constexpr const char* WRITE_VAR_MESSAGE_NAME = SMsgWriteVar;
inline constexpr const char* READ_VAR_MESSAGE_NAME = SMsgReadVar;

class TForm1Core : public TComponent {
public:
    explicit TForm1Core(TComponent* AOwner);
    ~TForm1Core() override;

    // ---- Start-up and close ----
    // The window's start-up steps: settings file, bounds, page and caption, register
    // lists, station, communication settings (opening the stored device), developer
    // panel, counters, device text and the debug line.
    void FormCreate(const std::string& IniFileName);
    // Writes the device keys, then the window bounds, making the settings file's
    // folder first when it is missing. A file that cannot be written is reported once
    // on the debug output; closing goes on.
    void FormClose();
    // Unbinds the port and tag handlers, closes both ports and frees the register
    // tags. The window calls it from its destructor, while it can still take events;
    // calling it again does nothing.
    void FormDestroy();

    // ---- Settings ----
    void LoadCommSettings(TIniFile& IniFile);
    void SaveCommSettings(TIniFile& IniFile);

    // ---- Communication device ----
    // "RTU" when the serial port is open, else "TCP" when the TCP port is, else "???".
    std::string GetComDev();
    // Closes both ports, then opens the one CD names ("TCP", "???" = none, anything
    // else the serial port) and moves every register tag to its driver.
    void SetComDev(const std::string& CD);
    // Sets station, host, port number and serial device name with both ports
    // closed, then switches to CD. A rejected serial device name raises Exception.
    void SetupComDev(const std::string& CD, const std::string& CP, const std::string& IPAddr,
                     uint16_t IPPort, uint16_t ID);
    void SetModbusID(int32_t ID);
    int32_t GetModbusID() const { return FModbusID; }
    // The status-strip text of the current device.
    std::string ComDevInfoText();
    void UpdateComDevInfo();
    // The device link's phase now.
    TLinkPhase LinkPhase();
    // Tells the page (updateLinkState) and the register states a change of the link;
    // with Always, tells the page the state even when it did not change.
    void UpdateLinkState(bool Always = false);
    // The page has (re)loaded: it is told the link state.
    void PageLoaded();

    // ---- Link doctor ----
    // The current link's figures and hints.
    TLinkReport LinkReport();
    // Once a second: a hint that was not there before goes to the debug output, and a
    // capture that stopped by itself is reported. Returns the report for the view.
    TLinkReport LinkTick();
    // Forgets the current link's figures (and the hints told of them).
    void ResetLinkFigures();
    // Starts writing every exchange of both drivers to a new capture file beside the
    // settings file; an error is shown with InformError. Stops a capture running.
    void StartCapture();
    void StopCapture();
    // The capture file being written, empty when none.
    std::string CaptureFile() const;

    // ---- Page messages ----
    // Acts on one page message; answers the engine's handled flag.
    bool DispatchPageMessage(const std::string& Name, const std::vector<std::string>& Args);
    void HandleReadVar(const std::string& V);
    void HandleWriteVar(const std::string& V, const std::string& X);
    void JSUpdateMBReg(int32_t Addr, int32_t Value);

    // ---- Value handlers of the register tags ----
    void PLCTagNumberAsyncValueChange(TObject* Sender, const TArrayOfDouble& Value);
    void PLCTagNumberValueChange(TObject* Sender);
    void PLCTagNumberUpdate(TObject* Sender);

    // ---- Port event handlers ----
    void SerialPortDriver1CommErrorReading(TIOResult Error);
    void SerialPortDriver1CommErrorWriting(TIOResult Error);
    void SerialPortDriver1CommPortOpened(TObject* Sender);
    void SerialPortDriver1CommPortOpenError(TObject* Sender);
    void SerialPortDriver1CommPortClosed(TObject* Sender);
    void SerialPortDriver1CommPortCloseError(TObject* Sender);
    void SerialPortDriver1CommPortDisconnected(TObject* Sender);
    void TCP_UDPPort1CommErrorReading(TIOResult Error);
    void TCP_UDPPort1CommErrorWriting(TIOResult Error);
    void TCP_UDPPort1CommPortOpened(TObject* Sender);
    void TCP_UDPPort1CommPortOpenError(TObject* Sender);
    void TCP_UDPPort1CommPortClosed(TObject* Sender);
    void TCP_UDPPort1CommPortCloseError(TObject* Sender);
    void TCP_UDPPort1CommPortDisconnected(TObject* Sender);

    // The current local date and time for debug lines.
    virtual std::string DTString();

    // ---- Components and state ----
    TSerialPortDriver* SerialPortDriver1 = nullptr;
    TTCP_UDPPort* TCP_UDPPort1 = nullptr;
    TModBusRTUDriver* ModBusRTUDriver1 = nullptr;
    TModBusTCPDriver* ModBusTCPDriver1 = nullptr;
    TModBusDriver* CurrModbusDriver = nullptr;
    std::unique_ptr<TRegisterList> StaticMBRegs;
    std::unique_ptr<TRegisterList> DynamicMBRegs;
    // What the page is told of its registers and writes.
    std::unique_ptr<TRegisterStates> RegisterStates;
    std::unique_ptr<TIniFile> AppIniFile;
    bool FCanClose = false;
    bool FClosing = false;
    std::string FHTMLFile;
    std::string FAppCaption;
    int32_t FModbusID = 0;
    int32_t Taeller = 0;

protected:
    // ---- What the window provides ----
    virtual TFormBounds GetFormBounds() = 0;
    virtual void SetFormBounds(const TFormBounds& Bounds) = 0;
    virtual void SetDeveloperPanelVisible(bool Visible) = 0;
    // Error text in the developer panel's status bar.
    virtual void InformError(const std::string& S) = 0;
    // The "Comm" indicator: green when B, else gray.
    virtual void SetCommOk(bool B) = 0;
    virtual void SetComDevInfoText(const std::string& Text) = 0;
    // Runs Code in the page's main frame; dropped while no browser exists.
    virtual void ExecuteJavaScript(const std::string& Code) = 0;
    // The modal "Invalid value" error box.
    virtual void ShowInvalidValueMessage() = 0;
    // Opens the device dialog after the current message has been dealt with.
    virtual void PostSelectComDev() = 0;
    // The serial devices of the system.
    virtual void LoadSerialPorts(std::vector<std::string>& List);
    // One diagnostic line.
    virtual void DebugLine(const std::string& Line);

private:
    // Opens the port CD names (none for "???") and moves every register tag to its
    // driver; errors are shown with InformError.
    void OpenComDev(const std::string& CD);
    void CreateRegList(std::unique_ptr<TRegisterList>& List, bool FreeOnDelete);
    // Runs Step; an error it raises is shown with InformError and on the debug output.
    template <class F> bool Guarded(F&& Step);
    void TimedLine(const char* Text, const std::string& Address, const std::string& Value);
    void TagLine(const char* Text, TPLCTagNumber* Tag);
    // A port event that may change the link: the indicator, then the link state.
    void LinkEvent(bool CommOk);
    // Closing and opening ports on the main thread raises their events before the
    // ports say what they are: the link state is told once the switch is over.
    class TSwitchSection;
    bool FSwitching = false;

    // The Modbus driver of the device CD names.
    TModBusDriver* DriverFor(const std::string& CD);

    // The capture running, if any, and the hints told on the debug output (station,
    // kind) that still hold.
    std::shared_ptr<TModbusCapture> FCapture;
    std::set<std::pair<int32_t, int32_t>> FHintsTold;

    // The link state the page was told last.
    std::string FLinkState;
    // The number of the link the register states were last told up on (0: down).
    uint64_t FRegisterLink = 0;
    // The TCP port was connected since it was opened (a loss is then a reconnect).
    bool FLinkWasUp = false;
};
