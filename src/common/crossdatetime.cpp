/*
 * Converts between civil dates, milliseconds since 1970 UTC and TDateTime stamps, reads ISO 8601
 * moments, and formats stamps from a pattern. Civil dates become day counts through DaysFromCivil
 * and return through CivilFromDays, EpochOffset moves them to the stamp's epoch, and StampOf and
 * DecodeDateTime agree on how a time of day is stored before that epoch. CrossNow and
 * LocalTimeStamp reach the platform's LocalTimeOf through a per-thread cache of one second.
 * FormatDateTime decodes the stamp once and FormatInto walks the pattern, recursing one level for
 * composite specifiers.
 */
#include "crossdatetime.h"

#include "civildays.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

namespace {

constexpr double MSecsPerDay = 86400000.0;

// Inverse of DaysFromCivil: days since 1970-01-01 to year, month and day. Tracing 0: z becomes
// 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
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

// 1899-12-30 lies 25569 days before 1970-01-01, so this is -25569; subtracting it turns 1970-based
// days into stamp days.
const int64_t EpochOffset = DaysFromCivil(1899, 12, 30); // 1970-based days of the epoch

// Milliseconds from midnight to the start of a second of the day.
double MsOfSecond(int Hour, int Minute, int Second) {
    return ((Hour * 60.0 + Minute) * 60.0 + Second) * 1000.0;
}

// The time stamp of a day (counted from the epoch) and a time of day in milliseconds.
TDateTime StampOf(int64_t Days, double Ms) {
    // Before the epoch the fraction still counts forward within the day.
    // Exact: a day count is far below 2^53.
    const auto days = static_cast<double>(Days);
    // Example: day 0 at 06:00 is 0.25, but day -1 at 06:00 is -1.25, not -0.75; DecodeDateTime
    // reads it back with trunc and fabs.
    return Days >= 0 ? days + Ms / MSecsPerDay : days - Ms / MSecsPerDay;
}

const char* const MonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Pad(int v, int width) {
    // Zeros go in front only up to Width: Pad(7, 2) is "07", while Pad(2026, 2) stays "2026".
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width)
        s.insert(s.begin(), '0');
    return s;
}

// The decimal number of Count digits at Text, or -1 when one is no digit.
int DigitsAt(const char* Text, int Count) {
    // Text must hold Count readable characters; ParseIsoTime checks Size before each call.
    int value = 0;
    for (int i = 0; i < Count; ++i) {
        if (Text[i] < '0' || Text[i] > '9')
            return -1;
        value = value * 10 + (Text[i] - '0');
    }
    return value;
}

} // namespace

