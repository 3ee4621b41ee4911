// The page extension: the script that gives the page its "myextension" object,
// and the object on the browser side that receives the object's calls.
//
// The script is injected into the main frame of pages loaded from file: URLs when
// the document is created. Its five functions check their arguments (strings
// only), return their status text at once and forward each call, in order, over
// the page's web channel; calls made before the channel is ready wait in the
// script. Every call carries a token known only to the injected script, and the
// receiver drops calls without it or arriving while the page is not a file: page,
// so content from elsewhere can never reach the device.
//
// Threads: the main thread (the web channel delivers the calls there).
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <string>
#include <vector>

class QWebEnginePage;

class TPageExtension : public QObject {
    Q_OBJECT
public:
    using TMessageHandler =
        std::function<void(const std::string& Name, const std::vector<std::string>& Args)>;

    // Page is the page whose calls are accepted; OnMessage receives each accepted
    // call on the GUI thread, in arrival order.
    TPageExtension(QWebEnginePage* Page, TMessageHandler OnMessage, QObject* Parent);

    // Installs the extension script into the page and registers this object on a
    // web channel of the page.
    void Install();

    // Called by the injected script for each extension call.
    Q_INVOKABLE void Execute(const QString& Token, const QString& Name,
                             const QVariantList& Arguments);

private:
    QWebEnginePage* FPage;
    TMessageHandler FOnMessage;
    QString FToken;
};
