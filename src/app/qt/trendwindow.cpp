/*
 * Serves the trend window: TTrendWindow shows the trend page in its own web profile, and
 * TTrendBridge answers the page's calls over the web channel. Each bridge call forwards to the
 * core's trend object and returns the status JSON, so the page can redraw from one reply. Calls
 * that fail return an error object instead.
 */
#include "trendwindow.h"

#include "appcore.h"
#include "settings.h"
#include "textutils.h"
#include "trendscheme.h"

#include <QFileDialog>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr const char* STrendCaption = "Trend";
constexpr const char* SOpenRecordingCaption = "Open a recording";
constexpr const char* SRecordingFilter = "Recordings (*.csv);;All files (*)";
// The trend page's channel object.
constexpr const char* STrendObjectName = "trend";

QString Text(const std::string& S) {
    return QString::fromStdString(S);
}

// Turns a page timestamp into whole milliseconds, truncating toward zero: 1500.9 gives 1500. NaN
// or an infinity gives 0.
int64_t Ms(double Value) {
    return std::isfinite(Value) ? static_cast<int64_t>(Value) : 0;
}

} // namespace

TTrendBridge::TTrendBridge(TAppCore& App, QWidget* DialogParent, QObject* Parent)
    : QObject(Parent), FApp(App), FDialogParent(DialogParent) {}

QString TTrendBridge::status() {
    std::string json = FApp.Trend().StatusJson();
    // Splices the clock in front of the last character, so {"x":1} with the clock at 5000 becomes
    // {"x":1,"now":5000}.
    json.insert(json.size() - 1, ",\"now\":" + std::to_string(FApp.NowMs()));
    return Text(json);
}

QString TTrendBridge::setEntries(const QString& List) {
    FApp.Trend().SetEntries(List.toStdString());
    return status();
}

QString TTrendBridge::record(bool On) {
    if (!On)
        FApp.Trend().StopRecording(FApp.NowMs());
    else if (!FApp.Trend().Recorder().Running())
        FApp.StartRecording(FApp.Trend().EntriesList());
    return status();
}

QString TTrendBridge::openRecording() {
    const QString file = QFileDialog::getOpenFileName(
        FDialogParent, Text(SOpenRecordingCaption), Text(UserDataFolder()), Text(SRecordingFilter));
    // An empty name means the dialog was cancelled; the page then just gets the unchanged status.
    return file.isEmpty() ? status() : openFile(file);
}

QString TTrendBridge::openFile(const QString& FileName) {
    const std::string error = FApp.Trend().OpenRecording(FileName.toStdString());
    if (!error.empty())
        return Text("{\"error\":" + QuoteScriptString(error) + "}");
    return status();
}

QString TTrendBridge::closeRecording() {
    FApp.Trend().CloseRecording();
    return status();
}

QString TTrendBridge::exchanges(const QString& Entry, double TimeMs) {
    return Text(FApp.ExchangesJson(Entry.toStdString(), Ms(TimeMs)));
}

TTrendWindow::TTrendWindow(TAppCore& App) : QWidget(nullptr) {
    setWindowTitle(QString::fromUtf8(STrendCaption));
    resize(1000, 620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FView = new QWebEngineView(this);
    layout->addWidget(FView);
    // A profile of its own (in memory only) with the trend's scheme; made after the
    // view, so that the view and its page go first when the window is destroyed.
    FProfile = new QWebEngineProfile(this);
    // The handler is parented to the profile, so it lives exactly as long as the profile that uses
    // it.
    FProfile->installUrlSchemeHandler(STrendScheme, new TTrendSchemeHandler(App, FProfile));
    FView->setPage(new QWebEnginePage(FProfile, FView));
    // The channel belongs to the page and the bridge to the channel, so both go when the page
    // goes.
    auto* channel = new QWebChannel(FView->page());
    channel->registerObject(QString::fromUtf8(STrendObjectName),
                            new TTrendBridge(App, this, channel));
    FView->page()->setWebChannel(channel);
    // Only a successful load counts; ShowEntries asks a page that failed to load nothing.
    connect(FView->page(), &QWebEnginePage::loadFinished, this, [this](bool Ok) { FLoaded = Ok; });
    FView->load(QUrl(QString::fromUtf8(STrendPageUrl)));
}

TTrendWindow::~TTrendWindow() {
    // A page must be gone before its profile.
    delete FView;
}

void TTrendWindow::ShowEntries() {
    show();
    raise();
    activateWindow();
    // The page asks for its entries when it loads; once loaded it is told to ask again.
    if (FLoaded)
        FView->page()->runJavaScript(QStringLiteral("window.trendView && trendView.reload();"));
}
