// The program's entry point: the command line (read before the toolkit starts, so
// --help and --version need no display), the toolkit application, the main window
// and the device dialog, the main-thread queue pumped by the event loop, and the
// system's requests to end (SIGINT and SIGTERM) turned into a normal close of the
// window.
#include "commandline.h"
#include "devicedialog.h"
#include "mainthread.h"
#include "settings.h"
#include "terminaterequests.h"
#include "unit1.h"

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
    QApplication app(toolkitArgc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("webhmi"));
    MainThreadQueue().SetMainThread();
    MainThreadQueue().SetWakeUpHandler(&WakeUpMainThread);

    WatchTerminateRequests(&app, [] {
        if (Form1)
            Form1->close();
    });

    Form1 = new TForm1(
        SettingsFileFor(commandLine, QCoreApplication::applicationFilePath().toStdString()));
    if (!commandLine.PageFile.empty())
        Form1->FHTMLFile = commandLine.PageFile; // this run only; the page is never saved
    SelectComDevice = new TDeviceDialog(Form1);
    Form1->show();
    WakeUpMainThread(); // work queued while the window was created
    const int result = app.exec();

    SelectComDevice = nullptr; // a child of the window
    delete Form1;
    Form1 = nullptr;
    MainThreadQueue().ProcessMessages();
    MainThreadQueue().SetWakeUpHandler(nullptr);
    return result;
}
