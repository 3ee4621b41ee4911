// Local time on POSIX: the C library's time zone rules (TZ, /etc/localtime).
#include "crossdatetime.h"

#include <ctime>

TLocalTime LocalTimeOf(int64_t UnixSeconds) {
    const time_t second = static_cast<time_t>(UnixSeconds);
    struct tm local {};
    localtime_r(&second, &local);
    TLocalTime time;
    time.Year = local.tm_year + 1900;
    time.Month = local.tm_mon + 1;
    time.Day = local.tm_mday;
    time.Hour = local.tm_hour;
    time.Minute = local.tm_min;
    time.Second = local.tm_sec;
    time.UtcOffsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
    return time;
}
