// Environment variables on POSIX: setenv and unsetenv; tzset to take a new TZ.
#include "scopedenv.h"

#include <cstdlib>
#include <ctime>

void SetEnvironmentValue(const char* Name, const char* Value) {
    if (Value)
        ::setenv(Name, Value, 1);
    else
        ::unsetenv(Name);
}

void ApplyTimeZone() {
    ::tzset();
}
