#include "apphost.h"

#include "crossdatetime.h"
#include "debugout.h"
#include "serialdevices.h"
#include "textutils.h"

namespace {

// A debug line with the time it was written: the local date and time, then the text.
constexpr const char* SDbgTimedLineFmt = "(%s): %s";

} // namespace

std::string TSystemEnvironment::NowText() {
    return DateTimeToStr(CrossNow());
}

std::vector<std::string> TSystemEnvironment::SerialDeviceNames() {
    return SystemSerialDeviceNames();
}

void TSystemEnvironment::DebugLine(const std::string& Line) {
    DebugOutput(Line);
}

void TellUser(IAppWindow& Window, IAppEnvironment& Environment, const std::string& Text) {
    Window.InformError(Text);
    Environment.DebugLine(Text);
}

void TimedDebugLine(IAppEnvironment& Environment, const std::string& Text) {
    Environment.DebugLine(
        FormatText(SDbgTimedLineFmt, Environment.NowText().c_str(), Text.c_str()));
}
