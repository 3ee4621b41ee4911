/*
 * Turns the environment's time scale into the wait limit and runs two kinds of wait. PumpUntil and
 * PumpFor hand the main thread's queue a predicate and a limit. WaitUntil looks at Done on the
 * steady clock and sleeps between looks.
 */
#include "waits.h"

#include "mainthread.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Long enough for a reconnect cycle and a few transfers on a loaded machine.
constexpr uint32_t BaseWaitLimitMs = 10000;

uint32_t ReadTimeScale() {
    const char* text = std::getenv("WEBHMI_TEST_TIME_SCALE");
    if (text == nullptr) {
        return 1;
    }
    char* end = nullptr;
    const unsigned long scale = std::strtoul(text, &end, 10);
    // A value that is missing digits, has trailing characters or lies outside 1..100 gives 1; "4"
    // gives 4, so WaitLimitMs() becomes 40000.
    return (end == text || *end != '\0' || scale < 1 || scale > 100) ? 1 : uint32_t(scale);
}

} // namespace

uint32_t TestTimeScale() {
    static const uint32_t scale = ReadTimeScale();
    return scale;
}

uint32_t WaitLimitMs() {
    return BaseWaitLimitMs * TestTimeScale();
}

bool PumpUntil(const std::function<bool()>& Done) {
    return PumpUntil(Done, WaitLimitMs());
}

bool PumpUntil(const std::function<bool()>& Done, uint32_t TimeoutMs) {
    return MainThreadQueue().ProcessUntil(Done, TimeoutMs);
}

void PumpFor(uint32_t Ms) {
    MainThreadQueue().ProcessUntil([] { return false; }, Ms);
}

bool WaitUntil(const std::function<bool()>& Done) {
    return WaitUntil(Done, WaitLimitMs(), 1);
}

bool WaitUntil(const std::function<bool()>& Done, uint32_t TimeoutMs, uint32_t StepMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    // Done is checked before the deadline, so a condition that already holds returns true even
    // when TimeoutMs is 0.
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(StepMs));
    }
    return true;
}
