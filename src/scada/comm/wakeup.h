// Waiting for a serial line or a socket with a time limit, and the wake handle that
// ends such a wait early (a port being closed, a thread asked to stop). Private to the
// communication ports; the platform's folder implements what is declared here.
//
// Threads: a wake handle may be signalled and cleared from any thread while others
// wait on it; a signal stays until Clear, so a wait that starts after the signal ends
// at once.
#pragma once

#include <cstdint>

// What a wait watches: a descriptor on POSIX, a HANDLE or SOCKET on Windows.
using TWaitHandle = intptr_t;
constexpr TWaitHandle NoWaitHandle = -1;

enum TWaitFor : int32_t { wfRead = 0, wfWrite = 1 };

enum TReadyResult : int32_t {
    rrReady = 0,   // the handle is ready for what was asked
    rrTimeOut = 1, // the limit passed
    rrWoken = 2,   // the wake handle was signalled (it wins over a ready handle)
    rrBroken = 3,  // the handle reports a hang-up or an error instead
    rrFailed = 4   // the wait itself failed (errno set)
};

// A read or write that does not wait gives a byte count (> 0), 0 at the end of the
// stream (a hang-up, a peer that closed the connection), or one of these.
constexpr int64_t MoveWouldBlock = -1; // nothing can move now; wait and try again
constexpr int64_t MoveFailed = -2;     // an error (errno set)
constexpr int64_t MoveGone = -3;       // an error that means the device itself is gone

class TWakeHandle {
public:
    TWakeHandle();
    ~TWakeHandle();
    TWakeHandle(const TWakeHandle&) = delete;
    TWakeHandle& operator=(const TWakeHandle&) = delete;

    // False when the system gave no handle; waits then watch only their own handle.
    bool Valid() const { return FHandle != NoWaitHandle; }
    // Ends every wait on this handle, now and until Clear.
    void Signal();
    void Clear();
    // For a wait on two wake handles: one of them passed as the handle to watch.
    TWaitHandle Handle() const { return FHandle; }

private:
    TWaitHandle FHandle = NoWaitHandle;
};

// Waits up to Ms ms (negative: no limit) until Handle is ready for What, or Wake (when
// given) is signalled. With Handle NoWaitHandle it is a pause that only the wake handle
// ends. An interrupted wait goes on with the time that is left.
TReadyResult WaitReady(TWaitHandle Handle, TWaitFor What, int64_t Ms, const TWakeHandle* Wake);
