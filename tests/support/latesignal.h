// A wake handle (wakeup.h) signalled from a thread of its own a little later: the wake
// that comes while the test's thread is inside a wait, as when a port is closed during
// a transfer. Header only, so that the Windows build's own checks (tests/win32) use it
// as well as the portable tests.
//
// Threads: made and destroyed on the test's thread; the destructor waits for the
// signalling thread, so the wake handle must outlive the object.
#pragma once

#include "wakeup.h"

#include <chrono>
#include <thread>

class TLateSignal {
public:
    TLateSignal(TWakeHandle& Wake, int DelayMs)
        : FThread([&Wake, DelayMs] {
              std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
              Wake.Signal();
          }) {}
    ~TLateSignal() { FThread.join(); }
    TLateSignal(const TLateSignal&) = delete;
    TLateSignal& operator=(const TLateSignal&) = delete;

private:
    std::thread FThread;
};
