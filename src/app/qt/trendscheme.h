// The trend view's own URL scheme, webhmi://trend/: the trend page and its scripts from
// the program's resources, and the window's columns as bytes (EncodeTrendColumns of
// trendstore.h) at webhmi://trend/columns?from=MS&to=MS&width=N. The page and its data
// share one origin, so the page reads the columns with a plain request and takes them
// as typed arrays; the web channel keeps only the small control calls. The handler
// is installed in the trend view's own profile only: the device's page cannot reach it.
//
// Threads: the main thread (the scheme is registered before the application object
// exists; the web engine asks the handler on the main thread).
#pragma once

#include <QWebEngineUrlSchemeHandler>

class TAppCore;

// The scheme's name and the trend page's address in it.
inline constexpr const char* STrendScheme = "webhmi";
inline constexpr const char* STrendPageUrl = "webhmi://trend/trend.html";

// Makes the scheme known to the web engine; before the QApplication is made.
void RegisterTrendScheme();

class TTrendSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    TTrendSchemeHandler(TAppCore& App, QObject* Parent);
    void requestStarted(QWebEngineUrlRequestJob* Job) override;

private:
    void ReplyColumns(QWebEngineUrlRequestJob* Job);
    TAppCore& FApp;
};
