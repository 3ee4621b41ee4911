// Socket-level vocabulary of the network port.
#pragma once

#include <cstdint>

enum TPortType : int32_t { ptTCP = 0, ptUDP = 1 };

constexpr int32_t MODE_BLOCKING = 0;
constexpr int32_t MODE_NONBLOCKING = 1;

using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;
