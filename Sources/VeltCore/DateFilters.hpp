#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velt {

using Date = std::chrono::system_clock::time_point;

/// The earliest date we represent; files whose dates cannot be read arrive then.
Date distantPast();

/// The calendar that "today" and "yesterday" count days in: the local time zone, or UTC.
struct Calendar {
    bool utc = false;

    /// The user's calendar (local time).
    static Calendar current() { return Calendar{false}; }
    static Calendar gregorianUTC() { return Calendar{true}; }

    /// Midnight at the start of the day that holds `date`.
    std::optional<Date> startOfDay(Date date) const;
    /// The same wall-clock time `days` calendar days later (earlier when negative).
    std::optional<Date> addingDays(Date date, int days) const;
};

/// Reads a recency text: "today", "yesterday", "<N>d", "<N>h", an ISO date (midnight UTC) or an
/// internet date-time. None when the text says none of these.
std::optional<Date> parseSince(const std::string& text, Date now, const Calendar& calendar);

/// When a file arrived in its folder: its birth time where the file system keeps one, else its
/// modification time; the distant past when neither can be read.
Date arrivalDate(const std::filesystem::path& url);

/// An ISO 8601 internet date-time with whole seconds: "2025-03-04T10:20:30Z" or with a numeric
/// zone ("+01:00"). A fraction of a second does not read.
std::optional<Date> parseInternetDateTime(std::string_view text);
/// UTC, whole seconds, zone letter Z.
std::string internetDateTime(Date date);
/// The English abbreviated date in local time, without time: "Nov 14, 2026".
std::string abbreviatedDate(Date date);

} // namespace velt
