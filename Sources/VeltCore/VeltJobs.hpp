#pragma once

#include "VeltCore/DateFilters.hpp"
#include "VeltCore/Support.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

/// One background conversion: what to convert, with which options, and how far it got. The
/// job file in the jobs folder is the only channel between the MCP server and the job process.
struct VeltJob {
    enum class State { queued, running, done, failed, cancelled };

    std::string id;
    Date created{};
    std::vector<std::string> files;
    std::string format = "jpg";
    std::optional<int64_t> maxPixelSize;
    double quality = 0.85;
    std::optional<int64_t> maxKB;
    bool stripLocation = true;
    bool stripAllMetadata = false;
    bool keepOriginalIfLarger = true;
    std::optional<std::string> outputDir;
    State state = State::queued;
    int64_t done = 0;
    int64_t converted = 0;
    int64_t kept = 0;
    std::vector<std::string> failed;
    int64_t bytesBefore = 0;
    int64_t bytesAfter = 0;
    std::vector<std::string> outputFolders;
    std::optional<Date> finished;
    bool cancelRequested = false;

    VeltJob() = default;
    /// A new queued job with a fresh id, created now.
    VeltJob(const std::vector<std::filesystem::path>& files, const ConvertOptions& options);

    /// The job's conversion settings (file dates are always kept).
    ConvertOptions options() const;
    /// The status text that job_status shows.
    std::string summary() const;

    bool operator==(const VeltJob&) const = default;
};

/// The current time to the millisecond, the precision of the job file.
Date nowInMilliseconds();

std::string rawValue(VeltJob::State state);
std::optional<VeltJob::State> jobStateFromRawValue(std::string_view raw);
/// done, failed and cancelled never change again.
bool isFinal(VeltJob::State state);

/// "j" and 8 lower-case hexadecimal digits, freshly drawn.
std::string newJobID();
/// Whether `id` has the form of a job id. Only such ids name job files, so no text from outside
/// can make the store touch anything but the jobs folder.
bool isValidJobID(std::string_view id);

/// The job file's text: compact, milliseconds since 1970 for dates, slashes escaped.
std::string encodeJob(const VeltJob& job);
/// Strict reading: none when a required member is missing or of the wrong type, the state is
/// unknown, or the id is not a job id.
std::optional<VeltJob> decodeJob(std::string_view text);

/// The jobs folder and what can be done with the records in it.
struct VeltJobStore {
    /// $RASTARO_STATS_DIR/jobs, else <data home>/<appID>/jobs.
    VeltJobStore();
    explicit VeltJobStore(std::filesystem::path dir) : dir(std::move(dir)) {}

    std::filesystem::path dir;

    /// Writes the record under its id, replacing an older version. Throws EngineError.
    void save(const VeltJob& job) const;
    /// Writes a new record without ever replacing another job's file: when the id is taken, the
    /// job gets a new one. Throws EngineError.
    void saveNew(VeltJob& job) const;
    /// A job by id, or the newest one for "latest". Never throws.
    std::optional<VeltJob> load(const std::string& id) const;
    /// Asks a job to stop (a queued job is cancelled at once). Throws EngineError.
    VeltJob cancel(const std::string& id) const;
    /// Saves the new job (its id may change, see saveNew) and starts `executable` (by default
    /// this program, /proc/self/exe) with "__job" and the id. Throws EngineError.
    void spawn(VeltJob& job, const std::optional<std::filesystem::path>& executable = {}) const;
    /// Runs a job in this process, waiting first until no other job runs. Never throws.
    void run(const std::string& id) const;

    /// Loads the record, lets `change` edit it and saves it, all under the records lock, so
    /// that two writers never lose each other's change. `change` returns false to leave the
    /// file as it is. Returns the record as it stands afterwards, or none when there is no
    /// such job. Throws EngineError when the save fails.
    std::optional<VeltJob> update(const std::string& id,
                                  const std::function<bool(VeltJob&)>& change) const;

    /// The runner's stop test: the job file's cancelRequested, read at most once a second.
    class StopFlag {
    public:
        using Clock = std::chrono::steady_clock;
        explicit StopFlag(std::function<bool()> read,
                          std::function<Clock::time_point()> now = Clock::now)
            : read_(std::move(read)), now_(std::move(now)) {}
        bool check();

    private:
        std::function<bool()> read_;
        std::function<Clock::time_point()> now_;
        std::optional<Clock::time_point> last_;
        bool value_ = false;
        std::mutex lock_;
    };

    /// The runner's throttled progress writer: about 50 writes a job, plus one whenever more
    /// than 2 seconds passed, plus the last.
    class ProgressTicker {
    public:
        using Clock = std::chrono::steady_clock;
        explicit ProgressTicker(std::function<void(int64_t)> write,
                                std::function<Clock::time_point()> now = Clock::now)
            : write_(std::move(write)), now_(std::move(now)) {}
        void update(int64_t n, int64_t total);

    private:
        std::function<void(int64_t)> write_;
        std::function<Clock::time_point()> now_;
        int64_t lastN_ = 0;
        std::optional<Clock::time_point> lastT_;
        std::mutex lock_;
    };

private:
    std::filesystem::path fileFor(const std::string& id) const;
    std::optional<VeltJob> loadFile(const std::filesystem::path& file) const;
    std::optional<VeltJob> loadLatest() const;
};

} // namespace velt
