// Runs a test's body in a given time zone (a TZ rule, so no zone database is needed)
// and restores the zone before when it goes. Main thread of a test only: the zone is
// the process's. On Windows the C runtime reads TZ in its own form: a name, the
// offset west of UTC and a summer time name, whose changes follow the runtime's fixed
// (United States) rules.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class TTimeZone {
public:
    explicit TTimeZone(const char* Zone) {
        if (const char* old = std::getenv("TZ"))
            FOld = old, FHadOld = true;
        Set(Zone);
    }
    ~TTimeZone() { Set(FHadOld ? FOld.c_str() : nullptr); }
    TTimeZone(const TTimeZone&) = delete;
    TTimeZone& operator=(const TTimeZone&) = delete;

private:
    // Zone as TZ; null removes it.
    static void Set(const char* Zone) {
#ifdef _WIN32
        ::_putenv_s("TZ", Zone ? Zone : "");
        ::_tzset();
#else
        if (Zone)
            ::setenv("TZ", Zone, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
#endif
    }

    std::string FOld;
    bool FHadOld = false;
};
