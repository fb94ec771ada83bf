/*
 * Reads and writes the dates that recency filters and file arrival use. parseSince tries words,
 * counts of days or hours, and a bare ISO date, then falls back to parseInternetDateTime. Both
 * turn their seconds into a Date through dateFromSeconds, which clamps to the range a time point
 * holds. Calendar methods round-trip through tm fields with timegm or mktime, so day arithmetic
 * follows the chosen zone. arrivalDate reads file times with statx.
 */
#include "VeltCore/DateFilters.hpp"

#include "SorvCore/AgentAction.hpp"

#include "VeltCore/TextCase.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace velt {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::system_clock;

// A date from seconds since 1970 given as a double; the distant past (or the far future) when
// the value lies beyond what a time point holds, so no arithmetic can overflow.
Date dateFromSeconds(double seconds) {
    constexpr double lowest =
        static_cast<double>(duration_cast<std::chrono::seconds>(Date::duration::min()).count());
    constexpr double highest =
        static_cast<double>(duration_cast<std::chrono::seconds>(Date::duration::max()).count());
    // NaN and anything at or below the lowest value give distantPast. Values within one second of
    // the highest give Date::max, which leaves a margin for the double's rounding before the cast.
    if (std::isnan(seconds) || seconds <= lowest) {
        return distantPast();
    }
    if (seconds >= highest - 1) {
        return Date::max();
    }
    return Date(duration_cast<Date::duration>(duration<double>(seconds)));
}

double secondsSince1970(Date date) {
    return duration<double>(date.time_since_epoch()).count();
}

