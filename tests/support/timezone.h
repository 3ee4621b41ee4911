// Runs a test's body in a given time zone (a TZ rule, so no zone database is needed)
// and restores the zone before when it goes. Main thread of a test only: the zone is
// the process's.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class TTimeZone {
public:
    explicit TTimeZone(const char* Zone) {
        if (const char* old = std::getenv("TZ"))
            FOld = old, FHadOld = true;
        ::setenv("TZ", Zone, 1);
        ::tzset();
    }
    ~TTimeZone() {
        if (FHadOld)
            ::setenv("TZ", FOld.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TTimeZone(const TTimeZone&) = delete;
    TTimeZone& operator=(const TTimeZone&) = delete;

private:
    std::string FOld;
    bool FHadOld = false;
};
