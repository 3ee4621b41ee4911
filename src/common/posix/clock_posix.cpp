// Local time on POSIX: the C library's time zone rules (TZ, /etc/localtime).
#include "crossdatetime.h"

#include <ctime>

TLocalTime LocalTimeOf(int64_t UnixSeconds) {
    const time_t second = static_cast<time_t>(UnixSeconds);
    struct tm local {};
    localtime_r(&second, &local);
    return LocalTimeFromCalendar(local, static_cast<int32_t>(local.tm_gmtoff));
}