// An optional sign and one or more digits, the whole text, fitting 64 bits.
std::optional<int64_t> wholeInteger(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    bool negative = false;
    size_t index = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        index = 1;
    }
    if (index == text.size()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (; index < text.size(); ++index) {
        char c = text[index];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        int digit = c - '0';
        // The check runs before each multiply. With value 922337203685477580 and digit 8 the limit
        // is (max−8)/10 = 922337203685477579, so the text is refused instead of overflowing. The
        // magnitude is checked against the positive maximum, so "-9223372036854775808" is refused
        // too.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Reads exactly `count` ASCII digits from `at`. `out` is written only on success.
bool digitsAt(std::string_view text, size_t at, size_t count, int& out) {
    if (at + count > text.size()) {
        return false;
    }
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 1900 is not a leap year (divisible by 100), 2000 is (divisible by 400).
    // `month` must already lie in 1..12 because it indexes the table.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// "YYYY-MM-DD" at the start of `text`; seconds since 1970 of its midnight UTC.
std::optional<int64_t> fullDate(std::string_view text) {
    int year = 0;
    int month = 0;
    int day = 0;
    // Only the first ten bytes are examined, so parseInternetDateTime can reuse this on a longer
    // text.
    if (text.size() < 10 || !digitsAt(text, 0, 4, year) || text[4] != '-' ||
        !digitsAt(text, 5, 2, month) || text[7] != '-' || !digitsAt(text, 8, 2, day)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
        return std::nullopt;
    }
    auto days = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                                      std::chrono::day(day));
    // Days since 1970 times 86400: 2025-03-04 is day 20151, giving 1741046400.
    return days.time_since_epoch().count() * int64_t{86400};
}

std::optional<Date> fromTm(std::tm& fields, bool utc) {
    // -1 lets mktime decide whether daylight saving applies. A result of -1 from either call is
    // taken as failure.
    fields.tm_isdst = -1;
    std::time_t seconds = utc ? ::timegm(&fields) : std::mktime(&fields);
    if (seconds == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return system_clock::from_time_t(seconds);
}

std::optional<std::tm> toTm(Date date, bool utc) {
    std::time_t seconds = system_clock::to_time_t(date);
    std::tm fields{};
    if ((utc ? ::gmtime_r(&seconds, &fields) : ::localtime_r(&seconds, &fields)) == nullptr) {
        return std::nullopt;
    }
    return fields;
}

} // namespace

Date distantPast() {
    return Date::min();
}

std::optional<Date> Calendar::startOfDay(Date date) const {
    auto fields = toTm(date, utc);
    if (!fields) {
        return std::nullopt;
    }
    fields->tm_hour = 0;
    fields->tm_min = 0;
    fields->tm_sec = 0;
    return fromTm(*fields, utc);
}

// tm_mday may leave its range; timegm or mktime normalise it, so 1 March minus one day becomes the
// last day of February. In local time the wall-clock time is kept, so the elapsed seconds can
// differ from days × 86400 across a daylight-saving change.
std::optional<Date> Calendar::addingDays(Date date, int days) const {
    auto fields = toTm(date, utc);
    if (!fields) {
        return std::nullopt;
    }
    fields->tm_mday += days;
    return fromTm(*fields, utc);
}

std::optional<Date> parseSince(const std::string& text, Date now, const Calendar& calendar) {
    // Trimming and lower-casing lets " Today " and "TODAY" match the words below.
    const std::string word = asciiLowercased(std::string(sorv::trimBlanks(text)));
    if (word == "today") {
        return calendar.startOfDay(now);
    }
    if (word == "yesterday") {
        auto today = calendar.startOfDay(now);
        return today ? calendar.addingDays(*today, -1) : std::nullopt;
    }
    // "7d" gives now minus 7 × 86400 = 604800 seconds, and "0h" gives now. A lone "d", a negative
    // count or non-digits fall through to the date checks. The double arithmetic cannot overflow,
    // and a huge count clamps to distantPast.
    if (word.size() > 1 && (word.back() == 'd' || word.back() == 'h')) {
        auto count = wholeInteger(std::string_view(word).substr(0, word.size() - 1));
        if (count && *count >= 0) {
            double unit = word.back() == 'd' ? 86400.0 : 3600.0;
            return dateFromSeconds(secondsSince1970(now) - static_cast<double>(*count) * unit);
        }
    }
    // A bare date means midnight UTC whatever the calendar.
    if (word.size() == 10) {
        if (auto seconds = fullDate(word)) {
            return dateFromSeconds(static_cast<double>(*seconds));
        }
    }
    return parseInternetDateTime(text);
}

std::optional<Date> parseInternetDateTime(std::string_view text) {
    auto day = fullDate(text);
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Fixed layout: the date in bytes 0–9, 'T' at 10, the time in bytes 11–18, the zone from 19. A
    // size of at least 20 guarantees at least one zone byte.
    if (!day || text.size() < 20 || text[10] != 'T' || !digitsAt(text, 11, 2, hour) ||
        text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' ||
        !digitsAt(text, 17, 2, second)) {
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::string_view zone = text.substr(19);
    int64_t offset = 0;
    if (zone != "Z") {
        int zoneHours = 0;
        int zoneMinutes = 0;
        bool colon = zone.size() == 6 && zone[3] == ':';
        // The zone is "Z", "±HHMM" (five bytes) or "±HH:MM" (six bytes with the colon at 3).
        if ((zone.size() != 5 && !colon) || (zone[0] != '+' && zone[0] != '-') ||
            !digitsAt(zone, 1, 2, zoneHours) || !digitsAt(zone, colon ? 4 : 3, 2, zoneMinutes) ||
            zoneHours > 23 || zoneMinutes > 59) {
            return std::nullopt;
        }
        offset = (zoneHours * 3600 + zoneMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    }
    // Subtracting the offset converts to UTC: 10:20:30+01:00 becomes 09:20:30Z.
    int64_t seconds = *day + hour * 3600 + minute * 60 + second - offset;
    // Years past 2262 lie beyond a nanosecond time point; they read as the far future.
    return dateFromSeconds(static_cast<double>(seconds));
}

std::string internetDateTime(Date date) {
    // Flooring keeps a time just before a whole second in that earlier second. A time that cannot
    // be broken down prints as the 1970 epoch.
    auto fields = toTm(std::chrono::floor<std::chrono::seconds>(date), true);
    if (!fields) {
        return "1970-01-01T00:00:00Z";
    }
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &*fields);
    return buffer;
}

std::string abbreviatedDate(Date date) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto fields = toTm(date, false);
    if (!fields) {
        return "";
    }
    // tm_mon counts from 0 and tm_year from 1900.
    return std::string(months[fields->tm_mon]) + " " + std::to_string(fields->tm_mday) + ", " +
           std::to_string(fields->tm_year + 1900);
}

Date arrivalDate(const std::filesystem::path& url) {
    struct statx info {};
    // Flags 0 follow a symbolic link to its target. stx_mask reports which requested times the
    // file system filled in, so the birth time is used only where it is kept.
    if (::statx(AT_FDCWD, url.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) {
        return distantPast();
    }
    auto toDate = [](const struct statx_timestamp& stamp) {
        return Date(duration_cast<Date::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                  std::chrono::nanoseconds(stamp.tv_nsec)));
    };
    if ((info.stx_mask & STATX_BTIME) != 0) {
        return toDate(info.stx_btime);
    }
    if ((info.stx_mask & STATX_MTIME) != 0) {
        return toDate(info.stx_mtime);
    }
    return distantPast();
}

} // namespace velt
