/*
 * A modal dialog that chooses between Modbus TCP, with an IP address and port, and Modbus RTU,
 * with a serial device, plus one station ID for both. The getters and setters convert between the
 * controls and plain strings and numbers around ShowModal. Serial devices appear by label with
 * their name kept as item data, and GetComPort and SetComPort translate between the two.
 * LoadComPortList refreshes the list while keeping the current device, and it disables the RTU
 * choice when the list is empty.
 */
#include "uselectcomdev.h"

#include "hsstrings.h"
#include "ucomportlist.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

TSelectComDevice* SelectComDevice = nullptr;

namespace {
QString Text(const char* s) {
    return QString::fromUtf8(s);
}
} // namespace

TSelectComDevice::TSelectComDevice(QWidget* Parent) : QDialog(Parent) {
    setWindowTitle(Text(SDlgSelectComDevCaption));
    setFixedSize(548, 277);
    setModal(true);

    rbModbusTCP = new QRadioButton(Text(SDlgModbusTCP), this);
    rbModbusRTU = new QRadioButton(Text(SDlgModbusRTU), this);
    GroupBox1 = new QGroupBox(Text(SDlgModbusRTU), this);
    GroupBox2 = new QGroupBox(Text(SDlgModbusTCP), this);
    Label1 = new QLabel(Text(SDlgSelectComPort), GroupBox1);
    cbComport = new QComboBox(GroupBox1);
    cbComport->setEditable(true);
    Label2 = new QLabel(Text(SDlgIPAddress), GroupBox2);
    edIPAddr = new QLineEdit(GroupBox2);
    Label3 = new QLabel(Text(SDlgPort), GroupBox2);
    btOk = new QPushButton(Text(SDlgOk), this);
    btOk->setDefault(true);
    btCancel = new QPushButton(Text(SDlgCancel), this);
    Label4 = new QLabel(Text(SDlgModbusID), this);
    seIPPort = new QSpinBox(GroupBox2);
    // Setting a value outside a range clamps it: SetIPPort(70000) gives 65535, and SetModbusID(0)
    // gives 1.
    seIPPort->setRange(0, 65535);
    seModbusID = new QSpinBox(this);
    seModbusID->setRange(1, 254);
    seModbusID->setValue(1);

    // The two radio buttons share this dialog as parent, so they exclude each other.
    auto* choices = new QHBoxLayout;
    choices->addWidget(rbModbusTCP);
    choices->addWidget(rbModbusRTU);

    auto* tcp = new QGridLayout(GroupBox2);
    tcp->addWidget(Label2, 0, 0);
    tcp->addWidget(edIPAddr, 0, 1);
    tcp->addWidget(Label3, 1, 0);
    tcp->addWidget(seIPPort, 1, 1);
    auto* rtu = new QGridLayout(GroupBox1);
    rtu->addWidget(Label1, 0, 0);
    rtu->addWidget(cbComport, 1, 0);
    rtu->setRowStretch(2, 1);
    tcp->setRowStretch(2, 1);

    auto* groups = new QHBoxLayout;
    groups->addWidget(GroupBox2);
    groups->addWidget(GroupBox1);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(Label4);
    bottom->addWidget(seModbusID);
    bottom->addStretch(1);
    bottom->addWidget(btOk);
    bottom->addWidget(btCancel);

    auto* all = new QVBoxLayout(this);
    all->addLayout(choices);
    all->addLayout(groups, 1);
    all->addLayout(bottom);

    // The code passed to done is what exec returns to ShowModal.
    connect(btOk, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(btCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

void TSelectComDevice::showEvent(QShowEvent* Event) {
    QDialog::showEvent(Event);
    // The dialog is centred on its screen each time it is shown.
    if (const QScreen* s = screen())
        move(s->geometry().center() - rect().center());
}

std::string TSelectComDevice::GetComDev() const {
    // Any state other than TCP checked, including neither button checked, reads as RTU.
    return rbModbusTCP->isChecked() ? SComDevTCP : SComDevRTU;
}

void TSelectComDevice::SetComDev(const std::string& CD) {
    // Any string other than SComDevTCP selects RTU.
    if (CD == SComDevTCP)
        rbModbusTCP->setChecked(true);
    else
        rbModbusRTU->setChecked(true);
}

std::string TSelectComDevice::GetComPort() const {
    // A device chosen from the list shows its label; the name is what it stands for.
    const QString text = cbComport->currentText();
    // Text that matches no label, such as a device path typed by hand, is returned exactly as
    // typed.
    const int index = cbComport->findText(text, Qt::MatchExactly);
    if (index >= 0)
        return cbComport->itemData(index).toString().toStdString();
    return text.toStdString();
}

void TSelectComDevice::SetComPort(const std::string& CP) {
    // The lookup is by name, so a listed device shows its label. A name not in the list goes into
    // the edit field as it is.
    const int index = cbComport->findData(QString::fromStdString(CP));
    if (index >= 0)
        cbComport->setCurrentIndex(index);
    else
        cbComport->setEditText(QString::fromStdString(CP));
}

std::string TSelectComDevice::GetIPAddr() const {
    return edIPAddr->text().toStdString();
}

void TSelectComDevice::SetIPAddr(const std::string& IP) {
    edIPAddr->setText(QString::fromStdString(IP));
}

int32_t TSelectComDevice::GetIPPort() const {
    return seIPPort->value();
}

void TSelectComDevice::SetIPPort(int32_t P) {
    seIPPort->setValue(P);
}

int32_t TSelectComDevice::GetModbusID() const {
    return seModbusID->value();
}

void TSelectComDevice::SetModbusID(int32_t ID) {
    seModbusID->setValue(ID);
}

void TSelectComDevice::LoadComPortList() {
    const std::vector<TSerialDevice> list = SystemSerialDevices();
    // The current name is read before the list is cleared and restored afterwards, so a refresh
    // keeps the selection.
    const std::string name = GetComPort();
    cbComport->clear();
    for (const TSerialDevice& device : list)
        cbComport->addItem(QString::fromStdString(device.Label),
                           QString::fromStdString(device.Name));
    SetComPort(name);
    // With no devices, the RTU choice and its group are disabled; the TCP settings stay usable.
    const bool any = !list.empty();
    rbModbusRTU->setEnabled(any);
    GroupBox1->setEnabled(any);
    Label1->setEnabled(any);
    cbComport->setEnabled(any);
}

int32_t TSelectComDevice::ShowModal() {
    // Any result other than mrOk, such as closing the window, is reported as mrCancel.
    return exec() == mrOk ? mrOk : mrCancel;
}
