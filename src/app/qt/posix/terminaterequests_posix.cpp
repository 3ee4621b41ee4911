// Terminate requests on POSIX: the handler of SIGTERM and SIGINT writes a byte into a
// socket pair (nothing else is safe in a signal handler); the event loop watches the
// other end and makes the call.
#include "terminaterequests.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnTerminateSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &byte, 1);
}

bool InstallSignalHandlers() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return true;
}

} // namespace

void WatchTerminateRequests(QObject* Parent, std::function<void()> OnRequest) {
    if (!InstallSignalHandlers())
        return;
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, Parent);
    QObject::connect(notifier, &QSocketNotifier::activated, Parent,
                     [OnRequest = std::move(OnRequest)] {
                         char byte = 0;
                         [[maybe_unused]] const ssize_t n = ::read(SignalPipe[0], &byte, 1);
                         OnRequest();
                     });
}
