#include "VeltCore/SavingsStats.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Environment.hpp"
#include "Platform/FileLock.hpp"
#include "Platform/SystemError.hpp"
#include "VeltCore/StoredJSON.hpp"

#include <cerrno>
#include <limits>

namespace fs = std::filesystem;

namespace velt {

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

// Where the statistics live; the jobs folder sits beside stats.json.
fs::path statsFolder() {
    if (auto dir = platform::environment("RASTARO_STATS_DIR")) {
        return fs::path(*dir);
    }
    return platform::dataHome() / VeltInfo::appID;
}

// What reading the file before an addition found.
enum class ReadOutcome { found, startFresh, unreadable };

ReadOutcome readForUpdate(const fs::path& file, SavingsStats& totals) {
    std::string text;
    try {
        text = platform::readFile(file);
    } catch (const platform::SystemError& error) {
        // A missing file is the first run. Any other read failure (permissions, I/O) must not
        // replace years of totals with one run's figures.
        return error.code() == ENOENT ? ReadOutcome::startFresh : ReadOutcome::unreadable;
    }
    if (auto decoded = SavingsStats::decode(text)) {
        totals = *decoded;
        return ReadOutcome::found;
    }
    return ReadOutcome::startFresh;
}

} // namespace

int64_t SavingsStats::saved() const {
    int64_t difference = 0;
    if (__builtin_sub_overflow(bytesBefore, bytesAfter, &difference)) {
        return bytesAfter < 0 ? std::numeric_limits<int64_t>::max()
                              : std::numeric_limits<int64_t>::min();
    }
    return difference;
}

fs::path SavingsStats::url() {
    return statsFolder() / "stats.json";
}

std::string SavingsStats::encoded() const {
    nlohmann::ordered_json object;
    object["files"] = files;
    object["bytesBefore"] = bytesBefore;
    object["bytesAfter"] = bytesAfter;
    if (firstUse) {
        object["firstUse"] = internetDateTime(*firstUse);
    }
    return StoredJSON::dump(object);
}

std::optional<SavingsStats> SavingsStats::decode(std::string_view text) {
    auto document = StoredJSON::parse(text);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto member = document->find(key);
        return member == document->end() ? std::nullopt : StoredJSON::int64(*member);
    };
    auto files = integer("files");
    auto before = integer("bytesBefore");
    auto after = integer("bytesAfter");
    if (!files || !before || !after) {
        return std::nullopt;
    }
    SavingsStats stats{*files, *before, *after, std::nullopt};
    auto firstUse = document->find("firstUse");
    if (firstUse != document->end() && !firstUse->is_null()) {
        if (!firstUse->is_string()) {
            return std::nullopt;
        }
        stats.firstUse = parseInternetDateTime(firstUse->get_ref<const std::string&>());
        if (!stats.firstUse) {
            return std::nullopt;
        }
    }
    return stats;
}

SavingsStats SavingsStats::load(const fs::path& from) {
    try {
        return decode(platform::readFile(from)).value_or(SavingsStats{});
    } catch (const std::exception&) {
        return SavingsStats{};
    }
}

void SavingsStats::record(const VeltSummary& summary, const fs::path& at) {
    const int64_t converted = summary.converted();
    if (converted <= 0) {
        return;
    }
    try {
        std::error_code ignored;
        fs::create_directories(at.parent_path().empty() ? fs::path(".") : at.parent_path(),
                               ignored);
        // Two processes recording at once would otherwise both read the old totals and one
        // run would vanish. The lock is a file of its own because stats.json is replaced by a
        // rename on every write, which would leave a lock on the old file behind.
        platform::FileLock lock;
        try {
            lock = platform::FileLock::acquire(fs::path(at).concat(".lock"));
        } catch (const platform::SystemError&) {
            // Counting without the lock beats not counting at all.
        }
        SavingsStats totals;
        if (readForUpdate(at, totals) == ReadOutcome::unreadable) {
            return;
        }
        totals.files = saturatingAdd(totals.files, converted);
        totals.bytesBefore = saturatingAdd(totals.bytesBefore, summary.bytesBefore());
        totals.bytesAfter = saturatingAdd(totals.bytesAfter, summary.bytesAfter());
        if (!totals.firstUse) {
            totals.firstUse =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        }
        platform::writeFileAtomically(at, totals.encoded());
    } catch (const std::exception&) {
        // Statistics never change the outcome of the run they describe.
    }
}

} // namespace velt
