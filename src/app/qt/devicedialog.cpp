/*
 * Builds the device selection dialog's widgets and layout, then moves values between its controls
 * and the caller's strings and numbers. The four radio buttons map to one device string through
 * GetDevice and SetDevice, while the TLS fields, host, port, station and serial list are each read
 * or written by their own getter and setter. SetRefusedDevice stores a refused device's
 * fingerprint, and the pin button copies it into the pin field only when pressed.
 * LoadSerialDevices refills the serial list but keeps the device already chosen, and Ask runs the
 * dialog modally until OK or Cancel.
 */
#include "devicedialog.h"

#include "pageprotocol.h"
#include "serialdevices.h"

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

TDeviceDialog* SelectComDevice = nullptr;

namespace {

constexpr const char* SDlgSelectComDevCaption = "Select Communication Device";
constexpr const char* SDlgModbusTCP = "Modbus TCP"; // radio button and group box
constexpr const char* SDlgModbusRTU = "Modbus RTU"; // radio button and group box
constexpr const char* SDlgSelectComPort = "Select COM port";
constexpr const char* SDlgIPAddress = "IP Address";
constexpr const char* SDlgPort = "Port";
constexpr const char* SDlgOk = "Ok";
constexpr const char* SDlgCancel = "Cancel";
constexpr const char* SDlgModbusID = "Modbus ID";
constexpr const char* SDlgModbusTLS = "Modbus/TCP Security (TLS)";
constexpr const char* SDlgModbusRTUTCP = "Modbus RTU over TCP";
constexpr const char* SDlgTlsCert = "Certificate";
constexpr const char* SDlgTlsKey = "Key";
constexpr const char* SDlgTlsCa = "CA file";
constexpr const char* SDlgTlsPin = "Pin (SHA-256)";
constexpr const char* SDlgTlsPinRefused = "Pin the refused device";
constexpr const char* SDlgTlsRefusedFmt = "Refused device: %1 (SHA-256 %2)";

// Turns the UTF-8 text constants above into the QString that Qt widgets take.
QString Text(const char* s) {
    return QString::fromUtf8(s);
}

} // namespace

