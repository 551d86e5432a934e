#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace CloudCore {

// A point in time on the system clock, in microseconds: fine enough for file times and wide enough
// to hold year 1 (the "distant past"), which nanosecond time points cannot.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The current time.
inline Date now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

namespace dates {

// 2001-01-01T00:00:00Z, the epoch of stored dates in the accounts file.
Date referenceDate();
// Year 1, the earliest date ("distant past").
Date distantPast();

// Seconds since the reference date (fraction kept) and back.
double secondsSinceReferenceDate(Date date);
Date fromSecondsSinceReferenceDate(double seconds);

// Seconds since 1970 (fraction kept) and back.
double secondsSince1970(Date date);
Date fromSecondsSince1970(double seconds);

// ISO 8601 internet date-time in UTC with whole seconds and "Z", e.g. "2026-01-02T03:04:05Z".
std::string iso8601(Date date);
// The same with milliseconds, e.g. "2026-01-02T03:04:05.678Z" (the fraction truncated).
std::string iso8601WithFractionalSeconds(Date date);
// Parses the form above (also accepts "+00:00"-style offsets and a fraction of seconds, which is dropped
// only when the strict flag is off). Gives nothing for anything else.
std::optional<Date> parseISO8601(std::string_view text, bool allowFraction = false);

// Whole seconds (towards the past).
Date truncatedToSeconds(Date date);

}  // namespace dates
}  // namespace CloudCore
