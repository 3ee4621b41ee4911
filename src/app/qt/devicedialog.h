// The device selection dialog: Modbus TCP (host, port), Modbus/TCP Security (TLS: the
// same host and port, the program's certificate and key, the CA file or the device's
// pin), Modbus RTU over TCP (the same host and port) or Modbus RTU (serial device), and
// the Modbus station number. Pinning a device
// is the user's act: the pin field takes the refused device's fingerprint only when
// the user presses "Pin the refused device". Created hidden at start-up and reused.
// Main thread (it is a widget).
#pragma once

#include <QDialog>

#include "tlslink.h"

#include <cstdint>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

class TDeviceDialog : public QDialog {
    Q_OBJECT
public:
    explicit TDeviceDialog(QWidget* Parent = nullptr);

    // "TCP", "TLS" or "RTUTCP" when that choice is checked, else "RTU".
    std::string GetDevice() const;
    // Checks the TCP, TLS or RTU over TCP choice for exactly "TCP", "TLS" or "RTUTCP",
    // else the RTU choice.
    void SetDevice(const std::string& Device);
    TTlsSettings GetTls() const;
    void SetTls(const TTlsSettings& Tls);
    // The fingerprint and subject of a device the last TLS handshake refused (empty:
    // none); "Pin the refused device" is offered with them.
    void SetRefusedDevice(const std::string& Fingerprint, const std::string& Subject);
    // The serial device's name: the one a listed device stands for (the list shows
    // its label), or the text typed in.
    std::string GetSerialDevice() const;
    // Chooses the listed device named Name, or shows Name as typed in.
    void SetSerialDevice(const std::string& Name);
    std::string GetHost() const;
    void SetHost(const std::string& Host);
    int32_t GetPortNumber() const;
    void SetPortNumber(int32_t PortNumber);
    int32_t GetStation() const;
    void SetStation(int32_t Station);
    // Fills the device list with the system's serial devices, shown by their labels
    // (stable names first choice); the RTU choice is enabled exactly when there is at
    // least one. The device chosen stays chosen.
    void LoadSerialDevices();
    // Shows the dialog modally: true when it was left with OK.
    bool Ask();

protected:
    void showEvent(QShowEvent* Event) override;

private:
    QRadioButton* FTcpChoice;
    QRadioButton* FTlsChoice;
    QRadioButton* FRtuTcpChoice;
    QGroupBox* FTlsGroup;
    QLineEdit* FCertEdit;
    QLineEdit* FKeyEdit;
    QLineEdit* FCaEdit;
    QLineEdit* FPinEdit;
    QLabel* FRefusedLabel;
    QPushButton* FPinButton;
    std::string FRefusedFingerprint;
    QRadioButton* FRtuChoice;
    QGroupBox* FRtuGroup;
    QGroupBox* FTcpGroup;
    QLabel* FSerialDeviceLabel;
    QComboBox* FSerialDeviceBox;
    QLabel* FHostLabel;
    QLineEdit* FHostEdit;
    QLabel* FPortLabel;
    QPushButton* FOkButton;
    QPushButton* FCancelButton;
    QLabel* FStationLabel;
    QSpinBox* FPortBox;
    QSpinBox* FStationBox;
};

// The one dialog of the program.
extern TDeviceDialog* SelectComDevice;
