/*
 * Converts between Date values, second counts and ISO 8601 text in UTC. Two private helpers map
 * Gregorian dates to day numbers counted from 1970-01-01 and back; formatting splits a time into
 * days and a remainder, and parsing does the reverse after checking each field. Times before 1970
 * are negative counts, so formatting rounds down instead of towards zero.
 */
#include "core/Dates.h"

#include <cmath>
#include <cstdio>

namespace CloudCore::dates {

using namespace std::chrono;

namespace {
constexpr std::int64_t kReferenceSince1970 = 978307200;  // 2001-01-01T00:00:00Z

// Days from civil date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. 1970-01-01 becomes year 1969, era 4, day 306 of that year, and the sum
    // 584388 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: day 0 becomes 719468, which is era 4 and day 135080 within it, then
// year 369 of the era and day 306, and so 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

bool digits(std::string_view s, size_t pos, size_t count, int& out) {
    // Checked before any character is read; `out` is written only on success. Signs and spaces are
    // refused as well.
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}
}  // namespace

Date referenceDate() { return Date(duration_cast<microseconds>(seconds(kReferenceSince1970))); }

Date distantPast() { return Date(duration_cast<microseconds>(seconds(daysFromCivil(1, 1, 1) * 86400))); }

double secondsSince1970(Date date) {
    return duration_cast<duration<double>>(date.time_since_epoch()).count();
}

Date fromSecondsSince1970(double secs) {
    // NaN and both infinities become 1970 and are not clamped, as they must not reach the integer
    // conversion.
    if (!std::isfinite(secs)) secs = 0;
    // Clamp to what a Date can hold (about ±285,000 years).
    constexpr double kLimit = 9.0e12;
    // In microseconds the limit is 9.0e18, just below the 64-bit maximum of about 9.22e18.
    if (secs > kLimit) secs = kLimit;
    if (secs < -kLimit) secs = -kLimit;
    return Date(duration_cast<microseconds>(duration<double>(secs)));
}

double secondsSinceReferenceDate(Date date) { return secondsSince1970(date) - kReferenceSince1970; }

Date fromSecondsSinceReferenceDate(double secs) { return fromSecondsSince1970(secs + kReferenceSince1970); }

Date truncatedToSeconds(Date date) { return floor<seconds>(date); }

std::string iso8601(Date date) {
    auto secs = floor<seconds>(date).time_since_epoch().count();
    // Division rounds towards zero, so negative seconds are shifted first: second -1 gives day -1
    // and remainder 86399, printed as 1969-12-31T23:59:59Z.
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t rem = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>((rem % 3600) / 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

std::string iso8601WithFractionalSeconds(Date date) {
    std::string text = iso8601(date);
    // Measured from the floored second, so the value stays within 0 to 999 before 1970 too.
    auto millis = duration_cast<milliseconds>(date - floor<seconds>(date)).count();
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(millis));
    text.insert(text.size() - 1, fraction);
    return text;
}

std::optional<Date> parseISO8601(std::string_view s, bool allowFraction) {
    int y, mo, d, h, mi, se;
    // The shortest valid text has 20 characters, which also makes the fixed separator positions
    // below readable.
    if (s.size() < 20) return std::nullopt;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    // Second 60 is let through for leap seconds and rolls over into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d > kDays[mo - 1]) return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return std::nullopt;
    size_t pos = 19;
    double fraction = 0;
    if (pos < s.size() && s[pos] == '.') {
        // Without the flag, a fraction makes the whole text invalid.
        if (!allowFraction) return std::nullopt;
        ++pos;
        double scale = 0.1;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted later to reach UTC: 12:00:00+02:00 gives 7200 and ends as
        // 10:00:00Z.
        offset = (oh * 3600 + om * 60) * (s[pos] == '+' ? 1 : -1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                        mi * 60 + se - offset;
    Date date{duration_cast<microseconds>(seconds(secs))};
    if (allowFraction) date += duration_cast<microseconds>(duration<double>(fraction));
    return date;
}

}  // namespace CloudCore::dates
