// The device switch: the two communication ports (the serial line for Modbus RTU, the
// network for Modbus TCP and for RTU frames over TCP), a Modbus driver for each kind
// of device (RTU on the serial line, TCP, RTU on the network port), and which is the device
// the page talks to, with its station. It opens, closes and switches the device,
// moves the page's registers to the current driver and station, applies and saves
// the communication settings, and follows the link: the "Comm" indicator and a debug
// line for each port event, the link's phase, and the state the page is told of it
// (updateLinkState, and up or down to the register states).
//
// Threads: the main thread only. The ports' events reach it there (their notification
// and connect threads hand them over); opening and closing a port on the main thread
// raises its events at once, while the port does not yet say what it is, so the link
// state is told once a switch is over.
#pragma once

#include "component.h"
#include "pagestate.h"
#include "settings.h"
#include "tlslink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IAppEnvironment;
class IAppWindow;
class TIniFile;
class TModBusDriver;
class TModBusRTUDriver;
class TModBusTCPDriver;
class TPageRegisters;
class TSerialPortDriver;
class TNetworkPort;

class TDeviceSwitch {
public:
    TDeviceSwitch(TPageRegisters& Registers, IAppWindow& Window, IAppEnvironment& Environment);
    ~TDeviceSwitch();
    TDeviceSwitch(const TDeviceSwitch&) = delete;
    TDeviceSwitch& operator=(const TDeviceSwitch&) = delete;

    // ---- Settings ----
    // Applies the port settings of Settings in order, with both ports closed; a value
    // a port refuses is reported (status bar, debug line) and the others still apply.
    // Opens no device.
    void ApplySettings(const TCommSettings& Settings);
    // Writes the device keys (COMDEV, COMPORT, MODBUS_IP_ADDR, MODBUS_IP_PORT,
    // MODBUS_ID and the MODBUS_TLS_* keys) as the user chose them: the device chosen
    // last even while it is not open (a serial device waited for, a refused choice),
    // and a stored value a port refused as it was stored.
    void SaveSettings(TIniFile& File);
    // Modbus/TCP Security's files and pin as the settings name them; they apply when
    // the TLS device is opened next.
    const TTlsSettings& TlsSettings() const { return FTls; }
    void SetTlsSettings(const TTlsSettings& Tls) { FTls = Tls; }
    // What the TLS link's last handshake learned (an empty report unless the device is
    // "TLS").
    TTlsReport TlsReport() const;

    // ---- The device ----
    // "RTU" when the serial port is open, else "TLS", "RTUTCP" or "TCP" when the TCP
    // port is (with TLS, carrying RTU frames, or plain), else "???".
    std::string CurrentDevice() const;
    // Closes both ports, then opens the one Device names ("TCP", "TLS": the TCP port
    // with TLS, "RTUTCP": the TCP port with RTU framing, "???" = none, anything else
    // the serial port) and moves every register to
    // its driver. "TLS" in a build without TLS is refused with an error and leaves both
    // closed. A serial device that cannot be opened yet (absent, busy) is waited for:
    // the port opens it about a second after it appears; the user is told why it waits.
    void Choose(const std::string& Device);
    // Sets station, host, port number and serial device name with both ports closed,
    // then opens Device as Choose does. A value a port refuses (a serial device name,
    // a port number) is reported and leaves both ports closed.
    void Setup(const std::string& Device, const std::string& SerialDevice, const std::string& Host,
               uint16_t PortNumber, uint16_t Station);
    // The Modbus station of every register.
    void SetStation(int32_t Station);
    int32_t Station() const { return FStation; }
    // Shows the current device in the status strip ("TCP: host:port / ID: n",
    // "RTU: device / ID: n", "???").
    void ShowDeviceText();
    // Told when a device is chosen anew (its link starts with figures of its own).
    void SetOnLinkChosen(std::function<void()> Call) { FOnLinkChosen = std::move(Call); }

    // ---- The link ----
    // Tells the page (updateLinkState) and the register states a change of the link;
    // with Always, tells the page the state even when it did not change.
    void UpdateLinkState(bool Always = false);
    // The link state the page was told last.
    const std::string& LinkState() const { return FLinkState; }

    // The ports' events reach nobody any more, and both ports close (a transfer in
    // progress ends at once). Calling it again does nothing more.
    void Shutdown();

    // ---- Ports and drivers ----
    TSerialPortDriver* SerialPort() const { return FSerialPort; }
    TNetworkPort* TcpPort() const { return FTcpPort; }
    TModBusRTUDriver* RtuDriver() const { return FRtuDriver; }
    TModBusTCPDriver* TcpDriver() const { return FTcpDriver; }
    // The RTU framing on the TCP port (the "RTUTCP" device).
    TModBusRTUDriver* RtuTcpDriver() const { return FRtuTcpDriver; }
    // The driver of the device chosen last (kept while no port is open); null before.
    TModBusDriver* CurrentDriver() const { return FCurrentDriver; }

private:
    class TPortEvents;
    class TSwitchSection;

    // The status strip's text of the current device.
    std::string DeviceText() const;
    // The device link's phase now.
    TLinkPhase Phase() const;

    // Opens the port Device names (none for "???") and moves every register to its
    // driver; errors are reported.
    void Open(const std::string& Device);
    // The link's time limits and scan style on both ports and drivers (closed).
    void ApplyLinkSettings(const TLinkSettings& Link);
    // The Modbus driver of the device Device names.
    TModBusDriver* DriverFor(const std::string& Device) const;
    // The link state of the TLS device: Text, or while it is not connected and its
    // last handshake failed, why; a new failure or key warning goes to the debug output.
    std::string TlsLinkState(TLinkPhase Phase, const std::string& Text);
    // A port event that may change the link: the indicator, then the link state.
    void LinkEvent(bool CommOk);

    TPageRegisters& FRegisters;
    IAppWindow& FWindow;
    IAppEnvironment& FEnvironment;
    // The debug lines and link changes of each port's events; they outlive the ports.
    std::unique_ptr<TPortEvents> FSerialEvents;
    std::unique_ptr<TPortEvents> FTcpEvents;
    // Owns the ports and the drivers.
    TComponent FParts{nullptr};
    TSerialPortDriver* FSerialPort = nullptr;
    TNetworkPort* FTcpPort = nullptr;
    TModBusRTUDriver* FRtuDriver = nullptr;
    TModBusTCPDriver* FTcpDriver = nullptr;
    TModBusRTUDriver* FRtuTcpDriver = nullptr;
    // The TCP port carries RTU frames (the "RTUTCP" device was opened last on it).
    bool FRtuOverTcp = false;
    TModBusDriver* FCurrentDriver = nullptr;
    std::function<void()> FOnLinkChosen;
    int32_t FStation = 0;
    // The device keys as the user chose them, written at close (the station is
    // FStation).
    TDeviceKeys FChosen;
    // A switch is in progress: the link state is told when it is over.
    bool FSwitching = false;
    // The link state the page was told last.
    std::string FLinkState;
    // The number of the link the register states were last told up on (0: down).
    uint64_t FRegisterLink = 0;
    // The port was connected since it was opened (a loss is then a reconnect, or the
    // serial device lost rather than not yet there).
    bool FLinkWasUp = false;
    // The user was told that the serial device is waited for (the notice goes once it
    // is there).
    bool FAwaitTold = false;
    // Modbus/TCP Security as the settings name it, and the settings file's folder, in
    // which relative file names are taken.
    TTlsSettings FTls;
    std::string FTlsFolder;
    // The TLS failure and key warning last told on the debug output.
    std::string FTlsToldText;
    std::string FTlsToldWarning;
};
