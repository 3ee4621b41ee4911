// The main window: the device's page in a browser view filling the window, the
// status strip with the "Comm" indicator and the device text, and the developer
// panel. It creates the browser once it is shown (retrying every second until the
// browser exists), hands page messages to the dispatcher one by one in arrival
// order, and closes only after the browser is gone, writing the settings once.
#pragma once

#include "pagebridge.h"
#include "unit1core.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QWebEngineView>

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
class TForm1;
class TPageExtension;

// Context menu command that opens the developer tools.
inline constexpr int MINIBROWSER_CONTEXTMENU_SHOWDEVTOOLS = 26503;

// The browser view: the standard context menu plus "Show DevTools".
class TChromium : public QWebEngineView {
    Q_OBJECT
public:
    TChromium(TForm1* Form, QWidget* Parent);

protected:
    void contextMenuEvent(QContextMenuEvent* Event) override;

private:
    TForm1* FForm;
};

class TForm1 : public QMainWindow, public TForm1Core {
    Q_OBJECT
public:
    explicit TForm1(const std::string& IniFileName);
    ~TForm1() override;

    // ---- Browser ----
    // Starts creating the browser in CEFWindowParent1; false when it exists or is
    // being created already.
    bool CreateBrowser();
    // The browser exists.
    bool Initialized() const;
    void FormShow();
    void Timer1Timer();
    void BrowserCreatedMsg();
    void BrowserDestroyMsg();
    void Chromium1BeforeClose();
    // The page's URL: a file URL of the page file (a relative name is looked up in
    // the settings file's folder, then in the installed data folders).
    QUrl PageURL() const;
    void LoadURL(const QUrl& URL);
    void ShowDevTools();

    // ---- Close protocol ----
    bool FormCloseQuery();

    // ---- Page messages ----
    void Chromium1ProcessMessageReceived(const std::string& Name,
                                         const std::vector<std::string>& Args);

    // ---- Device dialog ----
    void SelectComDev();
    void OnSelectComDev();

    // ---- Developer panel ----
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button5Click();
    void Button6Click();
    // The Link view: refreshed once a second while the panel shows; its buttons start
    // or stop a capture and reset the figures.
    void LinkTimerTimer();
    void CaptureButtonClick();
    void ResetFiguresButtonClick();
    void RefreshLinkView(const TLinkReport& Report);

    // The controls.
    QWidget* Panel1;
    QWidget* CEFWindowParent1;
    QPointer<TChromium> Chromium1;
    QPushButton* Button1;
    QLabel* paCommOk;
    QLabel* paComDevInfo;
    QTimer* Timer1;
    QPushButton* Button2;
    QPushButton* Button3;
    QStatusBar* StatusBar1;
    QLabel* StatusBar1Panel0;
    QPlainTextEdit* Memo1;
    QPushButton* Button4;
    QPushButton* Button5;
    QPushButton* Button6;
    QWidget* Panel2;
    QFrame* Panel3;
    // The developer panel's tabs: Memo1, and the Link view with its buttons.
    QTabWidget* DevTabs;
    QPlainTextEdit* LinkView;
    QPushButton* CaptureButton;
    QPushButton* ResetFiguresButton;
    QTimer* LinkTimer;

protected:
    void closeEvent(QCloseEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

    TFormBounds GetFormBounds() override;
    void SetFormBounds(const TFormBounds& Bounds) override;
    void SetDeveloperPanelVisible(bool Visible) override;
    void InformError(const std::string& S) override;
    void SetCommOk(bool B) override;
    void SetComDevInfoText(const std::string& Text) override;
    void ExecuteJavaScript(const std::string& Code) override;
    void ShowInvalidValueMessage() override;
    void PostSelectComDev() override;

private:
    enum TBrowserState { bsNone, bsCreating, bsCreated, bsClosing, bsDestroyed };
    void BuildControls();
    void DispatchPending();
    // The page takes calls: the browser exists and shows the local page.
    bool PageTakesCalls() const;
    void RunPageScripts();

    TBrowserState FBrowserState = bsNone;
    QWebEnginePage* FPage = nullptr;
    TPageExtension* FExtension = nullptr;
    QPointer<QWebEngineView> FDevTools;
    bool FShown = false;
    bool FClosed = false; // the close went through; later requests are refused
    // Page messages waiting for the dispatcher, and whether it is running (a
    // message box it opens must not let later messages overtake the current one).
    std::deque<std::pair<std::string, std::vector<std::string>>> FPending;
    bool FDispatching = false;
    // Page calls made since the last scripts ran; they run in order once the event loop
    // comes round, a burst of register values in a few scripts of bounded size instead
    // of one script per call. Main thread.
    TPageScripts FPageScripts;
    // Counts the page calls' bytes of the current burst; after a large burst the
    // memory it used goes back to the system once the page has taken it (at most
    // one such return waiting at a time).
    void NoteBurst(size_t Bytes);
    QElapsedTimer FBurstClock;
    size_t FBurstBytes = 0;
    bool FReturnPending = false;
};

// The main window of the program.
extern TForm1* Form1;