TDeviceDialog::TDeviceDialog(QWidget* Parent) : QDialog(Parent) {
    setWindowTitle(Text(SDlgSelectComDevCaption));
    setFixedSize(548, 420);
    setModal(true);

    // All four choices have the dialog as parent, so Qt's auto-exclusivity lets only one be
    // checked at a time. None is checked until SetDevice runs.
    FTcpChoice = new QRadioButton(Text(SDlgModbusTCP), this);
    FRtuChoice = new QRadioButton(Text(SDlgModbusRTU), this);
    FTlsChoice = new QRadioButton(Text(SDlgModbusTLS), this);
    FRtuTcpChoice = new QRadioButton(Text(SDlgModbusRTUTCP), this);
    FTlsGroup = new QGroupBox(Text(SDlgModbusTLS), this);
    FCertEdit = new QLineEdit(FTlsGroup);
    FKeyEdit = new QLineEdit(FTlsGroup);
    FCaEdit = new QLineEdit(FTlsGroup);
    FPinEdit = new QLineEdit(FTlsGroup);
    FRefusedLabel = new QLabel(FTlsGroup);
    FRefusedLabel->setWordWrap(true);
    FRefusedLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FPinButton = new QPushButton(Text(SDlgTlsPinRefused), FTlsGroup);
    // Stays disabled until SetRefusedDevice is given a non-empty fingerprint.
    FPinButton->setEnabled(false);
    FRtuGroup = new QGroupBox(Text(SDlgModbusRTU), this);
    FTcpGroup = new QGroupBox(Text(SDlgModbusTCP), this);
    FSerialDeviceLabel = new QLabel(Text(SDlgSelectComPort), FRtuGroup);
    FSerialDeviceBox = new QComboBox(FRtuGroup);
    // Editable so that a device missing from the list can still be typed in; GetSerialDevice then
    // returns that typed text.
    FSerialDeviceBox->setEditable(true);
    FHostLabel = new QLabel(Text(SDlgIPAddress), FTcpGroup);
    FHostEdit = new QLineEdit(FTcpGroup);
    FPortLabel = new QLabel(Text(SDlgPort), FTcpGroup);
    FOkButton = new QPushButton(Text(SDlgOk), this);
    FOkButton->setDefault(true);
    FCancelButton = new QPushButton(Text(SDlgCancel), this);
    FStationLabel = new QLabel(Text(SDlgModbusID), this);
    FPortBox = new QSpinBox(FTcpGroup);
    // The full TCP port range.
    FPortBox->setRange(0, 65535);
    FStationBox = new QSpinBox(this);
    // Station numbers run from 1 to 254, with 1 shown until SetStation is called.
    FStationBox->setRange(1, 254);
    FStationBox->setValue(1);

    // The two radio buttons share this dialog as parent, so they exclude each other.
    auto* choices = new QHBoxLayout;
    choices->addWidget(FTcpChoice);
    choices->addWidget(FTlsChoice);
    choices->addWidget(FRtuTcpChoice);
    choices->addWidget(FRtuChoice);

    auto* tcp = new QGridLayout(FTcpGroup);
    tcp->addWidget(FHostLabel, 0, 0);
    tcp->addWidget(FHostEdit, 0, 1);
    tcp->addWidget(FPortLabel, 1, 0);
    tcp->addWidget(FPortBox, 1, 1);
    auto* rtu = new QGridLayout(FRtuGroup);
    rtu->addWidget(FSerialDeviceLabel, 0, 0);
    rtu->addWidget(FSerialDeviceBox, 1, 0);
    // The empty stretching third row keeps both groups' fields at the top as the dialog grows.
    rtu->setRowStretch(2, 1);
    tcp->setRowStretch(2, 1);

    auto* groups = new QHBoxLayout;
    groups->addWidget(FTcpGroup);
    groups->addWidget(FRtuGroup);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(FStationLabel);
    bottom->addWidget(FStationBox);
    bottom->addStretch(1);
    bottom->addWidget(FOkButton);
    bottom->addWidget(FCancelButton);

    auto* tls = new QGridLayout(FTlsGroup);
    // Each pair gets one grid row, rows 0 to 3. The refused-device label then spans both columns
    // in row 4, and the pin button sits in column 1 of row 5.
    const std::pair<const char*, QLineEdit*> fields[] = {{SDlgTlsCert, FCertEdit},
                                                         {SDlgTlsKey, FKeyEdit},
                                                         {SDlgTlsCa, FCaEdit},
                                                         {SDlgTlsPin, FPinEdit}};
    int row = 0;
    for (const auto& [label, edit] : fields) {
        tls->addWidget(new QLabel(Text(label), FTlsGroup), row, 0);
        tls->addWidget(edit, row++, 1);
    }
    tls->addWidget(FRefusedLabel, row, 0, 1, 2);
    tls->addWidget(FPinButton, row + 1, 1);

    auto* all = new QVBoxLayout(this);
    all->addLayout(choices);
    // A stretch of 1 gives the TCP and RTU groups any spare height.
    all->addLayout(groups, 1);
    all->addWidget(FTlsGroup);
    all->addLayout(bottom);

    connect(FOkButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(FCancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // Copies the stored fingerprint as it was last set, not the label's formatted text.
    connect(FPinButton, &QPushButton::clicked, this,
            [this] { FPinEdit->setText(QString::fromStdString(FRefusedFingerprint)); });
}

void TDeviceDialog::showEvent(QShowEvent* Event) {
    QDialog::showEvent(Event);
    // Centres the dialog on its current screen each time it is shown, after the base class has
    // shown it. If no screen is known, the position is left as it is.
    if (const QScreen* s = screen())
        move(s->geometry().center() - rect().center());
}

std::string TDeviceDialog::GetDevice() const {
    // The checks run in this order: TLS, RTU over TCP, then TCP, with RTU as the fallback. That
    // fallback also covers the case where no choice is checked.
    if (FTlsChoice->isChecked())
        return SComDevTLS;
    if (FRtuTcpChoice->isChecked())
        return SComDevRTUTCP;
    return FTcpChoice->isChecked() ? SComDevTCP : SComDevRTU;
}

void TDeviceDialog::SetDevice(const std::string& Device) {
    // Any other string, including an empty one, selects RTU.
    if (Device == SComDevTCP)
        FTcpChoice->setChecked(true);
    else if (Device == SComDevTLS)
        FTlsChoice->setChecked(true);
    else if (Device == SComDevRTUTCP)
        FRtuTcpChoice->setChecked(true);
    else
        FRtuChoice->setChecked(true);
}

TTlsSettings TDeviceDialog::GetTls() const {
    // The braces follow the field order that SetTls reads: certificate, key, CA file, pin.
    return {FCertEdit->text().toStdString(), FKeyEdit->text().toStdString(),
            FCaEdit->text().toStdString(), FPinEdit->text().toStdString()};
}

void TDeviceDialog::SetTls(const TTlsSettings& Tls) {
    FCertEdit->setText(QString::fromStdString(Tls.CertFile));
    FKeyEdit->setText(QString::fromStdString(Tls.KeyFile));
    FCaEdit->setText(QString::fromStdString(Tls.CaFile));
    FPinEdit->setText(QString::fromStdString(Tls.Pin));
}

void TDeviceDialog::SetRefusedDevice(const std::string& Fingerprint, const std::string& Subject) {
    FRefusedFingerprint = Fingerprint;
    // An empty fingerprint clears the label. Otherwise %1 takes the subject and %2 the
    // fingerprint.
    FRefusedLabel->setText(Fingerprint.empty() ? QString()
                                               : Text(SDlgTlsRefusedFmt)
                                                     .arg(QString::fromStdString(Subject),
                                                          QString::fromStdString(Fingerprint)));
    FPinButton->setEnabled(!Fingerprint.empty());
}

std::string TDeviceDialog::GetSerialDevice() const {
    // A device chosen from the list shows its label; the name is what it stands for.
    const QString text = FSerialDeviceBox->currentText();
    // Items show their label, and each item's data holds the device name. If the text exactly
    // matches a label, that item's name is returned; otherwise the text is taken as a name typed
    // by the user.
    const int index = FSerialDeviceBox->findText(text, Qt::MatchExactly);
    if (index >= 0)
        return FSerialDeviceBox->itemData(index).toString().toStdString();
    return text.toStdString();
}

void TDeviceDialog::SetSerialDevice(const std::string& Name) {
    // Looks up the name among the items' data, not their labels. A name not found is shown as
    // typed text so that it is kept.
    const int index = FSerialDeviceBox->findData(QString::fromStdString(Name));
    if (index >= 0)
        FSerialDeviceBox->setCurrentIndex(index);
    else
        FSerialDeviceBox->setEditText(QString::fromStdString(Name));
}

std::string TDeviceDialog::GetHost() const {
    return FHostEdit->text().toStdString();
}

void TDeviceDialog::SetHost(const std::string& Host) {
    FHostEdit->setText(QString::fromStdString(Host));
}

int32_t TDeviceDialog::GetPortNumber() const {
    return FPortBox->value();
}

void TDeviceDialog::SetPortNumber(int32_t PortNumber) {
    FPortBox->setValue(PortNumber);
}

int32_t TDeviceDialog::GetStation() const {
    return FStationBox->value();
}

void TDeviceDialog::SetStation(int32_t Station) {
    FStationBox->setValue(Station);
}

void TDeviceDialog::LoadSerialDevices() {
    const std::vector<TSerialDevice> list = SystemSerialDevices();
    // Read before clear(), which empties the current text, and restored once the list is refilled.
    // A device that is no longer listed stays as typed text.
    const std::string name = GetSerialDevice();
    FSerialDeviceBox->clear();
    for (const TSerialDevice& device : list)
        FSerialDeviceBox->addItem(QString::fromStdString(device.Label),
                                  QString::fromStdString(device.Name));
    SetSerialDevice(name);
    // With no serial devices, all RTU controls are disabled; the other choices are unaffected.
    const bool any = !list.empty();
    FRtuChoice->setEnabled(any);
    FRtuGroup->setEnabled(any);
    FSerialDeviceLabel->setEnabled(any);
    FSerialDeviceBox->setEnabled(any);
}

bool TDeviceDialog::Ask() {
    // exec() runs its own event loop and returns once the OK or Cancel button calls accept() or
    // reject().
    return exec() == QDialog::Accepted;
}
