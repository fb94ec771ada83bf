#pragma once

#include "VeltCore/DateFilters.hpp"
#include "VeltCore/Support.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velt {

/// The running total of what all conversions saved, shared by every process through
/// stats.json.
struct SavingsStats {
    int64_t files = 0;
    int64_t bytesBefore = 0;
    int64_t bytesAfter = 0;
    std::optional<Date> firstUse;

    /// bytesBefore - bytesAfter; negative when the outputs were larger. Saturates at the ends
    /// of the 64-bit range instead of overflowing (only an edited file gets there).
    int64_t saved() const;

    bool operator==(const SavingsStats&) const = default;

    /// $RASTARO_STATS_DIR/stats.json, else <data home>/<appID>/stats.json.
    static std::filesystem::path url();
    /// Never fails: a missing, unreadable or damaged file gives zero totals.
    static SavingsStats load(const std::filesystem::path& from);
    /// Adds a finished run to the file; does nothing when the run converted nothing. Never
    /// fails and reports nothing.
    static void record(const VeltSummary& summary, const std::filesystem::path& at);

    /// The file's text: compact, "firstUse" left out when absent.
    std::string encoded() const;
    /// None when the text is not a valid statistics record.
    static std::optional<SavingsStats> decode(std::string_view text);
};

} // namespace velt
