// Waiting in the tests for something that another thread brings about.
//
// Every wait for an outcome that should come is bounded by one time limit, WaitLimitMs().
// The sanitizer builds run several times slower, so the limit is multiplied by the
// environment variable WEBHMI_TEST_TIME_SCALE (a whole number, 1 when unset or not a
// number); scripts/test sets it for those presets. A test that checks that something does
// NOT happen within a given time passes that time itself, unscaled.
//
// Threads: PumpUntil and PumpFor run the main thread's queue and belong on the main
// thread; WaitUntil only sleeps between its checks and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

// WEBHMI_TEST_TIME_SCALE, read once.
uint32_t TestTimeScale();

// The limit of every wait for an outcome, in ms (scaled).
uint32_t WaitLimitMs();

// Pumps the main thread's queue until Done() holds or the wait limit (or TimeoutMs, as
// given) has passed; returns whether Done() held.
bool PumpUntil(const std::function<bool()>& Done);
bool PumpUntil(const std::function<bool()>& Done, uint32_t TimeoutMs);

// Pumps the main thread's queue for the whole of Ms milliseconds (events that are due
// are delivered; nothing is awaited).
void PumpFor(uint32_t Ms);

// Sleeps in short steps until Done() holds or the wait limit has passed, without pumping
// the queue; returns whether Done() held.
bool WaitUntil(const std::function<bool()>& Done);
// The same, looking every StepMs until TimeoutMs has passed: for a check that asks
// another process each time (a page through its DevTools, the simulator's control
// channel, a log file), which a look every millisecond would keep busy.
bool WaitUntil(const std::function<bool()>& Done, uint32_t TimeoutMs, uint32_t StepMs);
