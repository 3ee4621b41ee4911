#include "socketio.h"

#include "socketops.h"
#include "wakeup.h"

#include <cerrno>

namespace {

// Waits until the socket is ready for What, at most timeout ms (-1: no limit): rrReady
// (a socket that reports a hang-up or an error counts: the next transfer tells what
// happened), rrTimeOut, rrWoken with errno ECANCELED when cancel was signalled, or
// rrFailed.
TReadyResult WaitSocket(TSocket sock, TWaitFor what, int32_t timeout,
                        const TWakeHandle* cancel = nullptr) {
    const TReadyResult ready = WaitReady(SocketHandle(sock), what, timeout, cancel);
    if (ready == rrBroken)
        return rrReady;
    if (ready == rrWoken)
        errno = ECANCELED;
    return ready;
}

// Receive and send share this shape: try once, wait for readiness on would-block,
// then try once more and return that result unchanged.
template <class Transfer>
int32_t TransferWithTimeout(TSocket sock, TWaitFor what, int32_t timeout, const TWakeHandle* cancel,
                            Transfer transfer) {
    int64_t r = transfer();
    if (r >= 0)
        return static_cast<int32_t>(r);
    if (r != MoveWouldBlock)
        return kSocketError;
    const TReadyResult ready = WaitSocket(sock, what, timeout, cancel);
    if (ready == rrTimeOut)
        return kSocketTimeout;
    if (ready != rrReady)
        return kSocketError;
    r = transfer();
    return r >= 0 ? static_cast<int32_t>(r) : kSocketError;
}

} // namespace

int32_t ConnectWithTimeout(TSocket sock, const sockaddr* address, uint32_t address_len,
                           int32_t timeout, const TWakeHandle* cancel) {
    const int32_t started = SocketConnectStart(sock, address, address_len);
    if (started <= 0)
        return started == 0 ? 0 : kSocketError;
    const TReadyResult ready = WaitSocket(sock, wfWrite, timeout, cancel);
    if (ready != rrReady && ready != rrTimeOut)
        return kSocketError;
    if (ready == rrTimeOut) {
        // The caller records errno as the reason; the one left by connect would
        // read "operation in progress".
        errno = ETIMEDOUT;
        return kSocketTimeout;
    }
    // A refused connection also makes the socket writable: the outcome tells.
    return SocketConnectResult(sock) == 0 ? 0 : kSocketError;
}

int32_t ConnectIPv4(TSocket S, const TIPv4Endpoint& Endpoint, int32_t Timeout,
                    const TWakeHandle* Cancel) {
    const TSocketAddress address = SocketAddressIPv4(Endpoint);
    return ConnectWithTimeout(S, reinterpret_cast<const sockaddr*>(address.Record), address.Length,
                              Timeout, Cancel);
}

int32_t RecvWithTimeout(TSocket sock, void* buf, uint32_t len, int32_t flags, int32_t timeout,
                        const TWakeHandle* cancel) {
    return TransferWithTimeout(sock, wfRead, timeout, cancel,
                               [&] { return SocketRecv(sock, buf, len, flags); });
}

int32_t SendWithTimeout(TSocket sock, const void* buf, uint32_t len, int32_t flags, int32_t timeout,
                        const TWakeHandle* cancel) {
    return TransferWithTimeout(sock, wfWrite, timeout, cancel,
                               [&] { return SocketSend(sock, buf, len, flags); });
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

    int waiting = SocketWaitingBytes(FSocket);
    if (waiting < 0)
        return gone(iorPortError);
    if (waiting > 0)
        return true;

    const TReadyResult ready = WaitSocket(FSocket, wfRead, 0);
    if (ready == rrTimeOut) {
        CommResult = iorTimeOut;
        IncRetries = true;
        return true;
    }
    if (ready != rrReady)
        return gone(iorPortError);
    // Readable with nothing waiting: the peer closed the connection in order.
    waiting = SocketWaitingBytes(FSocket);
    if (waiting < 0)
        return gone(iorPortError);
    if (waiting == 0)
        return gone(iorNotReady);
    IncRetries = true;
    return true;
}
