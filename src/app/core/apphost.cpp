/*
 * Implements the system environment over the standard clock, the platform's serial device list and
 * its debug output, plus the shared report helpers: TellUser sends one text to the status bar, the
 * notice strip and the debug output, TimedDebugLine puts the local time before a debug text, and
 * TraceWanted decides per-value tracing.
 */
#include "apphost.h"

#include "crossdatetime.h"
#include "debugout.h"
#include "serialdevices.h"
#include "textutils.h"

#include <chrono>

namespace {

// A debug line with the time it was written: the local date and time, then the text.
constexpr const char* SDbgTimedLineFmt = "(%s): %s";

} // namespace

std::string TSystemEnvironment::NowText() {
    return DateTimeToStr(CrossNow());
}

int64_t TSystemEnvironment::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> TSystemEnvironment::SerialDeviceNames() {
    return SystemSerialDeviceNames();
}

void TSystemEnvironment::DebugLine(const std::string& Line) {
    DebugOutput(Line);
}

void TellUser(IAppWindow& Window, IAppEnvironment& Environment, const std::string& Text) {
    Window.InformError(Text);
    Window.ShowNotice(Text);
    Environment.DebugLine(Text);
}

void TimedDebugLine(IAppEnvironment& Environment, const std::string& Text) {
    Environment.DebugLine(
        FormatText(SDbgTimedLineFmt, Environment.NowText().c_str(), Text.c_str()));
}

bool TraceWanted(bool Dev, const char* TraceVariable) {
    // Only the exact text "1" turns tracing on; an unset variable (null), "0" or "true" leaves it
    // off unless Dev is set.
    return Dev || (TraceVariable != nullptr && std::string(TraceVariable) == "1");
}
