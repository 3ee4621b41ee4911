// Time stamps: a double counting days since 30 December 1899 (local time); the
// fraction is the time of day. LocalTimeOf, the system's time zone rules, is
// provided by the platform folder (posix/clock_posix.cpp, win32/clock_win32.cpp);
// the rest is portable. Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using TDateTime = double;

// The current local date and time, millisecond resolution.
TDateTime CrossNow();
// The local date and time of a moment given in milliseconds since 1970-01-01 UTC.
// Each thread keeps the last second it converted, so stamps taken many times a
// second cost no time zone lookups.
TDateTime LocalTimeStamp(int64_t UnixMilliseconds);

// A moment's local calendar date and time of day, and the zone's offset from UTC
// then (east positive), as the system's time zone rules give them.
struct TLocalTime {
    int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
    int32_t UtcOffsetSeconds = 0;
};
TLocalTime LocalTimeOf(int64_t UnixSeconds);
// The platform files' common last step: a C calendar record and its zone's offset as a
// TLocalTime.
TLocalTime LocalTimeFromCalendar(const struct tm& Local, int32_t UtcOffsetSeconds);

// Reads an ISO 8601 moment with its offset from UTC, "2024-05-02T14:03:21.250+02:00"
// ("Z" for UTC; the milliseconds may be left out, the offset not), as ms since 1970-01-01
// UTC. False, with UnixMilliseconds untouched, when Text is not one.
bool ParseIsoTime(const char* Text, size_t Size, int64_t& UnixMilliseconds);

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

TDateTime EncodeDateTime(const TDateTimeParts& Parts);
TDateTimeParts DecodeDateTime(TDateTime Value);

// Whole milliseconds from A to B (B − A).
int64_t MilliSecondsBetweenStamps(TDateTime A, TDateTime B);
// A time stamp moved by Milliseconds.
TDateTime IncMilliSecond(TDateTime Value, int64_t Milliseconds);

// Formats a time stamp. Specifiers (any letter case): c (short date, then the long
// time unless midnight), d, dd, ddd, dddd (day; short and long day name), ddddd and
// dddddd (short and long date), m, mm, mmm, mmmm (month; an m or mm right after an
// hour is minutes), yy, yyyy, h, hh, n, nn, s, ss, z, zzz, t and tt (short and long
// time), am/pm, a/p and ampm (12-hour clock), text in single or double quotes
// copied as it is; any other character is copied.
std::string FormatDateTime(const std::string& Pattern, TDateTime Value);
// Short date plus long time, e.g. "16/12/2026 11:54:57", for debug lines.
std::string DateTimeToStr(TDateTime Value);
