// The socket calls of the tests' own network peers on 127.0.0.1 (loopbackpeer.h) and of
// tests that hold a socket of their own: IPv4 only, blocking unless asked otherwise, not
// inherited by child processes, sending never raises a signal. They are the platform's
// calls without the communication layer in between, so a fault of that layer cannot
// hide in the peer too. posix/peersocket_posix.cpp and win32/peersocket_win32.cpp
// implement them (Windows: Winsock started on first use and kept to the end).
//
// Threads: plain functions without state; a socket is used by one thread at a time,
// except that PeerShutdown may end another thread's wait on it.
#pragma once

#include "sockettypes.h"

#include <cstddef>
#include <cstdint>

// A sender's address as the system gives it, to answer a datagram.
struct TPeerAddress {
    alignas(8) uint8_t Record[32];
    uint32_t Length = 0;
};

// A socket of Type bound to 127.0.0.1:Port (0: a port the system picks), the port it
// got in BoundPort. With Reuse it may take a port that a closed connection still holds.
// INVALID_SOCKET when the system refused.
TSocket PeerBoundSocket(TPortType Type, uint16_t Port, bool Reuse, uint16_t& BoundPort);
// A TCP socket bound nowhere yet, with no delay on small writes, switched to
// non-blocking when asked.
TSocket PeerTCPSocket(bool NonBlocking);
bool PeerListen(TSocket S, int Backlog);
// Takes one waiting connection, with no delay on small writes; INVALID_SOCKET when none.
TSocket PeerAccept(TSocket Listener);
// Connects S to 127.0.0.1:Port: 0 connected, 1 under way (a non-blocking socket: wait
// until it is writable), -1 refused or failed.
int PeerConnect(TSocket S, uint16_t Port);

// Waits at most TimeoutMs for S to become readable (or writable, with ForWrite); an error
// or a hang-up counts as ready, the next call tells it. False when the time passed.
bool PeerWait(TSocket S, bool ForWrite, int TimeoutMs);
// A receive or send of at most Size bytes: the byte count, 0 at the end of the stream,
// -1 on an error (a non-blocking socket: also when nothing can move now).
int64_t PeerRecv(TSocket S, void* Buffer, size_t Size);
int64_t PeerSend(TSocket S, const void* Buffer, size_t Size);
// The platform's flag for a receive that leaves the bytes waiting (MSG_PEEK), for calls
// that take the platform's flags.
int32_t PeerPeekFlag();
// One datagram and its sender; an answer to that sender.
int64_t PeerRecvFrom(TSocket S, void* Buffer, size_t Size, TPeerAddress& From);
int64_t PeerSendTo(TSocket S, const void* Buffer, size_t Size, const TPeerAddress& To);

// Ends both directions: the far end reads the end of the stream, and a wait or receive
// of another thread on S returns.
void PeerShutdown(TSocket S);
// Closes S; with Reset the connection is aborted (the far end sees a reset, not an end).
void PeerClose(TSocket S, bool Reset = false);
