// Error codes on Windows: the system's codes (GetLastError, WSAGetLastError) as the
// errno values the portable code compares with and keeps. A code with a POSIX
// counterpart becomes that errno value (ERROR_FILE_NOT_FOUND: ENOENT,
// WSAECONNREFUSED: ECONNREFUSED); any other keeps its system number, which lies above
// the errno values, so SysErrorMessage tells the two apart (the C library's text below,
// the system's message above).
//
// Threads: plain functions; errno and the last error are per thread.
#pragma once

#include <cstdint>

// The highest errno value of the C library; system codes without a counterpart that
// fall at or below it are given a near counterpart instead (EIO at worst).
constexpr int32_t HighestErrnoValue = 140;

// The errno value for a Win32 or Winsock error code.
int32_t ErrnoOfSystemError(uint32_t Code);
// Sets errno from GetLastError (a Win32 call just failed) and returns it.
int32_t ErrnoFromLastError();
// Sets errno from WSAGetLastError (a Winsock call just failed) and returns it.
int32_t ErrnoFromSocketError();
