/*
 * Implements the main window. The window builds its controls by hand and creates the browser after
 * the first show, with Timer1 retrying until a queued BrowserCreatedMsg marks it created and loads
 * the local page file. Page messages from TPageExtension wait in FPending and are dispatched one
 * at a time. Scripts for the page are collected in FPageScripts and run as a batch on a later loop
 * turn, only while the local page is shown. Closing has two phases: the first request hides the
 * window and deletes the browser host, and the page's destroyed signal sets FCanClose and queues a
 * second close(), which calls FormClose and quits.
 */
#include "unit1.h"

#include "devicedialog.h"
#include "pagebridge.h"
#include "pageextension.h"
#include "serialport.h"
#include "tcp_udpport.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

TForm1* Form1 = nullptr;

namespace {
QString Text(const char* s) {
    return QString::fromUtf8(s);
}
QString Text(const std::string& s) {
    return QString::fromStdString(s);
}
} // namespace

// ---- Browser view ------------------------------------------------------------------

TChromium::TChromium(TForm1* Form, QWidget* Parent) : QWebEngineView(Parent), FForm(Form) {}

// The menu deletes itself when closed (WA_DeleteOnClose), so the connection made below goes with
// it.
void TChromium::contextMenuEvent(QContextMenuEvent* Event) {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    QAction* devTools = menu->addAction(Text(SShowDevTools));
    // The command id rides in the action's data, so the triggered handler can tell our entry from
    // the engine's own ones.
    devTools->setData(MINIBROWSER_CONTEXTMENU_SHOWDEVTOOLS);
    // The engine's own commands keep working; only our command is acted on here.
    connect(menu, &QMenu::triggered, FForm, [form = FForm](QAction* Action) {
        if (Action->data().toInt() == MINIBROWSER_CONTEXTMENU_SHOWDEVTOOLS)
            form->ShowDevTools();
    });
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(Event->globalPos());
}

// ---- Window ------------------------------------------------------------------------------

TForm1::TForm1(const std::string& IniFileName) : QMainWindow(nullptr), TForm1Core(nullptr) {
    // BuildControls creates the timers and panels, so it must run before anything below touches
    // them.
    BuildControls();
    setWindowTitle(Text(SMainFormDesignCaption));
    move(807, 260);
    resize(554, 622);
    // Timer1's first tick, a second later, also creates the browser if the window has not been
    // shown by then.
    Timer1->start();
    FormCreate(IniFileName);
    LinkTimer->start();
}

TForm1::~TForm1() {
    // Both timers stop first, so no tick reaches a window being torn down.
    Timer1->stop();
    LinkTimer->stop();
    // The browser goes first, while this window can still hear about it.
    if (FPage)
        disconnect(FPage, nullptr, this, nullptr);
    // FDevTools is a QPointer, so a tools window already closed, and deleted by WA_DeleteOnClose,
    // reads as null here.
    if (FDevTools)
        delete FDevTools;
    // Deleting the host panel takes the view and its page. With the page's signals cut above,
    // Chromium1BeforeClose does not run from here.
    delete CEFWindowParent1;
    // The core's teardown runs last, after the browser is gone.
    FormDestroy();
}

