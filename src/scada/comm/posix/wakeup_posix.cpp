// The wake handle as an eventfd, and the wait as poll on the handle and the eventfd.
#include "wakeup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

TWakeHandle::TWakeHandle() : FHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWakeHandle::~TWakeHandle() {
    if (Valid())
        ::close(static_cast<int>(FHandle));
}

void TWakeHandle::Signal() {
    if (!Valid())
        return;
    const uint64_t one = 1;
    (void)!::write(static_cast<int>(FHandle), &one, sizeof(one));
}

void TWakeHandle::Clear() {
    if (!Valid())
        return;
    uint64_t count = 0;
    (void)!::read(static_cast<int>(FHandle), &count, sizeof(count));
}

TReadyResult WaitReady(TWaitHandle Handle, TWaitFor What, int64_t Ms, const TWakeHandle* Wake) {
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(Ms < 0 ? 0 : Ms);
    const short events = What == wfWrite ? POLLOUT : POLLIN;
    // The wake handle comes first, so that a pause without a handle watches only it;
    // a descriptor of -1 is ignored by poll.
    pollfd p[2] = {{Wake ? static_cast<int>(Wake->Handle()) : -1, POLLIN, 0},
                   {static_cast<int>(Handle), events, 0}};
    const nfds_t count = Handle == NoWaitHandle ? 1 : 2;
    for (;;) {
        int64_t left = -1;
        if (Ms >= 0) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now())
                       .count();
            left = std::clamp<int64_t>(left, 0, 1 << 30);
        }
        const int n = ::poll(p, count, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return rrFailed;
        if (n == 0)
            return rrTimeOut;
        if (p[0].revents != 0)
            return rrWoken;
        return (p[1].revents & events) != 0 ? rrReady : rrBroken;
    }
}
