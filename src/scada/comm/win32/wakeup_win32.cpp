// The wake handle as a manual-reset event, and the wait on a serial line, a socket or
// another wake handle together with it: WaitForMultipleObjects on the wake event and
// the line's WaitCommEvent, the socket's WSAEventSelect event or the other event.
#include "win32/error_win32.h"
#include "win32/handles_win32.h"

// Winsock 2 before windows.h, which would bring the old Winsock.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using TClock = std::chrono::steady_clock;

// A socket's readiness is looked at again at least this often while it waits for its
// event, in case a change of state posted none.
constexpr DWORD SocketSliceMs = 100;

bool Signalled(HANDLE Event) {
    return Event && WaitForSingleObject(Event, 0) == WAIT_OBJECT_0;
}

// Milliseconds left until Deadline for a wait of Ms (negative: INFINITE).
DWORD MsLeft(int64_t Ms, TClock::time_point Deadline) {
    if (Ms < 0)
        return INFINITE;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1));
}

// Waits for Wake (may be null) and Other (may be null): 0 woken, 1 Other signalled,
// WAIT_TIMEOUT, or WAIT_FAILED (errno set).
DWORD WaitTwo(HANDLE Wake, HANDLE Other, DWORD Ms) {
    HANDLE handles[2];
    DWORD count = 0;
    if (Wake)
        handles[count++] = Wake;
    if (Other)
        handles[count++] = Other;
    if (count == 0) {
        Sleep(Ms);
        return WAIT_TIMEOUT;
    }
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, Ms);
    if (r == WAIT_FAILED) {
        ErrnoFromLastError();
        return WAIT_FAILED;
    }
    if (r == WAIT_TIMEOUT)
        return WAIT_TIMEOUT;
    // Whichever came first, the wake handle wins.
    return Signalled(Wake) ? 0 : 1;
}

// The socket's state now: rrReady, rrBroken (a hang-up or an error instead),
// rrFailed, or rrTimeOut when nothing has happened yet.
TReadyResult SocketStateNow(SOCKET S, TWaitFor What) {
    const SHORT wanted = What == wfWrite ? POLLWRNORM : POLLRDNORM;
    WSAPOLLFD p{S, wanted, 0};
    const int n = WSAPoll(&p, 1, 0);
    if (n < 0) {
        ErrnoFromSocketError();
        return rrFailed;
    }
    if (n == 0)
        return rrTimeOut;
    // A peer that closed the connection shows as POLLHUP: reading gives the end of
    // the stream, as it does where a closed stream is readable. A refused connection
    // shows as POLLERR alone (Wine).
    if (What == wfRead && (p.revents & POLLHUP) != 0 && (p.revents & POLLERR) == 0)
        return rrReady;
    return (p.revents & wanted) != 0 ? rrReady : rrBroken;
}

TReadyResult WaitSocket(SOCKET S, TWaitFor What, int64_t Ms, HANDLE Wake) {
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max<int64_t>(Ms, 0));
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        ErrnoFromSocketError();
        return rrFailed;
    }
    const long mask = What == wfWrite ? FD_WRITE | FD_CONNECT | FD_CLOSE : FD_READ | FD_CLOSE;
    TReadyResult result = rrFailed;
    // Selected before the state is looked at, so a change after the look sets the event.
    if (WSAEventSelect(S, event, mask) != 0) {
        ErrnoFromSocketError();
    } else {
        for (;;) {
            if (Signalled(Wake)) {
                result = rrWoken;
                break;
            }
            result = SocketStateNow(S, What);
            if (result != rrTimeOut)
                break;
            const DWORD left = MsLeft(Ms, deadline);
            if (left == 0)
                break;
            const DWORD r = WaitTwo(Wake, event, std::min(left, SocketSliceMs));
            if (r == WAIT_FAILED) {
                result = rrFailed;
                break;
            }
            WSAResetEvent(event);
        }
        // Back to a plain non-blocking socket.
        WSAEventSelect(S, nullptr, 0);
    }
    WSACloseEvent(event);
    return result;
}

TReadyResult WaitEvent(HANDLE Event, int64_t Ms, HANDLE Wake) {
    const DWORD ms = Ms < 0 ? INFINITE : static_cast<DWORD>(std::min<int64_t>(Ms, INFINITE - 1));
    switch (WaitTwo(Wake, Event, ms)) {
    case 0:
        return Wake ? rrWoken : rrReady;
    case 1:
        return rrReady;
    case WAIT_TIMEOUT:
        return rrTimeOut;
    default:
        return rrFailed;
    }
}

} // namespace

TWakeHandle::TWakeHandle() {
    // Manual reset: a signal stays until Clear, for every waiter.
    if (HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr))
        FHandle = MarkedHandle(event, THandleKind::WakeEvent);
}

TWakeHandle::~TWakeHandle() {
    if (Valid())
        CloseHandle(BareHandle(FHandle));
}

void TWakeHandle::Signal() {
    if (Valid())
        SetEvent(BareHandle(FHandle));
}

void TWakeHandle::Clear() {
    if (Valid())
        ResetEvent(BareHandle(FHandle));
}

TReadyResult WaitReady(TWaitHandle Handle, TWaitFor What, int64_t Ms, const TWakeHandle* Wake) {
    HANDLE wake = Wake && Wake->Valid() ? BareHandle(Wake->Handle()) : nullptr;
    if (Handle == NoWaitHandle) {
        return WaitEvent(nullptr, Ms, wake);
    }
    switch (KindOf(Handle)) {
    case THandleKind::WakeEvent:
        if (Signalled(wake))
            return rrWoken;
        return WaitEvent(BareHandle(Handle), Ms, wake);
    case THandleKind::SerialLine:
        if (Signalled(wake))
            return rrWoken;
        // A write waits for room itself, within the time its caller gives it.
        return What == wfWrite ? rrReady : WaitSerialLine(BareHandle(Handle), Ms, wake);
    case THandleKind::Socket:
        return WaitSocket(static_cast<SOCKET>(Handle), What, Ms, wake);
    }
    errno = EINVAL;
    return rrFailed;
}
