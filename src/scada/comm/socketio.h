// Socket operations with time limits, used by the TCP/UDP port: switching a socket's
// blocking mode, connecting, receiving and sending within a limit, and telling a
// slow peer from a lost connection. Every wait is a readiness wait with a limit on a
// non-blocking socket, and sending never raises a signal, so a dead or closed peer
// can neither block a thread beyond its limit nor end the process. The system calls
// are the platform's socket operations (socketops.h).
#pragma once

#include "commtypes.h"
#include "sockettypes.h"

#include <cstdint>

// The platform's address record (the system's socket header defines it).
struct sockaddr;
class TWakeHandle;

// Result codes of the socket operations: >= 0 success (a byte count for receive and
// send), kSocketError a socket error, kSocketTimeout the limit passed.
constexpr int32_t kSocketError = -1;
constexpr int32_t kSocketTimeout = -2;

// Raises the disconnected event of a port.
using TDisconnectedEvent = THandler<>;

// Sets the socket's non-blocking switch to mode (kModeBlocking or kModeNonBlocking).
// Returns 0, or -1 when the system refused.
int32_t SetBlockingMode(TSocket fd, int32_t mode);

// Connects a non-blocking socket, waiting at most timeout ms (-1: no limit) for the
// connection. Returns 0 only when connected, -1 on error (errno set, including a
// refused connection), -2 when the limit passed (errno ETIMEDOUT). When cancel is given,
// the wait also ends, with -1 and errno ECANCELED, as soon as cancel is signalled (the connect
// thread uses it so that its owner never waits out a long limit).
int32_t ConnectWithTimeout(TSocket sock, const sockaddr* address, uint32_t address_len,
                           int32_t timeout, const TWakeHandle* cancel = nullptr);

// Receives at most len bytes, waiting at most timeout ms (-1: no limit) for data.
// Returns the byte count (0 when the peer closed the connection), -1 on error, -2
// when the limit passed. A signalled cancel handle ends the wait as an error with errno
// ECANCELED (a port being closed).
int32_t RecvWithTimeout(TSocket sock, void* buf, uint32_t len, int32_t flags, int32_t timeout,
                        const TWakeHandle* cancel = nullptr);

// Sends at most len bytes, waiting at most timeout ms (-1: no limit) for room.
// Returns the byte count, -1 on error, -2 when the limit passed; cancel as for
// RecvWithTimeout.
int32_t SendWithTimeout(TSocket sock, const void* buf, uint32_t len, int32_t flags, int32_t timeout,
                        const TWakeHandle* cancel = nullptr);

// Called after a transfer moved nothing, to tell a slow peer from a lost connection.
// Returns true while the connection is alive (CommResult = iorTimeOut and IncRetries
// = true when the peer is merely silent). When the connection is gone it sets
// CommResult (iorNotReady when the peer closed it in order, iorPortError otherwise),
// calls CloseSocketProc to close and forget the socket, raises the disconnected
// event and returns false.
bool CheckConnection(TIOResult& CommResult, bool& IncRetries, TSocket FSocket,
                     const TConnectEvent& CloseSocketProc,
                     const TDisconnectedEvent& DoCommPortDisconected);