bool ParseIsoTime(const char* Text, size_t Size, int64_t& UnixMilliseconds) {
    // yyyy-mm-ddThh:nn:ss: fixed places.
    if (Size < 20 || Text[4] != '-' || Text[7] != '-' || Text[10] != 'T' || Text[13] != ':' ||
        Text[16] != ':')
        return false;
    // The separators are checked first, and Size of at least 20 keeps every read here within the
    // text.
    const int year = DigitsAt(Text, 4), month = DigitsAt(Text + 5, 2), day = DigitsAt(Text + 8, 2);
    const int hour = DigitsAt(Text + 11, 2), minute = DigitsAt(Text + 14, 2);
    const int second = DigitsAt(Text + 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return false;
    // Position 19 exists because Size is at least 20; a '.' there must be followed by exactly
    // three digits.
    size_t at = 19;
    int ms = 0;
    if (Text[at] == '.') {
        if (Size < at + 4 || (ms = DigitsAt(Text + at + 1, 3)) < 0)
            return false;
        at += 4;
    }
    int offsetMinutes = 0;
    // A 'Z' or an offset must end the text exactly; any other tail leaves at short of Size and
    // fails the check below.
    if (at + 1 == Size && Text[at] == 'Z') {
        ++at;
    } else if (at + 6 == Size && (Text[at] == '+' || Text[at] == '-') && Text[at + 3] == ':') {
        const int oh = DigitsAt(Text + at + 1, 2), om = DigitsAt(Text + at + 4, 2);
        if (oh < 0 || om < 0)
            return false;
        // Example: "-05:30" gives -330 minutes.
        offsetMinutes = (Text[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    }
    if (at != Size)
        return false;
    const int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Subtracting the offset turns wall time into UTC: 14:03:21 at +02:00 is 12:03:21 UTC.
    const int64_t seconds = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second -
                            int64_t{offsetMinutes} * 60;
    UnixMilliseconds = seconds * 1000 + ms;
    return true;
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
    // Example: 1970-01-01 12:00 gives 0 + 25569 days and the stamp 25569.5.
    const int64_t days =
        DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) -
        EpochOffset;
    return StampOf(days, MsOfSecond(p.Hour, p.Minute, p.Second) + p.MilliSecond);
}

TDateTimeParts DecodeDateTime(TDateTime Value) {
    TDateTimeParts p;
    // trunc moves toward zero and fabs keeps the fraction positive, matching how StampOf stores
    // times before the epoch.
    double days = std::trunc(Value);
    double frac = std::fabs(Value - days);
    int64_t ms = static_cast<int64_t>(std::llround(frac * MSecsPerDay));
    // Rounding can reach a whole day, as a fraction of 0.99999999999 does; that day is carried
    // away from zero and the time becomes midnight.
    if (ms >= static_cast<int64_t>(MSecsPerDay)) {
        ms -= static_cast<int64_t>(MSecsPerDay);
        days += Value >= 0 ? 1 : -1;
    }
    // Adding EpochOffset turns stamp days back into 1970-based days.
    CivilFromDays(static_cast<int64_t>(days) + EpochOffset, p.Year, p.Month, p.Day);
    p.MilliSecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    p.Second = static_cast<int>(ms % 60);
    ms /= 60;
    p.Minute = static_cast<int>(ms % 60);
    p.Hour = static_cast<int>(ms / 60);
    return p;
}

namespace {

// The local calendar day and time of day of one wall-clock second. Converting a
// second to local time is the costly part of CrossNow (the time zone rules are
// consulted), and the scan thread asks for the time several times per block read,
// so each thread keeps the second it converted last. A zone's offset changes only
// at a whole second, so the cached conversion is exact for every millisecond of it.
struct TLocalSecond {
    int64_t Second = INT64_MIN; // none yet (every second, 1969-12-31 23:59:59 too, is valid)
    int64_t Days = 0;           // days since the epoch of the time stamps
    double MsOfDay = 0.0;       // milliseconds from midnight to the start of the second
};

const TLocalSecond& LocalSecond(int64_t Second) {
    thread_local TLocalSecond cached;
    // Only one second is kept per thread, so any other second replaces it; Second is stored last,
    // after the fields it vouches for.
    if (cached.Second != Second) {
        const TLocalTime local = LocalTimeOf(Second);
        cached.Days = DaysFromCivil(local.Year, static_cast<unsigned>(local.Month),
                                    static_cast<unsigned>(local.Day)) -
                      EpochOffset;
        cached.MsOfDay = MsOfSecond(local.Hour, local.Minute, local.Second);
        cached.Second = Second;
    }
    return cached;
}

} // namespace

TDateTime LocalTimeStamp(int64_t UnixMilliseconds) {
    // Floor division, so a moment before 1970 still gets a millisecond from 0 to 999: -1 ms gives
    // second -1 and milli 999.
    const int64_t seconds = UnixMilliseconds / 1000 - (UnixMilliseconds % 1000 < 0 ? 1 : 0);
    const int milli = static_cast<int>(UnixMilliseconds - seconds * 1000);
    const TLocalSecond& second = LocalSecond(seconds);
    // As EncodeDateTime computes it, so the stamp is the same to the last bit.
    return StampOf(second.Days, second.MsOfDay + milli);
}

TDateTime CrossNow() {
    using namespace std::chrono;
    return LocalTimeStamp(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int64_t MilliSecondsBetweenStamps(TDateTime A, TDateTime B) {
    // Stamps carry whole milliseconds; rounding absorbs the double's representation error.
    return static_cast<int64_t>(std::llround((B - A) * MSecsPerDay));
}

TDateTime IncMilliSecond(TDateTime Value, int64_t Milliseconds) {
    // The milliseconds are added as a fraction of a day; 43,200,000 ms adds 0.5.
    return Value + static_cast<double>(Milliseconds) / MSecsPerDay;
}

namespace {

const char* const MonthLong[] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};
const char* const DayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const DayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                               "Thursday", "Friday", "Saturday"};

// The formats the composite specifiers stand for.
const char* const ShortDateFormat = "dd/mm/yyyy";
const char* const LongDateFormat = "dddd, d mmmm yyyy";
const char* const ShortTimeFormat = "hh:nn";
const char* const LongTimeFormat = "hh:nn:ss";

bool StartsWithNoCase(const std::string& s, size_t at, const char* word) {
    // Only the text is lowered, so Word must be given in lower case.
    for (size_t k = 0; word[k]; ++k)
        if (at + k >= s.size() || std::tolower(static_cast<unsigned char>(s[at + k])) != word[k])
            return false;
    return true;
}

// Whether the pattern, outside quoted text, asks for a 12-hour clock.
bool UsesTwelveHours(const std::string& p) {
    // The whole pattern is scanned before any output, so an am/pm marker after the hour still
    // selects 12 hours; markers inside quotes do not count.
    char quote = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (quote) {
            if (p[i] == quote)
                quote = 0;
        } else if (p[i] == '"' || p[i] == '\'') {
            quote = p[i];
        } else if (StartsWithNoCase(p, i, "am/pm") || StartsWithNoCase(p, i, "a/p") ||
                   StartsWithNoCase(p, i, "ampm")) {
            return true;
        }
    }
    return false;
}

void FormatInto(std::string& out, const std::string& p, const TDateTimeParts& t, int depth) {
    // The built-in composite formats hold no am/pm marker, so the times they print are always on a
    // 24-hour clock.
    const bool twelve = UsesTwelveHours(p);
    bool afterHour = false;
    size_t i = 0;
    while (i < p.size()) {
        const char raw = p[i];
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
        size_t n = 1;
        // n counts the run of the same letter in any case; "hH" is one token with n = 2.
        while (i + n < p.size() && std::tolower(static_cast<unsigned char>(p[i + n])) == c)
            ++n;
        bool hourToken = false;
        if (raw == '"' || raw == '\'') {
            // A quote with no closing partner copies the rest of the pattern.
            const size_t close = p.find(raw, i + 1);
            const size_t stop = close == std::string::npos ? p.size() : close;
            out.append(p, i + 1, stop - i - 1);
            i = close == std::string::npos ? p.size() : close + 1;
            continue;
        }
        // These checks come before the switch, which has no case for 'a'; am/pm and a/p follow the
        // case of their first letter, and ampm is always upper case.
        if (c == 'a' && StartsWithNoCase(p, i, "am/pm")) {
            const bool upper = std::isupper(static_cast<unsigned char>(raw)) != 0;
            out += t.Hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
            i += 5;
            continue;
        }
        if (c == 'a' && StartsWithNoCase(p, i, "a/p")) {
            const bool upper = std::isupper(static_cast<unsigned char>(raw)) != 0;
            out += t.Hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
            i += 3;
            continue;
        }
        if (c == 'a' && StartsWithNoCase(p, i, "ampm")) {
            out += t.Hour < 12 ? "AM" : "PM";
            i += 4;
            continue;
        }
        switch (c) {
        case 'y':
            // Two letters or fewer print the last two digits, 26 for 2026; three or more print
            // four.
            out += n <= 2 ? Pad(t.Year % 100, 2) : Pad(t.Year, 4);
            break;
        case 'm':
            // afterHour holds only when the token just before was an hour, with nothing but
            // literals, quoted text or am/pm markers between; so "hh:mm" prints minutes, but
            // "hh:mmm" prints a month name.
            if (afterHour && n <= 2)
                out += Pad(t.Minute, static_cast<int>(n));
            else if (n >= 4)
                out += MonthLong[t.Month - 1];
            else if (n == 3)
                out += MonthShort[t.Month - 1];
            else
                out += Pad(t.Month, static_cast<int>(n));
            break;
        case 'd': {
            // Example: 1970-01-04 is day 3, and (3 + 4) % 7 = 0, Sunday; wd lifts the negative
            // remainders of earlier dates into 0 to 6.
            const int weekday =
                static_cast<int>((DaysFromCivil(t.Year, static_cast<unsigned>(t.Month),
                                                static_cast<unsigned>(t.Day)) +
                                  4) %
                                 7); // 1970-01-01 was a Thursday
            const int wd = weekday < 0 ? weekday + 7 : weekday;
            // Composites are expanded only at depth 0, so the built-in formats can never recurse
            // further.
            if (n >= 6 && depth == 0)
                FormatInto(out, LongDateFormat, t, depth + 1);
            else if (n == 5 && depth == 0)
                FormatInto(out, ShortDateFormat, t, depth + 1);
            else if (n == 4)
                out += DayLong[wd];
            else if (n == 3)
                out += DayShort[wd];
            else
                out += Pad(t.Day, static_cast<int>(n));
            break;
        }
        case 'h': {
            int hour = t.Hour;
            if (twelve) {
                // 13 becomes 1, and 0 becomes 12.
                hour %= 12;
                if (hour == 0)
                    hour = 12;
            }
            // The width is capped at 2, so "hhh" prints two digits too.
            out += Pad(hour, static_cast<int>(n > 2 ? 2 : n));
            hourToken = true;
            break;
        }
        case 'n':
            out += Pad(t.Minute, static_cast<int>(n > 2 ? 2 : n));
            break;
        case 's':
            out += Pad(t.Second, static_cast<int>(n > 2 ? 2 : n));
            break;
        case 'z':
            // One or two z give the bare number (5); three or more give three digits (005).
            out += Pad(t.MilliSecond, n >= 3 ? 3 : 1);
            break;
        case 't':
            if (depth == 0)
                FormatInto(out, n >= 2 ? LongTimeFormat : ShortTimeFormat, t, depth + 1);
            break;
        case 'c':
            if (depth == 0) {
                FormatInto(out, ShortDateFormat, t, depth + 1);
                // The time is left out only at exact midnight.
                if (t.Hour || t.Minute || t.Second || t.MilliSecond) {
                    out += ' ';
                    FormatInto(out, LongTimeFormat, t, depth + 1);
                }
            }
            // Each c is its own specifier, so "cc" prints the date twice.
            n = 1;
            break;
        default:
            // Any other character is copied one at a time.
            n = 1;
            out += raw;
            i += n;
            continue; // literals keep an hour's claim on a following m
        }
        // Only the token just handled decides whether a following m means minutes.
        afterHour = hourToken;
        i += n;
    }
}

} // namespace

std::string FormatDateTime(const std::string& Pattern, TDateTime Value) {
    std::string out;
    // The stamp is decoded once, and every specifier reads from the same parts.
    FormatInto(out, Pattern, DecodeDateTime(Value), 0);
    return out;
}

std::string DateTimeToStr(TDateTime Value) {
    return FormatDateTime("dd/mm/yyyy hh:nn:ss", Value);
}

TLocalTime LocalTimeFromCalendar(const struct tm& Local, int32_t UtcOffsetSeconds) {
    TLocalTime time;
    // struct tm counts years from 1900 and months from 0.
    time.Year = Local.tm_year + 1900;
    time.Month = Local.tm_mon + 1;
    time.Day = Local.tm_mday;
    time.Hour = Local.tm_hour;
    time.Minute = Local.tm_min;
    time.Second = Local.tm_sec;
    time.UtcOffsetSeconds = UtcOffsetSeconds;
    return time;
}
