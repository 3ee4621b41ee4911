#include "mainwindow.h"

#include "browserview.h"
#include "devicedialog.h"
#include "inifile.h"
#include "networkport.h"
#include "pageextension.h"
#include "pageprotocol.h"
#include "serialport.h"
#include "settings.h"
#include "textutils.h"
#include "trendwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// The window's caption until the page shows (then the settings' APP_CAPTION).
constexpr const char* SStartCaption = "Morvic Scada App";
// The status strip's indicator.
constexpr const char* SCommIndicator = "Comm";
// The developer panel's buttons, its tabs and the Memo view's first text.
constexpr const char* SBtnLoadHTML = "Load HTML";
constexpr const char* SBtnIncCounter = "Inc Counter";
constexpr const char* SBtnListSerialDevices = "Test";
constexpr const char* SBtnSpare = "Button4";
constexpr const char* SBtnMBSerial = "MB Serial";
constexpr const char* SBtnMBTCP = "MB TCP";
constexpr const char* STabMemo = "Memo";
constexpr const char* STabLink = "Link";
constexpr const char* SMemoStartText = "Memo1";
// The Link view's buttons.
constexpr const char* SBtnCapture = "Capture";
constexpr const char* SBtnStopCapture = "Stop capture";
constexpr const char* SBtnResetFigures = "Reset figures";
// The device the "MB Serial" button switches to (it selects the serial port).
constexpr const char* SDevButtonSerialDevice = "COM7";
// The text "Inc Counter" tells the page: the counter in decimal.
constexpr const char* SCounterTextFmt = "Hello %d";
// The caption of the box that says SInvalidValueText.
constexpr const char* SInvalidValueBoxCaption = "Error";

QString Text(const char* s) {
    return QString::fromUtf8(s);
}
QString Text(const std::string& s) {
    return QString::fromStdString(s);
}
} // namespace

// ---- Window ------------------------------------------------------------------------------

TMainWindow::TMainWindow(const std::string& IniFileName, const std::string& ReadOnlyFileName,
                         const std::string& PageFile)
    : QMainWindow(nullptr), FApp(*this, FEnvironment) {
    BuildControls();
    setWindowTitle(Text(SStartCaption));
    move(807, 260);
    resize(554, 622);
    FBrowserTimer->start();
    FApp.Start(IniFileName, ReadOnlyFileName);
    if (!PageFile.empty())
        FApp.SetPageFile(PageFile);
    FLinkTimer->start();
    FTrendTimer->start();
    FDeviceDialog = new TDeviceDialog(this);
}

TMainWindow::~TMainWindow() {
    FBrowserTimer->stop();
    FLinkTimer->stop();
    FTrendTimer->stop();
    delete FTrendWindow;
    // The browser goes first, while this window can still hear about it.
    if (FPage)
        disconnect(FPage, nullptr, this, nullptr);
    if (FDevTools)
        delete FDevTools;
    delete FBrowserParent;
    FApp.Shutdown();
}

