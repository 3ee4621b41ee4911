#include "apphost.h"

#include "crossdatetime.h"
#include "debugout.h"
#include "hsstrings.h"
#include "serialdevices.h"

std::string TSystemEnvironment::NowText() {
    return DateTimeToStr(CrossNow());
}

std::vector<std::string> TSystemEnvironment::SerialDeviceNames() {
    return SystemSerialDeviceNames();
}

void TSystemEnvironment::DebugLine(const std::string& Line) {
    DebugOutput(Line);
}

void TimedDebugLine(IAppEnvironment& Environment, const char* Text, const std::string& Address,
                    const std::string& Value) {
    std::string line = SDbgTimeOpen;
    line += Environment.NowText();
    line += SDbgTimeClose;
    line += Text;
    line += Address;
    line += SDbgAddrValueSep;
    line += Value;
    Environment.DebugLine(line);
}
