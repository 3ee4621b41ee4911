// How a wait handle (wakeup.h) names what it watches on Windows. A socket is passed
// as the SOCKET itself; the serial line and the wake handle, which this folder makes,
// carry a mark in the two low bits, which Windows keeps zero in every kernel handle,
// so that WaitReady knows how to wait on each. Win32 calls take the bare handle.
//
// Threads: plain conversions.
#pragma once

#include "wakeup.h"

// Winsock 2 before windows.h, which would bring the old Winsock.
#include <winsock2.h>

#include <windows.h>

enum class THandleKind { Socket = 0, SerialLine = 1, WakeEvent = 2 };

constexpr intptr_t HandleKindMask = 3;

inline THandleKind KindOf(TWaitHandle Handle) {
    return static_cast<THandleKind>(Handle & HandleKindMask);
}

inline HANDLE BareHandle(TWaitHandle Handle) {
    return reinterpret_cast<HANDLE>(Handle & ~HandleKindMask);
}

inline TWaitHandle MarkedHandle(HANDLE Handle, THandleKind Kind) {
    return reinterpret_cast<intptr_t>(Handle) | static_cast<intptr_t>(Kind);
}

// The wait of WaitReady on a serial line: until a byte has arrived (EV_RXCHAR), Ms ms
// (negative: no limit) or the wake event Wake (nullptr: none). In serialline_win32.cpp.
TReadyResult WaitSerialLine(HANDLE Line, int64_t Ms, HANDLE Wake);