void TMainWindow::BuildControls() {
    auto* client = new QWidget(this);
    auto* clientLayout = new QVBoxLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);
    setCentralWidget(client);

    FBrowserParent = new QWidget(client);
    auto* browserLayout = new QVBoxLayout(FBrowserParent);
    browserLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->addWidget(FBrowserParent, 1);

    // Status strip: the "Comm" indicator and the device text.
    FStatusStrip = new QWidget(client);
    FStatusStrip->setFixedHeight(31);
    auto* stripLayout = new QHBoxLayout(FStatusStrip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    FStatusFrame = new QFrame(FStatusStrip);
    FStatusFrame->setFrameShape(QFrame::Box);
    FStatusFrame->setLineWidth(1);
    stripLayout->addWidget(FStatusFrame);
    auto* infoLayout = new QHBoxLayout(FStatusFrame);
    infoLayout->setContentsMargins(1, 1, 1, 1);
    infoLayout->setSpacing(2);
    FCommIndicator = new QLabel(Text(SCommIndicator), FStatusFrame);
    FCommIndicator->setObjectName(QStringLiteral("paCommOk"));
    FCommIndicator->setFixedWidth(48);
    FCommIndicator->setAlignment(Qt::AlignCenter);
    FDeviceText = new QLabel(FStatusFrame);
    FDeviceText->setObjectName(QStringLiteral("paComDevInfo"));
    // What the user must see whatever panels show: a setting refused, a device waited
    // for; the full text in its tool tip when the strip is too narrow.
    FNoticeText = new QLabel(FStatusFrame);
    FNoticeText->setObjectName(QStringLiteral("paNotice"));
    FNoticeText->setStyleSheet(QStringLiteral("color: #b00000;"));
    // A long text is cut, never widens the window.
    FNoticeText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    FNoticeText->setMinimumWidth(0);
    infoLayout->addWidget(FCommIndicator);
    infoLayout->addWidget(FDeviceText, 1);
    infoLayout->addWidget(FNoticeText, 2);
    SetCommIndicator(false);
    clientLayout->addWidget(FStatusStrip);

    // Developer panel.
    FDeveloperPanel = new QWidget(client);
    FDeveloperPanel->setFixedHeight(135);
    auto* devLayout = new QVBoxLayout(FDeveloperPanel);
    devLayout->setContentsMargins(4, 4, 4, 0);
    auto* buttons = new QHBoxLayout;
    FLoadPageButton = new QPushButton(Text(SBtnLoadHTML), FDeveloperPanel);
    FIncCounterButton = new QPushButton(Text(SBtnIncCounter), FDeveloperPanel);
    FListSerialDevicesButton = new QPushButton(Text(SBtnListSerialDevices), FDeveloperPanel);
    FSpareButton = new QPushButton(Text(SBtnSpare), FDeveloperPanel);
    FSerialDeviceButton = new QPushButton(Text(SBtnMBSerial), FDeveloperPanel);
    FTcpDeviceButton = new QPushButton(Text(SBtnMBTCP), FDeveloperPanel);
    for (QPushButton* b : {FLoadPageButton, FIncCounterButton, FListSerialDevicesButton,
                           FSpareButton, FSerialDeviceButton, FTcpDeviceButton})
        buttons->addWidget(b);
    buttons->addStretch(1);
    devLayout->addLayout(buttons);
    FDevTabs = new QTabWidget(FDeveloperPanel);
    FDevTabs->setDocumentMode(true);
    FMemo = new QPlainTextEdit(Text(SMemoStartText), FDevTabs);
    FDevTabs->addTab(FMemo, Text(STabMemo));
    // The Link view: the figures and hints, with the capture and reset buttons beside.
    auto* linkTab = new QWidget(FDevTabs);
    auto* linkLayout = new QHBoxLayout(linkTab);
    linkLayout->setContentsMargins(0, 0, 0, 0);
    FLinkView = new QPlainTextEdit(linkTab);
    FLinkView->setObjectName(QStringLiteral("LinkView"));
    FLinkView->setReadOnly(true);
    FLinkView->setLineWrapMode(QPlainTextEdit::NoWrap);
    FLinkView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    linkLayout->addWidget(FLinkView, 1);
    auto* linkButtons = new QVBoxLayout;
    FCaptureButton = new QPushButton(Text(SBtnCapture), linkTab);
    FResetFiguresButton = new QPushButton(Text(SBtnResetFigures), linkTab);
    linkButtons->addWidget(FCaptureButton);
    linkButtons->addWidget(FResetFiguresButton);
    linkButtons->addStretch(1);
    linkLayout->addLayout(linkButtons);
    FDevTabs->addTab(linkTab, Text(STabLink));
    devLayout->addWidget(FDevTabs, 1);
    FStatusBar = new QStatusBar(FDeveloperPanel);
    FStatusBar->setSizeGripEnabled(false);
    FStatusText = new QLabel(FStatusBar);
    FStatusText->setMinimumWidth(50);
    FStatusBar->addWidget(FStatusText, 1);
    devLayout->addWidget(FStatusBar);
    clientLayout->addWidget(FDeveloperPanel);

    connect(FLoadPageButton, &QPushButton::clicked, this, &TMainWindow::LoadPageClick);
    connect(FIncCounterButton, &QPushButton::clicked, this, &TMainWindow::IncCounterClick);
    connect(FListSerialDevicesButton, &QPushButton::clicked, this,
            &TMainWindow::ListSerialDevicesClick);
    connect(FSerialDeviceButton, &QPushButton::clicked, this, &TMainWindow::SerialDeviceClick);
    connect(FTcpDeviceButton, &QPushButton::clicked, this, &TMainWindow::TcpDeviceClick);
    connect(FCaptureButton, &QPushButton::clicked, this, &TMainWindow::CaptureButtonClick);
    connect(FResetFiguresButton, &QPushButton::clicked, this,
            &TMainWindow::ResetFiguresButtonClick);

    FLinkTimer = new QTimer(this);
    FLinkTimer->setInterval(1000);
    connect(FLinkTimer, &QTimer::timeout, this, &TMainWindow::LinkTimerTimeout);

    FTrendTimer = new QTimer(this);
    FTrendTimer->setInterval(250);
    connect(FTrendTimer, &QTimer::timeout, this, [this] { FApp.TrendTick(); });
    auto* trendKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+T")), this);
    connect(trendKey, &QShortcut::activated, this, &TMainWindow::ShowTrend);

    FBrowserTimer = new QTimer(this);
    FBrowserTimer->setInterval(1000);
    connect(FBrowserTimer, &QTimer::timeout, this, &TMainWindow::BrowserTimerTimeout);
}

