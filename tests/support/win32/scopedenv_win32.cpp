// Environment variables on Windows: the C runtime's _putenv_s, which also sets the
// process's own environment block (an empty value removes a variable there, so an
// empty value cannot be set); _tzset to take a new TZ.
#include "scopedenv.h"

#include <cstdlib>
#include <ctime>

void SetEnvironmentValue(const char* Name, const char* Value) {
    ::_putenv_s(Name, Value ? Value : "");
}

void ApplyTimeZone() {
    ::_tzset();
}