void TForm1::BuildControls() {
    auto* client = new QWidget(this);
    auto* clientLayout = new QVBoxLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);
    setCentralWidget(client);

    CEFWindowParent1 = new QWidget(client);
    auto* browserLayout = new QVBoxLayout(CEFWindowParent1);
    browserLayout->setContentsMargins(0, 0, 0, 0);
    // Stretch 1 gives the browser host all the height the fixed strip (31 px) and developer panel
    // (135 px) leave.
    clientLayout->addWidget(CEFWindowParent1, 1);

    // Status strip: the "Comm" indicator and the device text.
    Panel2 = new QWidget(client);
    Panel2->setFixedHeight(31);
    auto* stripLayout = new QHBoxLayout(Panel2);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    Panel3 = new QFrame(Panel2);
    Panel3->setFrameShape(QFrame::Box);
    Panel3->setLineWidth(1);
    stripLayout->addWidget(Panel3);
    auto* infoLayout = new QHBoxLayout(Panel3);
    infoLayout->setContentsMargins(1, 1, 1, 1);
    infoLayout->setSpacing(2);
    paCommOk = new QLabel(Text(SCommIndicator), Panel3);
    paCommOk->setObjectName(QStringLiteral("paCommOk"));
    paCommOk->setFixedWidth(48);
    paCommOk->setAlignment(Qt::AlignCenter);
    paComDevInfo = new QLabel(Panel3);
    paComDevInfo->setObjectName(QStringLiteral("paComDevInfo"));
    infoLayout->addWidget(paCommOk);
    infoLayout->addWidget(paComDevInfo, 1);
    // The indicator starts grey until the core reports a working link.
    SetCommOk(false);
    clientLayout->addWidget(Panel2);

    // Developer panel.
    Panel1 = new QWidget(client);
    Panel1->setFixedHeight(135);
    auto* devLayout = new QVBoxLayout(Panel1);
    devLayout->setContentsMargins(4, 4, 4, 0);
    auto* buttons = new QHBoxLayout;
    Button1 = new QPushButton(Text(SBtnLoadHTML), Panel1);
    Button2 = new QPushButton(Text(SBtnIncCounter), Panel1);
    Button3 = new QPushButton(Text(SBtnTest), Panel1);
    Button4 = new QPushButton(Text(SBtnButton4), Panel1);
    Button5 = new QPushButton(Text(SBtnMBSerial), Panel1);
    Button6 = new QPushButton(Text(SBtnMBTCP), Panel1);
    for (QPushButton* b : {Button1, Button2, Button3, Button4, Button5, Button6})
        buttons->addWidget(b);
    buttons->addStretch(1);
    devLayout->addLayout(buttons);
    DevTabs = new QTabWidget(Panel1);
    DevTabs->setDocumentMode(true);
    Memo1 = new QPlainTextEdit(Text(SMemo1Text), DevTabs);
    DevTabs->addTab(Memo1, Text(STabMemo));
    // The Link view: the figures and hints, with the capture and reset buttons beside.
    auto* linkTab = new QWidget(DevTabs);
    auto* linkLayout = new QHBoxLayout(linkTab);
    linkLayout->setContentsMargins(0, 0, 0, 0);
    LinkView = new QPlainTextEdit(linkTab);
    LinkView->setObjectName(QStringLiteral("LinkView"));
    LinkView->setReadOnly(true);
    LinkView->setLineWrapMode(QPlainTextEdit::NoWrap);
    LinkView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    linkLayout->addWidget(LinkView, 1);
    auto* linkButtons = new QVBoxLayout;
    CaptureButton = new QPushButton(Text(SBtnCapture), linkTab);
    ResetFiguresButton = new QPushButton(Text(SBtnResetFigures), linkTab);
    linkButtons->addWidget(CaptureButton);
    linkButtons->addWidget(ResetFiguresButton);
    linkButtons->addStretch(1);
    linkLayout->addLayout(linkButtons);
    DevTabs->addTab(linkTab, Text(STabLink));
    devLayout->addWidget(DevTabs, 1);
    // The status bar sits inside the developer panel, so InformError's text is seen only while
    // that panel is visible.
    StatusBar1 = new QStatusBar(Panel1);
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1Panel0 = new QLabel(StatusBar1);
    StatusBar1Panel0->setMinimumWidth(50);
    StatusBar1->addWidget(StatusBar1Panel0, 1);
    devLayout->addWidget(StatusBar1);
    clientLayout->addWidget(Panel1);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
    connect(CaptureButton, &QPushButton::clicked, this, &TForm1::CaptureButtonClick);
    connect(ResetFiguresButton, &QPushButton::clicked, this, &TForm1::ResetFiguresButtonClick);

    LinkTimer = new QTimer(this);
    LinkTimer->setInterval(1000);
    connect(LinkTimer, &QTimer::timeout, this, &TForm1::LinkTimerTimer);

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
}

// ---- Browser creation ----------------------------------------------------------------

