// The program's entry point: the command line (read before the toolkit starts, so
// --help and --version need no display), the toolkit application, the main window,
// the main-thread queue pumped by the event loop, and the system's requests to end
// (SIGINT and SIGTERM) turned into a normal close of the window.
#include "commandline.h"
#include "mainthread.h"
#include "mainwindow.h"
#include "settings.h"
#include "terminaterequests.h"
#include "trendscheme.h"

#include <QApplication>

#include <atomic>
#include <iostream>

namespace {

// Runs the main-thread queue from the event loop whenever work arrives: one
// queued invocation at a time, so a burst of work posts one event.
std::atomic<bool> PumpPosted{false};

void PumpMainThreadQueue() {
    PumpPosted.store(false);
    MainThreadQueue().ProcessMessages();
}

void WakeUpMainThread() {
    if (!PumpPosted.exchange(true))
        QMetaObject::invokeMethod(qApp, &PumpMainThreadQueue, Qt::QueuedConnection);
}

} // namespace

int main(int argc, char** argv) {
    const TCommandLine commandLine = ParseCommandLine(argc, argv);
    if (commandLine.Action != claRun)
        return ReportCommandLine(commandLine, std::cout, std::cerr);

    // Every argument was the program's own; the toolkit gets none of them.
    int toolkitArgc = argc > 0 ? 1 : 0;
    TMainWindow* window = nullptr; // outlives the application object and its watch
    RegisterTrendScheme();
    QApplication app(toolkitArgc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("webhmi"));
    MainThreadQueue().SetMainThread();
    MainThreadQueue().SetWakeUpHandler(&WakeUpMainThread);

    WatchTerminateRequests(&app, [&window] {
        if (window)
            window->close();
    });

    const std::string executable = QCoreApplication::applicationFilePath().toStdString();
    window =
        new TMainWindow(SettingsFileFor(commandLine, executable),
                        ReadOnlySettingsFileFor(commandLine, executable), commandLine.PageFile);
    window->show();
    WakeUpMainThread(); // work queued while the window was created
    const int result = app.exec();

    delete window;
    window = nullptr;
    MainThreadQueue().ProcessMessages();
    MainThreadQueue().SetWakeUpHandler(nullptr);
    return result;
}
