// The trend view: a window of its own with a browser view showing the program's trend
// page (trend/trend.html with the vendored uPlot chart, compiled into the program as
// resources) at webhmi://trend/ in a profile of its own, whose scheme handler
// (trendscheme.h) serves the page and the columns of the live history or of an opened
// recording as bytes. The page's small control calls go through the object "trend" on
// its own web channel, TTrendBridge: the status, the entries shown, the recorder,
// opening a recording, and the capture's exchanges behind a point. The device's page
// never gets this channel nor the scheme.
//
// Threads: the main thread (widgets; the web channel delivers the calls there).
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;
class TAppCore;

class TTrendBridge : public QObject {
    Q_OBJECT
public:
    TTrendBridge(TAppCore& App, QWidget* DialogParent, QObject* Parent);

    // What the view shows (TTrend::StatusJson), with "now": the program's clock.
    Q_INVOKABLE QString status();
    // Chooses the entries shown ("10|11"; empty: the first of the history).
    Q_INVOKABLE QString setEntries(const QString& List);
    // Starts (recording the entries shown) or stops the recorder.
    Q_INVOKABLE QString record(bool On);
    // Asks for a recording file (in the user's data folder) and opens it; the status,
    // or {"error":...}. openFile opens a file named by the page (the view's own page).
    Q_INVOKABLE QString openRecording();
    Q_INVOKABLE QString openFile(const QString& FileName);
    // Back to the live history.
    Q_INVOKABLE QString closeRecording();
    // The capture's exchanges behind a point of Entry at TimeMs.
    Q_INVOKABLE QString exchanges(const QString& Entry, double TimeMs);

private:
    TAppCore& FApp;
    QWidget* FDialogParent;
};

class TTrendWindow : public QWidget {
    Q_OBJECT
public:
    explicit TTrendWindow(TAppCore& App);
    ~TTrendWindow() override;
    // Shows the window (raised) and has the page take the entries chosen now.
    void ShowEntries();

private:
    QWebEngineView* FView;
    QWebEngineProfile* FProfile;
    bool FLoaded = false;
};