bool TForm1::CreateBrowser() {
    // A second call, during creation or later, changes nothing and returns false.
    if (FBrowserState != bsNone)
        return false;
    FBrowserState = bsCreating;
    Chromium1 = new TChromium(this, CEFWindowParent1);
    CEFWindowParent1->layout()->addWidget(Chromium1);
    // The page is a child of the view, so it is destroyed along with the view.
    FPage = new QWebEnginePage(Chromium1);
    FExtension = new TPageExtension(
        FPage,
        [this](const std::string& Name, const std::vector<std::string>& Args) {
            Chromium1ProcessMessageReceived(Name, Args);
        },
        FPage);
    // The extension is installed before the page goes into the view and before anything loads; the
    // first load comes in BrowserCreatedMsg.
    FExtension->Install();
    Chromium1->setPage(FPage);
    // The page goes with the browser view; that is when the browser is gone.
    connect(FPage, &QObject::destroyed, this, &TForm1::Chromium1BeforeClose);
    // A page (re)loaded is told the link state.
    connect(FPage, &QWebEnginePage::loadFinished, this, [this](bool Ok) {
        // A failed load does not count as loaded.
        if (Ok)
            PageLoaded();
    });
    // The browser reports itself created; the rest happens on the next turn of the loop.
    QMetaObject::invokeMethod(this, &TForm1::BrowserCreatedMsg, Qt::QueuedConnection);
    return true;
}

bool TForm1::Initialized() const {
    return FBrowserState == bsCreated;
}

void TForm1::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    // FormShow runs on the first show only; later shows after a hide skip it.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

void TForm1::FormShow() {
    if (!CreateBrowser())
        Timer1->start();
}

void TForm1::Timer1Timer() {
    Timer1->stop();
    // While the state is bsCreating, neither condition ends the polling, so the timer keeps
    // running until BrowserCreatedMsg sets bsCreated.
    if (!CreateBrowser() && !Initialized())
        Timer1->start();
}

void TForm1::BrowserCreatedMsg() {
    if (FBrowserState != bsCreating)
        return; // closed before the browser was reported
    FBrowserState = bsCreated;
    // The design caption stays until the browser exists.
    setWindowTitle(Text(FAppCaption));
    LoadURL(PageURL());
}

QUrl TForm1::PageURL() const {
    const std::string exe = QCoreApplication::applicationFilePath().toStdString();
    // The settings file name comes from the loaded ini file, or else is derived from the
    // executable's path.
    const std::string settings = AppIniFile ? AppIniFile->GetFileName() : IniFileNameFor(exe);
    const std::string file = ResolvePageFile(FHTMLFile, PageFolders(settings, exe));
    // A file URL is what PageTakesCalls checks for, so only this page receives script calls.
    return QUrl::fromLocalFile(QString::fromStdString(file));
}

void TForm1::LoadURL(const QUrl& URL) {
    if (FPage)
        FPage->load(URL);
}

void TForm1::ShowDevTools() {
    if (!FPage)
        return;
    // One tools window is reused. Once it is closed and deleted, the QPointer reads null and the
    // next call makes a new one.
    if (!FDevTools) {
        FDevTools = new QWebEngineView;
        FDevTools->setAttribute(Qt::WA_DeleteOnClose);
        FDevTools->resize(900, 600);
    }
    // The tools page is set on every call, because a recreated tools window has a new page.
    FPage->setDevToolsPage(FDevTools->page());
    FPage->triggerAction(QWebEnginePage::InspectElement);
    FDevTools->show();
}

// ---- Close protocol -------------------------------------------------------------------

bool TForm1::FormCloseQuery() {
    // The value is read before the teardown below can set FCanClose. In the bsNone branch,
    // Chromium1BeforeClose sets it at once, yet this call still returns the old value, and the
    // queued close() is the one that succeeds.
    const bool CanClose = FCanClose;
    // The teardown starts only once; later requests just report FCanClose.
    if (!FClosing) {
        FClosing = true;
        hide();
        // Forced close of the browser: the engine asks to close it, the host panel
        // is destroyed on the next turn of the loop, and the browser reports itself
        // gone (Chromium1BeforeClose), which closes the window.
        if (FBrowserState == bsNone) {
            FBrowserState = bsDestroyed;
            Chromium1BeforeClose();
        } else {
            FBrowserState = bsClosing;
            // Queued, so the current close event finishes before widgets are deleted.
            QMetaObject::invokeMethod(this, &TForm1::BrowserDestroyMsg, Qt::QueuedConnection);
        }
    }
    return CanClose;
}

void TForm1::BrowserDestroyMsg() {
    if (FDevTools)
        delete FDevTools;
    // The extension is a child of the page and goes with it, so only the pointer is dropped here.
    FExtension = nullptr;
    delete CEFWindowParent1; // takes the browser view and its page with it
    CEFWindowParent1 = nullptr;
}

