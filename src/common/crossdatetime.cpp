#include "crossdatetime.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace {

constexpr double MSecsPerDay = 86400000.0;

// Days from 0001-01-01 style civil date to the 1899-12-30 epoch (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

const int64_t EpochOffset = DaysFromCivil(1899, 12, 30); // 1970-based days of the epoch

const char* const MonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Pad(int v, int width) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width)
        s.insert(s.begin(), '0');
    return s;
}

} // namespace

TDateTime EncodeDateTime(const TDateTimeParts& p) {
    const int64_t days =
        DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) -
        EpochOffset;
    const double ms = ((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.MilliSecond;
    // Before the epoch the fraction still counts forward within the day.
    return days >= 0 ? days + ms / MSecsPerDay : days - ms / MSecsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime Value) {
    TDateTimeParts p;
    double days = std::trunc(Value);
    double frac = std::fabs(Value - days);
    int64_t ms = static_cast<int64_t>(std::llround(frac * MSecsPerDay));
    if (ms >= static_cast<int64_t>(MSecsPerDay)) {
        ms -= static_cast<int64_t>(MSecsPerDay);
        days += Value >= 0 ? 1 : -1;
    }
    CivilFromDays(static_cast<int64_t>(days) + EpochOffset, p.Year, p.Month, p.Day);
    p.MilliSecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    p.Second = static_cast<int>(ms % 60);
    ms /= 60;
    p.Minute = static_cast<int>(ms % 60);
    p.Hour = static_cast<int>(ms / 60);
    return p;
}

TDateTime CrossNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto msTotal = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(msTotal / 1000);
    struct tm local {};
    localtime_r(&secs, &local);
    TDateTimeParts p;
    p.Year = local.tm_year + 1900;
    p.Month = local.tm_mon + 1;
    p.Day = local.tm_mday;
    p.Hour = local.tm_hour;
    p.Minute = local.tm_min;
    p.Second = local.tm_sec;
    p.MilliSecond = static_cast<int>(msTotal % 1000);
    return EncodeDateTime(p);
}

int64_t MilliSecondsBetweenStamps(TDateTime A, TDateTime B) {
    // Stamps carry whole milliseconds; rounding absorbs the double's representation error.
    return static_cast<int64_t>(std::llround((B - A) * MSecsPerDay));
}

TDateTime IncMilliSecond(TDateTime Value, int64_t Milliseconds) {
    return Value + static_cast<double>(Milliseconds) / MSecsPerDay;
}

std::string FormatDateTime(const std::string& Pattern, TDateTime Value) {
    const TDateTimeParts p = DecodeDateTime(Value);
    std::string out;
    size_t i = 0;
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < Pattern.size() && (Pattern[i + n] | 0x20) == c)
            ++n;
        return n;
    };
    while (i < Pattern.size()) {
        const char c = static_cast<char>(Pattern[i] | 0x20);
        size_t n = (c >= 'a' && c <= 'z') ? run(c) : 0;
        switch (n ? c : '\0') {
        case 'y':
            out += n <= 2 ? Pad(p.Year % 100, 2) : Pad(p.Year, 4);
            break;
        case 'm':
            if (n >= 3)
                out += MonthShort[p.Month - 1];
            else
                out += Pad(p.Month, static_cast<int>(n));
            break;
        case 'd':
            out += Pad(p.Day, static_cast<int>(n > 2 ? 2 : n));
            break;
        case 'h':
            out += Pad(p.Hour, static_cast<int>(n > 2 ? 2 : n));
            break;
        case 'n':
            out += Pad(p.Minute, static_cast<int>(n > 2 ? 2 : n));
            break;
        case 's':
            out += Pad(p.Second, static_cast<int>(n > 2 ? 2 : n));
            break;
        case 'z':
            out += Pad(p.MilliSecond, n >= 3 ? 3 : 1);
            break;
        default:
            n = 1;
            out += Pattern[i];
            break;
        }
        i += n;
    }
    return out;
}

std::string DateTimeToStr(TDateTime Value) {
    return FormatDateTime("dd/mm/yyyy hh:nn:ss", Value);
}
