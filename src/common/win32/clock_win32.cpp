// Local time on Windows: the C runtime's time zone (the TZ variable when set, else the
// system's zone with its daylight saving rules).
#include "crossdatetime.h"

#include <ctime>

TLocalTime LocalTimeOf(int64_t UnixSeconds) {
    const __time64_t second = static_cast<__time64_t>(UnixSeconds);
    struct tm local {};
    // The runtime refuses moments before 1970 and after 3000; the clock never gives one.
    if (_localtime64_s(&local, &second) != 0)
        return TLocalTime();
    // The local calendar read as UTC, less the moment itself, is the zone's offset then.
    return LocalTimeFromCalendar(local, static_cast<int32_t>(_mkgmtime64(&local) - second));
}
