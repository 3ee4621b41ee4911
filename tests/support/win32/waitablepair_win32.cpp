// The waitable channel on Windows: a TCP connection on 127.0.0.1 (a pipe's handle is
// nothing WaitReady watches there), made with a listener that lives only as long as
// the connection takes to set up.
#include "waitablepair.h"

#include "peersocket.h"

namespace {

// Sockets are the wait handles of their own value on Windows.
TSocket SocketOf(TWaitHandle Handle) {
    return static_cast<TSocket>(Handle);
}

} // namespace

TWaitablePair::TWaitablePair() {
    uint16_t port = 0;
    const TSocket listener = PeerBoundSocket(ptTCP, 0, false, port);
    if (listener == INVALID_SOCKET)
        return;
    const TSocket writer = PeerTCPSocket(false);
    if (PeerListen(listener, 1) && writer != INVALID_SOCKET && PeerConnect(writer, port) == 0) {
        const TSocket reader = PeerAccept(listener);
        if (reader != INVALID_SOCKET) {
            FReader = static_cast<TWaitHandle>(reader);
            FWriter = static_cast<TWaitHandle>(writer);
        }
    }
    if (FReader == NoWaitHandle && writer != INVALID_SOCKET)
        PeerClose(writer);
    PeerClose(listener);
}

TWaitablePair::~TWaitablePair() {
    Break();
    if (FReader != NoWaitHandle)
        PeerClose(SocketOf(FReader));
}

bool TWaitablePair::Put() {
    return FWriter != NoWaitHandle && PeerSend(SocketOf(FWriter), "x", 1) == 1;
}

void TWaitablePair::Break() {
    if (FWriter != NoWaitHandle)
        PeerClose(SocketOf(FWriter), true);
    FWriter = NoWaitHandle;
}
