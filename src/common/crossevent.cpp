#include "crossevent.h"

TCrossEvent::TCrossEvent(bool AManualReset, bool InitialState)
    : FManualReset(AManualReset), FSignaled(InitialState) {}

TCrossEvent::~TCrossEvent() = default;

bool TCrossEvent::SetEvent() {
    // Notified under the mutex: a waiter released by this signal may free the event
    // as soon as it runs, so nothing here touches the event after the unlock.
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = true;
    if (FManualReset)
        FCond.notify_all();
    else
        FCond.notify_one();
    return true;
}

bool TCrossEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = false;
    return true;
}

TWaitResult TCrossEvent::WaitFor(uint32_t Timeout) {
    if (Timeout != INFINITE)
        return WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout));
    try {
        std::unique_lock<std::mutex> lock(FMutex);
        FCond.wait(lock, [this] { return FSignaled.load(); });
        if (!FManualReset)
            FSignaled.store(false);
        return wrSignaled;
    } catch (...) {
        return wrError;
    }
}

TWaitResult TCrossEvent::WaitUntil(std::chrono::steady_clock::time_point Deadline) {
    try {
        std::unique_lock<std::mutex> lock(FMutex);
        if (!FCond.wait_until(lock, Deadline, [this] { return FSignaled.load(); }))
            return wrTimeout;
        if (!FManualReset)
            FSignaled.store(false);
        return wrSignaled;
    } catch (...) {
        return wrError;
    }
}