// ---- Browser creation ----------------------------------------------------------------

bool TMainWindow::CreateBrowser() {
    if (FBrowserState != bsNone)
        return false;
    FBrowserState = bsCreating;
    FBrowser =
        new TBrowserView([this] { ShowDevTools(); }, [this] { ShowTrend(); }, FBrowserParent);
    FBrowserParent->layout()->addWidget(FBrowser);
    FPage = new QWebEnginePage(FBrowser);
    FExtension = new TPageExtension(
        FPage,
        [this](const std::string& Name, const std::vector<std::string>& Args) {
            PageMessageReceived(Name, Args);
        },
        FPage);
    FExtension->Install();
    FBrowser->setPage(FPage);
    // The page goes with the browser view; that is when the browser is gone.
    connect(FPage, &QObject::destroyed, this, &TMainWindow::OnBrowserGone);
    // A page (re)loaded is told the link state.
    connect(FPage, &QWebEnginePage::loadFinished, this, [this](bool Ok) {
        if (Ok)
            FApp.PageLoaded();
    });
    // The browser reports itself created; the rest happens on the next turn of the loop.
    QMetaObject::invokeMethod(this, &TMainWindow::OnBrowserCreated, Qt::QueuedConnection);
    return true;
}

bool TMainWindow::BrowserReady() const {
    return FBrowserState == bsCreated;
}

void TMainWindow::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    if (!FShown) {
        FShown = true;
        FirstShown();
    }
}

void TMainWindow::FirstShown() {
    if (!CreateBrowser())
        FBrowserTimer->start();
}

void TMainWindow::BrowserTimerTimeout() {
    FBrowserTimer->stop();
    if (!CreateBrowser() && !BrowserReady())
        FBrowserTimer->start();
}

void TMainWindow::OnBrowserCreated() {
    if (FBrowserState != bsCreating)
        return; // closed before the browser was reported
    FBrowserState = bsCreated;
    setWindowTitle(Text(FApp.Caption()));
    LoadURL(PageURL());
}

QUrl TMainWindow::PageURL() const {
    const std::string exe = QCoreApplication::applicationFilePath().toStdString();
    const TIniFile* settingsFile = FApp.Settings();
    const std::string settings = settingsFile ? settingsFile->GetFileName() : IniFileNameFor(exe);
    const std::string file = ResolvePageFile(FApp.PageFile(), PageFolders(settings, exe));
    return QUrl::fromLocalFile(QString::fromStdString(file));
}

void TMainWindow::LoadURL(const QUrl& URL) {
    if (FPage)
        FPage->load(URL);
}

void TMainWindow::ShowDevTools() {
    if (!FPage)
        return;
    if (!FDevTools) {
        FDevTools = new QWebEngineView;
        FDevTools->setAttribute(Qt::WA_DeleteOnClose);
        FDevTools->resize(900, 600);
    }
    FPage->setDevToolsPage(FDevTools->page());
    FPage->triggerAction(QWebEnginePage::InspectElement);
    FDevTools->show();
}

// ---- Close protocol -------------------------------------------------------------------

bool TMainWindow::MayClose() {
    const bool canClose = FCanClose;
    if (!FClosing) {
        FClosing = true;
        hide();
        if (FTrendWindow)
            FTrendWindow->hide();
        // Forced close of the browser: the engine asks to close it, the parent widget
        // is destroyed on the next turn of the loop, and the browser reports itself
        // gone (OnBrowserGone), which closes the window.
        if (FBrowserState == bsNone) {
            FBrowserState = bsDestroyed;
            OnBrowserGone();
        } else {
            FBrowserState = bsClosing;
            QMetaObject::invokeMethod(this, &TMainWindow::DestroyBrowser, Qt::QueuedConnection);
        }
    }
    return canClose;
}

