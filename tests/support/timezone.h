// Runs a test's body in a given time zone (a TZ rule, so no zone database is needed)
// and restores the zone before when it goes. Main thread of a test only: the zone is
// the process's. On Windows the C runtime reads TZ in its own form: a name, the
// offset west of UTC and a summer time name, whose changes follow the runtime's fixed
// (United States) rules.
#pragma once

#include "scopedenv.h"

#include <optional>

class TTimeZone {
public:
    explicit TTimeZone(const char* Zone) : FZone(std::in_place, "TZ", Zone) { ApplyTimeZone(); }
    ~TTimeZone() {
        FZone.reset();
        ApplyTimeZone();
    }
    TTimeZone(const TTimeZone&) = delete;
    TTimeZone& operator=(const TTimeZone&) = delete;

private:
    std::optional<TScopedEnv> FZone;
};
