// The trend view: a window of its own with a browser view showing the program's trend
// page (trend/trend.html with the vendored uPlot chart, compiled into the program as
// resources, qrc:/webhmi/trend/). The page reaches the program's trend (TAppCore's
// TTrend) through the object "trend" on its own web channel, TTrendBridge: the window
// of the live history or of an opened recording as columns, the recorder, opening a
// recording, and the capture's exchanges behind a point. The device's page never gets
// this channel.
//
// Threads: the main thread (widgets; the web channel delivers the calls there).
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

class QWebEngineView;
class TAppCore;

class TTrendBridge : public QObject {
    Q_OBJECT
public:
    TTrendBridge(TAppCore& App, QWidget* DialogParent, QObject* Parent);

    // What the view shows (TTrend::StatusJson), with "now": the program's clock.
    Q_INVOKABLE QString status();
    // Count of the shown entries from First on in [From, To) (ms since 1970-01-01
    // UTC) as Width columns.
    Q_INVOKABLE QString window(double From, double To, int Width, int First, int Count);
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
    // Shows the window (raised) and has the page take the entries chosen now.
    void ShowEntries();

private:
    QWebEngineView* FView;
    bool FLoaded = false;
};
