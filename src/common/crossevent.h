// Waitable event with manual or automatic reset. Any thread may set, reset and wait.
#pragma once

#include <atomic>
#include <chrono>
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
    // Waits until the steady clock reaches Deadline: an absolute time, so a wait that
    // begins late still ends on time, and a deadline already passed returns at once.
    TWaitResult WaitUntil(std::chrono::steady_clock::time_point Deadline);
    bool ManualReset() const { return FManualReset; }
    // Whether the event is signalled at this moment, without taking its mutex: a gate
    // that is normally open (a manual-reset event) is passed at the cost of a load, and
    // only a closed one is waited for.
    bool Signaled() const { return FSignaled.load(std::memory_order_acquire); }

private:
    const bool FManualReset;
    std::mutex FMutex;
    std::condition_variable FCond;
    // Changed under FMutex; read without it only by Signaled.
    std::atomic<bool> FSignaled;
};
