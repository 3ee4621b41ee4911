// Calendar arithmetic without a clock or a time zone: the days between 1970-01-01 and
// a date of the proleptic Gregorian calendar. Header only and free of the rest of the
// core, so the device simulator shares it without linking a layer. Any thread.
#pragma once

#include <cstdint>

// Days from 1970-01-01 to the civil date Year-Month-Day (Howard Hinnant's algorithm);
// negative before it.
constexpr int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day) {
    const int64_t y = Year - (Month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
