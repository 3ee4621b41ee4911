/*
 * Serves the trend page over its own URL scheme, answering each request from the program's
 * resources or from the core's trend recorder. RegisterTrendScheme declares the scheme, and
 * TTrendSchemeHandler then answers GET requests to the trend host only. The /columns path returns
 * binary columns from the recorder for a time window given in the query. The /qwebchannel.js path
 * returns Qt's web channel client, and any other path is read from the page's resource folder.
 */
#include "trendscheme.h"

#include "appcore.h"

#include <QBuffer>
#include <QFile>
#include <QUrlQuery>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* STrendHost = "trend";
constexpr const char* SColumnsPath = "/columns";
// The page's files among the program's resources; the web channel's script is Qt's.
constexpr const char* STrendResources = ":/webhmi/trend";
constexpr const char* SWebChannelScript = "/qwebchannel.js";
constexpr const char* SWebChannelResource = ":/qtwebchannel/qwebchannel.js";
// The widest window the page asks for, in columns.
constexpr int kMaxColumns = 8192;

// Picks the content type by suffix alone; any other suffix, such as .png, is sent as text/plain.
QByteArray MimeType(const QString& Path) {
    if (Path.endsWith(QLatin1String(".html")))
        return QByteArrayLiteral("text/html");
    if (Path.endsWith(QLatin1String(".js")))
        return QByteArrayLiteral("text/javascript");
    if (Path.endsWith(QLatin1String(".css")))
        return QByteArrayLiteral("text/css");
    return QByteArrayLiteral("text/plain");
}

// Times beyond this many ms from 1970 are taken as this (about 285,000 years).
constexpr double kMaxTimeMs = 9e15;

// A number of the query, or Fallback when it is missing or not one.
double QueryNumber(const QUrlQuery& Query, const char* Name, double Fallback) {
    bool ok = false;
    const double value = Query.queryItemValue(QString::fromLatin1(Name)).toDouble(&ok);
    // For example "abc" or "inf" gives Fallback, and "1e20" gives 9e15.
    return ok && std::isfinite(value) ? std::clamp(value, -kMaxTimeMs, kMaxTimeMs) : Fallback;
}

void Reply(QWebEngineUrlRequestJob* Job, const QByteArray& Mime, const QByteArray& Data) {
    // The buffer lives as long as the request.
    auto* buffer = new QBuffer(Job);
    buffer->setData(Data);
    Job->reply(Mime, buffer);
}

} // namespace

void RegisterTrendScheme() {
    // Qt accepts scheme registrations only before the application object exists; the Host syntax
    // makes the host part of every URL of the scheme.
    QWebEngineUrlScheme scheme(STrendScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

TTrendSchemeHandler::TTrendSchemeHandler(TAppCore& App, QObject* Parent)
    : QWebEngineUrlSchemeHandler(Parent), FApp(App) {}

void TTrendSchemeHandler::requestStarted(QWebEngineUrlRequestJob* Job) {
    const QUrl url = Job->requestUrl();
    if (Job->requestMethod() != "GET" || url.host() != QLatin1String(STrendHost)) {
        Job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString path = url.path();
    if (path == QLatin1String(SColumnsPath)) {
        ReplyColumns(Job);
        return;
    }
    // A path such as /index.html maps to :/webhmi/trend/index.html; only /qwebchannel.js maps
    // outside that folder.
    QFile file(path == QLatin1String(SWebChannelScript)
                   ? QString::fromLatin1(SWebChannelResource)
                   : QString::fromLatin1(STrendResources) + path);
    // Any path holding ".." is refused even when a file would open, so a request cannot climb out
    // of the resource folder.
    if (path.contains(QLatin1String("..")) || !file.open(QIODevice::ReadOnly)) {
        Job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    Reply(Job, MimeType(path), file.readAll());
}

void TTrendSchemeHandler::ReplyColumns(QWebEngineUrlRequestJob* Job) {
    const QUrlQuery query(Job->requestUrl());
    const double now = static_cast<double>(FApp.NowMs());
    // With no query the window is the last minute: from is now minus 60000 ms, and to is now.
    const auto from = static_cast<int64_t>(QueryNumber(query, "from", now - 60000));
    const auto to = static_cast<int64_t>(QueryNumber(query, "to", now));
    // Width is clamped to 1..8192 columns: 0 gives 1, and 10000 gives 8192.
    const auto width =
        static_cast<int32_t>(std::clamp(QueryNumber(query, "width", 1), 1.0, double(kMaxColumns)));
    const std::string bytes = FApp.Trend().WindowColumns(from, to, width, FApp.NowMs());
    Reply(Job, QByteArrayLiteral("application/octet-stream"),
          QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}
