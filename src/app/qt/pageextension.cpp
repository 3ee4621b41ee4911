#include "pageextension.h"

#include "pageprotocol.h"

#include <QFile>
#include <QRandomGenerator>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {

// Name of the receiving object on the web channel.
const char* const BridgeObjectName = "webhmibridge";

// The extension itself; %1 is the web channel client, %2 the token, %3 the bridge
// object's name, %4 the definitions of the five functions. Each function answers
// undefined (sending nothing) unless it got at least its number of arguments, all
// strings; extra arguments are ignored.
const char* const ExtensionScript = R"JS(// ==UserScript==
// @name myextension
// @include file://*
// @run-at document-start
// ==/UserScript==
(function () {
  "use strict";
  if (location.protocol !== "file:")
    return;
  %1
  var token = "%2";
  var bridge = null;
  var waiting = [];
  function send(name, args) {
    if (bridge)
      bridge.Execute(token, name, args);
    else
      waiting.push([name, args]);
  }
  function nativeFunction(name, count, okText) {
    return function () {
      if (arguments.length < count)
        return undefined;
      var args = [];
      for (var i = 0; i < count; i++) {
        if (typeof arguments[i] !== "string")
          return undefined;
        args.push(arguments[i]);
      }
      send(name, args);
      return okText;
    };
  }
  var ext = window.myextension;
  if (!ext)
    ext = {};
%4
  window.myextension = ext;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects["%3"];
    for (var i = 0; i < waiting.length; i++)
      bridge.Execute(token, waiting[i][0], waiting[i][1]);
    waiting = [];
  });
})();
)JS";

QString WebChannelClientSource() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString NewToken() {
    QString token;
    for (int i = 0; i < 4; ++i)
        token += QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
    return token;
}

// The native function Name, or null for an unknown name.
const TPageFunction* FindPageFunction(const QString& Name) {
    const std::string name = Name.toStdString();
    for (const TPageFunction& f : PageFunctions)
        if (name == f.Name)
            return &f;
    return nullptr;
}

// The definitions of the native functions: name, number of string arguments, text
// returned.
QString FunctionDefinitions() {
    QString out;
    for (const TPageFunction& f : PageFunctions)
        out += QStringLiteral("  ext.%1 = nativeFunction(\"%1\", %2, \"%3\");\n")
                   .arg(QString::fromUtf8(f.Name))
                   .arg(f.ArgumentCount)
                   .arg(QString::fromUtf8(f.OkText));
    return out;
}

// The injected script (user-script metadata, the web channel client, the extension).
QString PageExtensionScript(const QString& Token) {
    return QString::fromUtf8(ExtensionScript)
        .arg(WebChannelClientSource(), Token, QString::fromUtf8(BridgeObjectName),
             FunctionDefinitions());
}

} // namespace

TPageExtension::TPageExtension(QWebEnginePage* Page, TMessageHandler OnMessage, QObject* Parent)
    : QObject(Parent), FPage(Page), FOnMessage(std::move(OnMessage)), FToken(NewToken()) {}

void TPageExtension::Install() {
    QWebEngineScript script;
    script.setName(QString::fromUtf8(SExtensionName));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(PageExtensionScript(FToken));
    FPage->scripts().insert(script);

    auto* channel = new QWebChannel(this);
    channel->registerObject(QString::fromUtf8(BridgeObjectName), this);
    FPage->setWebChannel(channel, QWebEngineScript::MainWorld);
}

void TPageExtension::Execute(const QString& Token, const QString& Name,
                             const QVariantList& Arguments) {
    // Only the injected script of a local page knows the token; a page from
    // anywhere else that reaches the channel is ignored.
    if (Token != FToken || FPage->url().scheme() != QLatin1String("file"))
        return;
    const TPageFunction* function = FindPageFunction(Name);
    if (!function || Arguments.size() < function->ArgumentCount)
        return;
    std::vector<std::string> args;
    for (qsizetype i = 0; i < function->ArgumentCount; ++i) {
        if (Arguments[i].typeId() != QMetaType::QString)
            return;
        args.push_back(Arguments[i].toString().toStdString());
    }
    FOnMessage(Name.toStdString(), args);
}
