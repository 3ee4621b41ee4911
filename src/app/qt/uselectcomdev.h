// The device selection dialog: Modbus TCP (host, port) or Modbus RTU (serial
// device), and the Modbus station number. Created hidden at start-up and reused.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

// Dialog results.
inline constexpr int32_t mrOk = 1;
inline constexpr int32_t mrCancel = 2;

class TSelectComDevice : public QDialog {
    Q_OBJECT
public:
    explicit TSelectComDevice(QWidget* Parent = nullptr);

    // "TCP" when the TCP choice is checked, else "RTU".
    std::string GetComDev() const;
    // Checks the TCP choice for exactly "TCP", else the RTU choice.
    void SetComDev(const std::string& CD);
    // The serial device's name: the one a listed device stands for (the list shows
    // its label), or the text typed in.
    std::string GetComPort() const;
    // Chooses the listed device named CP, or shows CP as typed in.
    void SetComPort(const std::string& CP);
    std::string GetIPAddr() const;
    void SetIPAddr(const std::string& IP);
    int32_t GetIPPort() const;
    void SetIPPort(int32_t P);
    int32_t GetModbusID() const;
    void SetModbusID(int32_t ID);
    // Fills the device list with the system's serial devices, shown by their labels
    // (stable names first choice); the RTU choice is enabled exactly when there is at
    // least one. The device chosen stays chosen.
    void LoadComPortList();
    // Shows the dialog modally: mrOk or mrCancel.
    int32_t ShowModal();

    QRadioButton* rbModbusTCP;
    QRadioButton* rbModbusRTU;
    QGroupBox* GroupBox1;
    QGroupBox* GroupBox2;
    QLabel* Label1;
    QComboBox* cbComport;
    QLabel* Label2;
    QLineEdit* edIPAddr;
    QLabel* Label3;
    QPushButton* btOk;
    QPushButton* btCancel;
    QLabel* Label4;
    QSpinBox* seIPPort;
    QSpinBox* seModbusID;

protected:
    void showEvent(QShowEvent* Event) override;
};

// The one dialog of the program.
extern TSelectComDevice* SelectComDevice;
