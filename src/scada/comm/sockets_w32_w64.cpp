#include "sockets_w32_w64.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

bool WouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Waits until the socket is ready for events, at most timeout ms (-1: no limit).
// Returns > 0 when ready, 0 when the limit passed, < 0 on error; a readable cancel
// descriptor ends the wait as an error with errno ECANCELED. An interrupted wait goes
// on with the time that is left.
int WaitReady(TSocket sock, short events, int32_t timeout, TSocket cancel = INVALID_SOCKET) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    int left = timeout < 0 ? -1 : timeout;
    for (;;) {
        pollfd p[2] = {{sock, events, 0}, {cancel, POLLIN, 0}};
        const int r = poll(p, cancel == INVALID_SOCKET ? 1 : 2, left);
        if (r > 0 && p[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (r >= 0 || errno != EINTR)
            return r;
        if (timeout >= 0) {
            const auto rest =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
        }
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
int32_t TransferWithTimeout(TSocket sock, short events, int32_t timeout, TSocket cancel,
                            Transfer transfer) {
    ssize_t r = transfer();
    if (r >= 0)
        return static_cast<int32_t>(r);
    if (!WouldBlock(errno))
        return SOCKET_RESULT_ERROR;
    const int ready = WaitReady(sock, events, timeout, cancel);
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
                             int32_t timeout, TSocket cancel) {
    if (connect(sock, address, address_len) == 0)
        return 0;
    if (errno != EINPROGRESS && !WouldBlock(errno))
        return SOCKET_RESULT_ERROR;
    const int ready = WaitReady(sock, POLLOUT, timeout, cancel);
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
                    TSocket cancel) {
    return TransferWithTimeout(sock, POLLIN, timeout, cancel,
                               [&] { return recv(sock, buf, len, flags); });
}

int32_t Socket_Send(TSocket sock, const void* buf, uint32_t len, int32_t flags, int32_t timeout,
                    TSocket cancel) {
    return TransferWithTimeout(sock, POLLOUT, timeout, cancel,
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

    const int ready = WaitReady(FSocket, POLLIN, 0);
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
