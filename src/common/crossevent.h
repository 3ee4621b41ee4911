// Waitable event with manual or automatic reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum TWaitResult : int32_t { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

class TCrossEvent {
public:
    TCrossEvent(bool AManualReset, bool InitialState);
    virtual ~TCrossEvent();
    TCrossEvent(const TCrossEvent&) = delete;
    TCrossEvent& operator=(const TCrossEvent&) = delete;

    bool SetEvent();
    bool ResetEvent();
    // Waits up to Timeout ms (INFINITE = no limit).
    TWaitResult WaitFor(uint32_t Timeout);
    bool ManualReset() const { return FManualReset; }

private:
    bool FManualReset;
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignaled;
};
