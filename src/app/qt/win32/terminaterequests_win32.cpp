// Terminate requests on Windows: the console's Ctrl+C, Ctrl+Break and close (also
// log-off and shut-down, for a program started from a console). The system calls the
// handler on a thread of its own; it posts the call to the main thread's event loop.
// For a close the handler then waits: the system ends the process as soon as it
// returns, so it returns never and the process ends when main does (or when the
// system's few seconds for a close are up).
#include "terminaterequests.h"

#include <QMetaObject>
#include <QObject>

#include <windows.h>

#include <utility>

namespace {

// Set once on the main thread before the handler is installed, read by the handler.
QObject* RequestTarget = nullptr;
std::function<void()>* RequestCall = nullptr;

BOOL WINAPI OnConsoleControl(DWORD Type) {
    QMetaObject::invokeMethod(RequestTarget, *RequestCall, Qt::QueuedConnection);
    if (Type == CTRL_CLOSE_EVENT || Type == CTRL_LOGOFF_EVENT || Type == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

} // namespace

void WatchTerminateRequests(QObject* Parent, std::function<void()> OnRequest) {
    if (RequestCall)
        return; // one watch per program
    RequestTarget = Parent;
    RequestCall = new std::function<void()>(std::move(OnRequest));
    if (!SetConsoleCtrlHandler(&OnConsoleControl, TRUE))
        return;
    // No request may reach the target once it is gone.
    QObject::connect(Parent, &QObject::destroyed,
                     [] { SetConsoleCtrlHandler(&OnConsoleControl, FALSE); });
}
