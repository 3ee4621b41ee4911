// Socket-level vocabulary of the network port.
#pragma once

#include <cstdint>

enum TPortType : int32_t { ptTCP = 0, ptUDP = 1 };

constexpr int32_t kModeBlocking = 0;
constexpr int32_t kModeNonBlocking = 1;

#ifdef _WIN32
// Winsock's SOCKET; its header defines INVALID_SOCKET as the same value.
using TSocket = uintptr_t;
#ifndef INVALID_SOCKET
constexpr TSocket INVALID_SOCKET = ~TSocket(0);
#endif
#else
using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;
#endif

// A socket as the handle the port's waits and reads take (intptr_t, as TWaitHandle): a
// Winsock SOCKET is a kernel handle value, which intptr_t holds (INVALID_SOCKET
// becomes -1); a POSIX descriptor is an int.
constexpr intptr_t SocketHandle(TSocket S) {
    return static_cast<intptr_t>(S);
}