void TMainWindow::DestroyBrowser() {
    if (FDevTools)
        delete FDevTools;
    FExtension = nullptr;
    delete FBrowserParent; // takes the browser view and its page with it
    FBrowserParent = nullptr;
}

void TMainWindow::OnBrowserGone() {
    FPage = nullptr;
    FBrowserState = bsDestroyed;
    FCanClose = true;
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

void TMainWindow::closeEvent(QCloseEvent* Event) {
    if (FClosed || !MayClose()) {
        Event->ignore();
        return;
    }
    FClosed = true;
    FApp.WriteSettings();
    Event->accept();
    QCoreApplication::quit();
}

// ---- Page messages ---------------------------------------------------------------------

void TMainWindow::PageMessageReceived(const std::string& Name,
                                      const std::vector<std::string>& Args) {
    FPending.emplace_back(Name, Args);
    DispatchPending();
}

void TMainWindow::DispatchPending() {
    if (FDispatching)
        return;
    FDispatching = true;
    while (!FPending.empty()) {
        const auto message = std::move(FPending.front());
        FPending.pop_front();
        // What a message raises on the way (a lower layer's error) is reported, and
        // the messages after it are still dispatched.
        RunReported(*this, FEnvironment,
                    [&] { FApp.Pages().Dispatch(message.first, message.second); });
    }
    FDispatching = false;
}

void TMainWindow::ExecuteJavaScript(const std::string& Code) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, Code] { ExecuteJavaScript(Code); }, Qt::QueuedConnection);
        return;
    }
    if (FBrowserState != bsCreated || !FPage)
        return;
    if (FPageScripts.Add(Code))
        QMetaObject::invokeMethod(
            this, [this] { RunPageScripts(); }, Qt::QueuedConnection);
}

bool TMainWindow::PageTakesCalls() const {
    // Page calls go only to the local page, never to content from elsewhere.
    return FBrowserState == bsCreated && FPage && FPage->url().isLocalFile();
}

void TMainWindow::RunPageScripts() {
    const std::vector<std::string> scripts = FPageScripts.Take();
    const bool takesCalls = PageTakesCalls();
    size_t bytes = 0;
    for (const std::string& script : scripts) {
        // The engine runs the scripts of one page in the order they are given.
        if (takesCalls)
            FPage->runJavaScript(QString::fromStdString(script));
        bytes += script.size();
    }
    NoteBurst(bytes);
}

void TMainWindow::NoteBurst(size_t Bytes) {
#if defined(__GLIBC__)
    // A burst of tens of thousands of page calls within a second (a large register
    // list activated, its first values) leaves megabytes freed inside the heap that
    // the allocator would keep for the rest of the run; the steady trickle of
    // changed values never adds up to one.
    constexpr size_t LargeBurst = size_t{256} * 1024;
    constexpr int BurstMs = 1000;
    if (!FBurstClock.isValid() || FBurstClock.elapsed() > BurstMs) {
        FBurstClock.start();
        FBurstBytes = 0;
    }
    FBurstBytes += Bytes;
    if (FBurstBytes < LargeBurst || FReturnPending)
        return;
    FReturnPending = true;
    // Later, so the engine has copied the scripts out and freed its own copies.
    QTimer::singleShot(BurstMs, this, [this] {
        FReturnPending = false;
        FBurstClock.invalidate();
        malloc_trim(0);
    });
#else
    (void)Bytes;
#endif
}

// ---- Device dialog ------------------------------------------------------------------------

void TMainWindow::PostDeviceDialog() {
    QMetaObject::invokeMethod(this, &TMainWindow::RunDeviceDialog, Qt::QueuedConnection);
}

void TMainWindow::ShowTrend() {
    if (FClosing)
        return;
    if (!FTrendWindow)
        FTrendWindow = new TTrendWindow(FApp);
    FTrendWindow->ShowEntries();
}

