#include "sockets_w32_w64.h"

#include "wakeup.h"

#include <cerrno>
#include <chrono>
#include <sys/ioctl.h>

namespace {

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Waits until the socket is ready for What, at most timeout ms (-1: no limit).
// Returns > 0 when ready (a socket that reports a hang-up or an error counts: the
// next transfer tells what happened), 0 when the limit passed, < 0 on error; a
// signalled cancel handle ends the wait as an error with errno ECANCELED.
int WaitSocket(TSocket sock, TWaitFor what, int32_t timeout, const TWakeHandle* cancel = nullptr) {
    switch (WaitReady(sock, what, timeout, cancel)) {
    case rrReady:
    case rrBroken:
        return 1;
    case rrTimeOut:
        return 0;
    case rrWoken:
        errno = ECANCELED;
        return -1;
    default:
        return -1;
    }
}

// Number of bytes waiting to be received, or -1 when the system refused to tell.
int WaitingBytes(TSocket sock) {
    int count = 0;
    if (ioctl(sock, FIONREAD, &count) != 0)
        return -1;
    return count;
}

// Receive and send share this shape: try once, wait for readiness on would-block,
// then try once more and return that result unchanged.
template <class Transfer>
int32_t TransferWithTimeout(TSocket sock, TWaitFor what, int32_t timeout, const TWakeHandle* cancel,
                            Transfer transfer) {
    ssize_t r = transfer();
    if (r >= 0)
        return static_cast<int32_t>(r);
    if (!WouldBlock(errno))
        return SOCKET_RESULT_ERROR;
    const int ready = WaitSocket(sock, what, timeout, cancel);
    if (ready < 0)
        return SOCKET_RESULT_ERROR;
    if (ready == 0)
        return SOCKET_RESULT_TIMEOUT;
    r = transfer();
    return r >= 0 ? static_cast<int32_t>(r) : SOCKET_RESULT_ERROR;
}

} // namespace

int32_t SetBlockingMode(TSocket fd, int32_t mode) {
    int on = mode == MODE_NONBLOCKING ? 1 : 0;
    return ioctl(fd, FIONBIO, &on) == 0 ? 0 : SOCKET_RESULT_ERROR;
}

int32_t Connect_With_Timeout(TSocket sock, const sockaddr* address, socklen_t address_len,
                             int32_t timeout, const TWakeHandle* cancel) {
    if (connect(sock, address, address_len) == 0)
        return 0;
    if (errno != EINPROGRESS && !WouldBlock(errno))
        return SOCKET_RESULT_ERROR;
    const int ready = WaitSocket(sock, wfWrite, timeout, cancel);
    if (ready < 0)
        return SOCKET_RESULT_ERROR;
    if (ready == 0) {
        // The caller records errno as the reason; the one left by connect would
        // read "operation in progress".
        errno = ETIMEDOUT;
        return SOCKET_RESULT_TIMEOUT;
    }
    // A refused connection also makes the socket writable: only a socket without a
    // pending error is connected.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return SOCKET_RESULT_ERROR;
    if (err != 0) {
        errno = err;
        return SOCKET_RESULT_ERROR;
    }
    return 0;
}

int32_t Socket_Recv(TSocket sock, void* buf, uint32_t len, int32_t flags, int32_t timeout,
                    const TWakeHandle* cancel) {
    return TransferWithTimeout(sock, wfRead, timeout, cancel,
                               [&] { return recv(sock, buf, len, flags); });
}

int32_t Socket_Send(TSocket sock, const void* buf, uint32_t len, int32_t flags, int32_t timeout,
                    const TWakeHandle* cancel) {
    return TransferWithTimeout(sock, wfWrite, timeout, cancel,
                               [&] { return send(sock, buf, len, flags | MSG_NOSIGNAL); });
}

bool CheckConnection(TIOResult& CommResult, bool& IncRetries, TSocket FSocket,
                     const TConnectEvent& CloseSocketProc,
                     const TDisconnectedEvent& DoCommPortDisconected) {
    auto gone = [&](TIOResult result) {
        CommResult = result;
        bool closed = false;
        CloseSocketProc(closed);
        DoCommPortDisconected();
        return false;
    };

    int waiting = WaitingBytes(FSocket);
    if (waiting < 0)
        return gone(iorPortError);
    if (waiting > 0)
        return true;

    const int ready = WaitSocket(FSocket, wfRead, 0);
    if (ready == 0) {
        CommResult = iorTimeOut;
        IncRetries = true;
        return true;
    }
    if (ready < 0)
        return gone(iorPortError);
    // Readable with nothing waiting: the peer closed the connection in order.
    waiting = WaitingBytes(FSocket);
    if (waiting < 0)
        return gone(iorPortError);
    if (waiting == 0)
        return gone(iorNotReady);
    IncRetries = true;
    return true;
}