void TForm1::Chromium1BeforeClose() {
    FPage = nullptr;
    FBrowserState = bsDestroyed;
    FCanClose = true;
    // Queued, so the close runs after the page's deletion has unwound. FormCloseQuery then returns
    // true.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

void TForm1::closeEvent(QCloseEvent* Event) {
    // After one close has gone through, any further close event is refused.
    if (FClosed || !FormCloseQuery()) {
        Event->ignore();
        return;
    }
    FClosed = true;
    FormClose();
    Event->accept();
    // FormClose runs exactly once, and the application then leaves its event loop.
    QCoreApplication::quit();
}

// ---- Page messages ---------------------------------------------------------------------

void TForm1::Chromium1ProcessMessageReceived(const std::string& Name,
                                             const std::vector<std::string>& Args) {
    // Queued first, so a message that arrives during a dispatch, for example while a message box
    // runs its own loop, waits its turn.
    FPending.emplace_back(Name, Args);
    DispatchPending();
}

void TForm1::DispatchPending() {
    if (FDispatching)
        return;
    FDispatching = true;
    while (!FPending.empty()) {
        // Each message is taken off the queue before it is handled, so the handler may queue more
        // without disturbing the loop.
        const auto message = std::move(FPending.front());
        FPending.pop_front();
        try {
            DispatchPageMessage(message.first, message.second);
        } catch (const std::exception& e) {
            InformError(e.what());
            DebugLine(e.what());
        }
    }
    FDispatching = false;
}

void TForm1::ExecuteJavaScript(const std::string& Code) {
    if (QThread::currentThread() != thread()) {
        // A call from another thread is re-posted to the main thread. The code string is captured
        // by value, so it outlives the caller.
        QMetaObject::invokeMethod(
            this, [this, Code] { ExecuteJavaScript(Code); }, Qt::QueuedConnection);
        return;
    }
    // Scripts are dropped before the browser is created and once closing has begun.
    if (FBrowserState != bsCreated || !FPage)
        return;
    // RunPageScripts is queued only when Add returns true. It then runs whatever Take hands over.
    if (FPageScripts.Add(Code))
        QMetaObject::invokeMethod(
            this, [this] { RunPageScripts(); }, Qt::QueuedConnection);
}

bool TForm1::PageTakesCalls() const {
    // Page calls go only to the local page, never to content from elsewhere.
    return FBrowserState == bsCreated && FPage && FPage->url().isLocalFile();
}

void TForm1::RunPageScripts() {
    const std::vector<std::string> scripts = FPageScripts.Take();
    // Checked once per batch. When the page does not take calls, the batch is still taken and
    // counted, so it is discarded rather than kept.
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

void TForm1::NoteBurst(size_t Bytes) {
#if defined(__GLIBC__)
    // A burst of tens of thousands of page calls within a second (a large register
    // list activated, its first values) leaves megabytes freed inside the heap that
    // the allocator would keep for the rest of the run; the steady trickle of
    // changed values never adds up to one.
    constexpr size_t LargeBurst = 256 * 1024;
    constexpr int BurstMs = 1000;
    // The burst window restarts when no window is open or the last one is more than 1000 ms old.
    // For example, 100, 100 and 80 KiB within a second add up to 280 KiB, which is over 256 KiB
    // and schedules one return.
    if (!FBurstClock.isValid() || FBurstClock.elapsed() > BurstMs) {
        FBurstClock.start();
        FBurstBytes = 0;
    }
    FBurstBytes += Bytes;
    // While one return is waiting, further bursts only add to the count.
    if (FBurstBytes < LargeBurst || FReturnPending)
        return;
    FReturnPending = true;
    // Later, so the engine has copied the scripts out and freed its own copies.
    QTimer::singleShot(BurstMs, this, [this] {
        FReturnPending = false;
        // The clock is reset, so the next batch opens a fresh window.
        FBurstClock.invalidate();
        // glibc hands the heap's free memory above the break back to the system, keeping no
        // padding.
        malloc_trim(0);
    });
#else
    (void)Bytes;
#endif
}

// ---- Device dialog ------------------------------------------------------------------------

void TForm1::PostSelectComDev() {
    // Queued, so the dialog opens after the current caller, for example a page message, has
    // returned.
    QMetaObject::invokeMethod(this, &TForm1::OnSelectComDev, Qt::QueuedConnection);
}

void TForm1::OnSelectComDev() {
    SelectComDev();
}

void TForm1::SelectComDev() {
    TDeviceDialog* dialog = SelectComDevice;
    // With no dialog present, the request does nothing.
    if (!dialog)
        return;
    // Devices are listed before the current one is set, so the selection can match a listed
    // device.
    dialog->LoadSerialDevices();
    dialog->SetSerialDevice(SerialPortDriver1->GetCOMPort());
    dialog->SetStation(FModbusID);
    dialog->SetHost(TCP_UDPPort1->GetHost());
    dialog->SetPortNumber(TCP_UDPPort1->GetPort());
    dialog->SetDevice(GetComDev());
    if (!dialog->Ask())
        return;
    const std::string device = dialog->GetDevice();
    const std::string port = dialog->GetSerialDevice();
    const std::string host = dialog->GetHost();
    const int32_t portNumber = dialog->GetPortNumber();
    const int32_t id = dialog->GetStation();
    try {
        SetupComDev(device, port, host, static_cast<uint16_t>(portNumber),
                    static_cast<uint16_t>(id));
    } catch (const std::exception& e) {
        // A serial device name the port refuses: both ports stay closed.
        InformError(e.what());
        DebugLine(e.what());
    }
    // The strip is refreshed even after a failure, so it shows the ports' actual state.
    UpdateComDevInfo();
}

// ---- Developer panel ----------------------------------------------------------------------

void TForm1::Button1Click() {
    LoadURL(PageURL());
}

void TForm1::Button2Click() {
    // Each click sends the next count: the third click shows SHelloPrefix followed by 3.
    ++Taeller;
    ExecuteJavaScript(UpdateTxtScript(SHelloPrefix + std::to_string(Taeller)));
}

void TForm1::Button3Click() {
    std::vector<std::string> list;
    LoadSerialPorts(list);
    Memo1->clear();
    for (const std::string& name : list)
        Memo1->appendPlainText(Text(name));
}

void TForm1::Button5Click() {
    SetComDev(SDevButtonSerialDevice);
}

void TForm1::Button6Click() {
    SetComDev(SComDevTCP);
}

void TForm1::LinkTimerTimer() {
    // The hints reach the debug output whether or not the panel shows.
    RefreshLinkView(LinkTick());
}

void TForm1::RefreshLinkView(const TLinkReport& Report) {
    // The caption follows the capture state even when the panel is hidden; an empty Capture means
    // no capture is running.
    CaptureButton->setText(Text(Report.Capture.empty() ? SBtnCapture : SBtnStopCapture));
    if (!Panel1->isVisible())
        return;
    const QString text = Text(LinkViewText(Report));
    // Rewritten only when it changed, so a reader's place in it is kept.
    if (LinkView->toPlainText() != text)
        LinkView->setPlainText(text);
}

void TForm1::CaptureButtonClick() {
    if (CaptureFile().empty())
        StartCapture();
    else
        StopCapture();
    // The view is redrawn right away from LinkReport rather than waiting for the next LinkTick.
    RefreshLinkView(LinkReport());
}

void TForm1::ResetFiguresButtonClick() {
    ResetLinkFigures();
    RefreshLinkView(LinkReport());
}

// ---- What the window provides to the core ------------------------------------------------

TFormBounds TForm1::GetFormBounds() {
    return TFormBounds{y(), x(), height(), width()};
}

void TForm1::SetFormBounds(const TFormBounds& Bounds) {
    move(Bounds.Left, Bounds.Top);
    resize(Bounds.ClientWidth, Bounds.ClientHeight);
}

void TForm1::SetDeveloperPanelVisible(bool Visible) {
    Panel1->setVisible(Visible);
}

void TForm1::InformError(const std::string& S) {
    StatusBar1Panel0->setText(Text(S));
}

void TForm1::SetCommOk(bool B) {
    // Green means the link works; grey means it does not.
    paCommOk->setStyleSheet(B ? QStringLiteral("background-color: #00ff00;")
                              : QStringLiteral("background-color: #808080;"));
}

void TForm1::SetComDevInfoText(const std::string& Text) {
    paComDevInfo->setText(QString::fromStdString(Text));
}

void TForm1::ShowInvalidValueMessage() {
    // The box is modal and runs its own loop, which is why DispatchPending guards against
    // re-entry.
    QMessageBox::critical(this, Text(SInvalidValueMsgBoxCaption), Text(SInvalidValueMsgBox),
                          QMessageBox::Ok);
}