void TMainWindow::RunDeviceDialog() {
    TDeviceSwitch& devices = FApp.Devices();
    FDeviceDialog->LoadSerialDevices();
    FDeviceDialog->SetSerialDevice(devices.SerialPort()->GetCOMPort());
    FDeviceDialog->SetStation(devices.Station());
    FDeviceDialog->SetHost(devices.TcpPort()->GetHost());
    FDeviceDialog->SetPortNumber(devices.TcpPort()->GetPort());
    FDeviceDialog->SetDevice(devices.CurrentDevice());
    FDeviceDialog->SetTls(devices.TlsSettings());
    // A device refused by the last handshake can be pinned from here.
    const TTlsReport tls = devices.TlsReport();
    const bool refused = !tls.Text.empty() && !tls.PeerFingerprint.empty();
    FDeviceDialog->SetRefusedDevice(refused ? tls.PeerFingerprint : std::string(), tls.PeerSubject);
    if (!FDeviceDialog->Ask())
        return;
    devices.SetTlsSettings(FDeviceDialog->GetTls());
    const std::string device = FDeviceDialog->GetDevice();
    const std::string serialDevice = FDeviceDialog->GetSerialDevice();
    const std::string host = FDeviceDialog->GetHost();
    const int32_t portNumber = FDeviceDialog->GetPortNumber();
    const int32_t station = FDeviceDialog->GetStation();
    // A value a port refuses the switch reports itself (both ports stay closed); what
    // else goes wrong on the way is reported here, as for a page message.
    RunReported(*this, FEnvironment, [&] {
        devices.Setup(device, serialDevice, host, static_cast<uint16_t>(portNumber),
                      static_cast<uint16_t>(station));
    });
    devices.ShowDeviceText();
}

// ---- Developer panel ----------------------------------------------------------------------

void TMainWindow::LoadPageClick() {
    LoadURL(PageURL());
}

void TMainWindow::IncCounterClick() {
    ++FCounter;
    ExecuteJavaScript(UpdateTxtScript(FormatText(SCounterTextFmt, FCounter)));
}

void TMainWindow::ListSerialDevicesClick() {
    FMemo->clear();
    for (const std::string& name : FEnvironment.SerialDeviceNames())
        FMemo->appendPlainText(Text(name));
}

void TMainWindow::SerialDeviceClick() {
    FApp.Devices().Choose(SDevButtonSerialDevice);
}

void TMainWindow::TcpDeviceClick() {
    FApp.Devices().Choose(SComDevTCP);
}

void TMainWindow::LinkTimerTimeout() {
    // The hints reach the debug output whether or not the panel shows.
    RefreshLinkView(FApp.Doctor().Tick());
}

void TMainWindow::RefreshLinkView(const TLinkReport& Report) {
    FCaptureButton->setText(Text(Report.Capture.empty() ? SBtnCapture : SBtnStopCapture));
    if (!FDeveloperPanel->isVisible())
        return;
    const QString text = Text(LinkViewText(Report));
    // Rewritten only when it changed, so a reader's place in it is kept.
    if (FLinkView->toPlainText() != text)
        FLinkView->setPlainText(text);
}

void TMainWindow::CaptureButtonClick() {
    TLinkDoctor& doctor = FApp.Doctor();
    if (doctor.CaptureFile().empty())
        doctor.StartCapture();
    else
        doctor.StopCapture();
    RefreshLinkView(doctor.Report());
}

void TMainWindow::ResetFiguresButtonClick() {
    FApp.Doctor().ResetFigures();
    RefreshLinkView(FApp.Doctor().Report());
}

// ---- What the window does for the core ----------------------------------------------------

TWindowBounds TMainWindow::GetWindowBounds() {
    return TWindowBounds{y(), x(), height(), width()};
}

void TMainWindow::SetWindowBounds(const TWindowBounds& Bounds) {
    move(Bounds.Left, Bounds.Top);
    resize(Bounds.ClientWidth, Bounds.ClientHeight);
}

void TMainWindow::SetDeveloperPanelVisible(bool Visible) {
    FDeveloperPanel->setVisible(Visible);
}

void TMainWindow::InformError(const std::string& Text) {
    FStatusText->setText(QString::fromStdString(Text));
}

void TMainWindow::ShowNotice(const std::string& Text) {
    FNoticeText->setText(QString::fromStdString(Text));
    FNoticeText->setToolTip(QString::fromStdString(Text));
}

void TMainWindow::SetCommIndicator(bool Ok) {
    FCommIndicator->setStyleSheet(Ok ? QStringLiteral("background-color: #00ff00;")
                                     : QStringLiteral("background-color: #808080;"));
}

void TMainWindow::SetDeviceText(const std::string& Text) {
    FDeviceText->setText(QString::fromStdString(Text));
}

void TMainWindow::ShowInvalidValueMessage() {
    QMessageBox::critical(this, Text(SInvalidValueBoxCaption), Text(SInvalidValueText),
                          QMessageBox::Ok);
}
