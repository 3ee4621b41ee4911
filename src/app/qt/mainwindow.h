// The main window: the device's page in a browser view filling the window, the
// status strip with the "Comm" indicator and the device text, and the developer
// panel (its buttons, the Memo and Link views, its status bar). The trend view
// (trendwindow.h) opens from the page's context menu, with Ctrl+T, or at the page's
// write_var("TREND", ...). It owns the program's
// core (TAppCore) and shows what the core asks of a window (IAppWindow). It creates
// the browser once it is shown (retrying every second until the browser exists),
// hands page messages to the core's dispatcher one by one in arrival order, and
// closes only after the browser is gone, writing the settings once.
//
// Threads: the main thread (it is a widget). ExecuteJavaScript alone may be called
// from another thread; it hands the call to the main thread.
#pragma once

#include "appcore.h"
#include "apphost.h"
#include "pagebridge.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTimer;
class QWebEnginePage;
class QWebEngineView;
class TBrowserView;
class TDeviceDialog;
class TPageExtension;
class TTrendWindow;

class TMainWindow : public QMainWindow, public IAppWindow {
    Q_OBJECT
public:
    // Starts the core with the settings file IniFileName. A PageFile, when given, is
    // shown instead of the settings' page, for this run only (it is never saved).
    // ReadOnlyFileName: a settings file read beneath IniFileName (TAppCore::Start).
    TMainWindow(const std::string& IniFileName, const std::string& ReadOnlyFileName,
                const std::string& PageFile);
    ~TMainWindow() override;

    // ---- What the window does for the core ----
    TWindowBounds GetWindowBounds() override;
    void SetWindowBounds(const TWindowBounds& Bounds) override;
    void SetDeveloperPanelVisible(bool Visible) override;
    void InformError(const std::string& Text) override;
    void ShowNotice(const std::string& Text) override;
    void SetCommIndicator(bool Ok) override;
    void SetDeviceText(const std::string& Text) override;
    void ExecuteJavaScript(const std::string& Code) override;
    void ShowInvalidValueMessage() override;
    void PostDeviceDialog() override;
    void ShowTrend() override;

protected:
    void closeEvent(QCloseEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    enum TBrowserState { bsNone, bsCreating, bsCreated, bsClosing, bsDestroyed };
    void BuildControls();

    // ---- Browser ----
    // Starts creating the browser in its parent widget; false when it exists or is
    // being created already.
    bool CreateBrowser();
    // The browser exists.
    bool BrowserReady() const;
    // Creates the browser when the window first shows; until it exists, the browser
    // timer tries again every second.
    void FirstShown();
    void BrowserTimerTimeout();
    // The browser reports itself created: the caption, then the page.
    void OnBrowserCreated();
    // Takes the browser down (closing): its parent widget with the view and its page.
    void DestroyBrowser();
    // The browser is gone: the window may close now.
    void OnBrowserGone();
    // The page's URL: a file URL of the page file (a relative name is looked up in
    // the settings file's folder, then in the installed data folders).
    QUrl PageURL() const;
    void LoadURL(const QUrl& URL);
    void ShowDevTools();

    // ---- Close protocol ----
    // Starts taking the browser down on the first request; true once it is gone.
    bool MayClose();

    // ---- Page messages ----
    void PageMessageReceived(const std::string& Name, const std::vector<std::string>& Args);
    void DispatchPending();
    // The page takes calls: the browser exists and shows the local page.
    bool PageTakesCalls() const;
    void RunPageScripts();
    // Counts the page calls' bytes of the current burst; after a large burst the
    // memory it used goes back to the system once the page has taken it (at most
    // one such return waiting at a time).
    void NoteBurst(size_t Bytes);

    // ---- Device dialog ----
    // Shows the dialog with the device now; when accepted, switches to the device chosen.
    void RunDeviceDialog();

    // ---- Developer panel ----
    void LoadPageClick();
    // Tells the page the counter, one more each time ("Hello 1", "Hello 2", ...).
    void IncCounterClick();
    // Lists the system's serial devices in the Memo view.
    void ListSerialDevicesClick();
    void SerialDeviceClick();
    void TcpDeviceClick();
    // The Link view: refreshed once a second while the panel shows; its buttons start
    // or stop a capture and reset the figures.
    void LinkTimerTimeout();
    void CaptureButtonClick();
    void ResetFiguresButtonClick();
    void RefreshLinkView(const TLinkReport& Report);

    // The system's side and the program's core, which shows through this window.
    TSystemEnvironment FEnvironment;
    TAppCore FApp;

    // The controls.
    QWidget* FBrowserParent;
    QPointer<TBrowserView> FBrowser;
    QWidget* FStatusStrip;
    QFrame* FStatusFrame;
    QLabel* FCommIndicator;
    QLabel* FDeviceText;
    QLabel* FNoticeText;
    QWidget* FDeveloperPanel;
    QPushButton* FLoadPageButton;
    QPushButton* FIncCounterButton;
    QPushButton* FListSerialDevicesButton;
    QPushButton* FSpareButton; // does nothing
    QPushButton* FSerialDeviceButton;
    QPushButton* FTcpDeviceButton;
    // The developer panel's tabs: the Memo view, and the Link view with its buttons.
    QTabWidget* FDevTabs;
    QPlainTextEdit* FMemo;
    QPlainTextEdit* FLinkView;
    QPushButton* FCaptureButton;
    QPushButton* FResetFiguresButton;
    QStatusBar* FStatusBar;
    QLabel* FStatusText;
    QTimer* FBrowserTimer;
    QTimer* FLinkTimer;
    // The recorder's flush, four times a second.
    QTimer* FTrendTimer;
    QPointer<TTrendWindow> FTrendWindow;
    TDeviceDialog* FDeviceDialog = nullptr;

    TBrowserState FBrowserState = bsNone;
    QWebEnginePage* FPage = nullptr;
    TPageExtension* FExtension = nullptr;
    QPointer<QWebEngineView> FDevTools;
    bool FShown = false;
    // Closing has started (the browser is being taken down), and the browser is gone.
    bool FClosing = false;
    bool FCanClose = false;
    bool FClosed = false; // the close went through; later requests are refused
    // The developer panel's counter.
    int32_t FCounter = 0;
    // Page messages waiting for the dispatcher, and whether it is running (a
    // message box it opens must not let later messages overtake the current one).
    std::deque<std::pair<std::string, std::vector<std::string>>> FPending;
    bool FDispatching = false;
    // Page calls made since the last scripts ran; they run in order once the event loop
    // comes round, a burst of register values in a few scripts of bounded size instead
    // of one script per call. Main thread.
    TPageScripts FPageScripts;
    QElapsedTimer FBurstClock;
    size_t FBurstBytes = 0;
    bool FReturnPending = false;
};
