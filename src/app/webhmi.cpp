// The program's entry point: the command line (read before the toolkit starts, so
// --help and --version need no display), the toolkit application, the main window
// and the device dialog, the main-thread queue pumped by the event loop, and SIGINT
// and SIGTERM turned into a normal close of the window.
#include "commandline.h"
#include "mainthread.h"
#include "settings.h"
#include "unit1.h"
#include "uselectcomdev.h"

#include <QApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
    const char byte = 1;
    // Nothing else is safe in a signal handler; the event loop reads the byte.
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &byte, 1);
}

void InstallSignalHandlers() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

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

    InstallSignalHandlers();
    QSocketNotifier* notifier = nullptr;
    if (SignalPipe[0] >= 0) {
        notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char byte = 0;
            [[maybe_unused]] const ssize_t n = ::read(SignalPipe[0], &byte, 1);
            if (Form1)
                Form1->close();
        });
    }

    Form1 = new TForm1(
        SettingsFileFor(commandLine, QCoreApplication::applicationFilePath().toStdString()));
    if (!commandLine.PageFile.empty())
        Form1->FHTMLFile = commandLine.PageFile; // this run only; the page is never saved
    SelectComDevice = new TSelectComDevice(Form1);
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
