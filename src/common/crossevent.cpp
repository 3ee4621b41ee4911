#include "crossevent.h"

#include <chrono>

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
    try {
        std::unique_lock<std::mutex> lock(FMutex);
        auto released = [this] { return FSignaled; };
        if (Timeout == INFINITE) {
            FCond.wait(lock, released);
        } else if (!FCond.wait_for(lock, std::chrono::milliseconds(Timeout), released)) {
            return wrTimeout;
        }
        if (!FManualReset)
            FSignaled = false;
        return wrSignaled;
    } catch (...) {
        return wrError;
    }
}
