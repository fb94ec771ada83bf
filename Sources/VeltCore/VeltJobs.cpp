/*
 * Keeps background conversion jobs as JSON records, one file per job id in a jobs folder.
 * encodeJob and decodeJob map a VeltJob to and from text; the reader rejects a record with any
 * missing or mistyped member. VeltJobStore writes records atomically, creates new ones without
 * replacing an existing file, changes existing ones under a short-lived records lock, and looks
 * records up by id or as "latest". spawn saves the record before starting a detached process given
 * "__job" and the id, so the record exists before that process can look for it.
 */
#include "VeltCore/VeltJobs.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Environment.hpp"
#include "Platform/FileLock.hpp"
#include "Platform/Process.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/SystemError.hpp"
#include "VeltCore/StoredJSON.hpp"

#include <cmath>
#include <random>

namespace fs = std::filesystem;
using nlohmann::json;

namespace velt {

namespace {

// Indexed by the integer value of VeltJob::State, so this order must match the enum.
constexpr const char* kStateNames[] = {"queued", "running", "done", "failed", "cancelled"};

// Guards every read-change-write of a record. It is not ".lock", which a running job holds
// for its whole run; this one is held only for a moment.
constexpr const char* kRecordsLockName = ".records.lock";

// Whole milliseconds are counted in integers so that they survive the trip through a double
// exactly; only the sub-millisecond rest is a fraction.
double millisecondsSince1970(Date date) {
    // floor rounds toward negative infinity, so the remainder is never negative: -1.5 ms splits
    // into -2 whole and 0.5 rest.
    auto whole = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch());
    auto rest = date.time_since_epoch() - whole;
    return static_cast<double>(whole.count()) +
           std::chrono::duration<double, std::milli>(rest).count();
}

std::optional<Date> dateFromMilliseconds(const json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    double milliseconds = value.get<double>();
    constexpr double limit = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Date::duration::max()).count());
    // Values at or beyond the clock's range, infinities and NaN make the date unreadable instead
    // of overflowing the conversion.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) >= limit) {
        return std::nullopt;
    }
    // Whole milliseconds convert exactly; only the fraction goes through floating point.
    double whole = std::floor(milliseconds);
    // For example 1700.25 becomes 1700 whole milliseconds plus a 0.25 ms fraction cast to the
    // clock's tick.
    return Date(std::chrono::milliseconds(static_cast<int64_t>(whole)) +
                std::chrono::duration_cast<Date::duration>(
                    std::chrono::duration<double, std::milli>(milliseconds - whole)));
}

} // namespace

Date nowInMilliseconds() {
    // Truncated to whole milliseconds so the value written out reads back exactly equal.
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

namespace {

// Strict member readers: a missing member or one of another type makes the record unreadable.
struct Reader {
    const json& object;
    // Sticky: once a read fails, ok stays false; each reader still returns a default, so decodeJob
    // reads every member and checks ok once at the end.
    bool ok = true;

    const json* member(const char* key) {
        auto found = object.find(key);
        if (found == object.end()) {
            ok = false;
            return nullptr;
        }
        return &*found;
    }
    const json* optionalMember(const char* key) const {
        auto found = object.find(key);
        // A present but null member is treated the same as a missing one.
        return found == object.end() || found->is_null() ? nullptr : &*found;
    }
    std::string string(const char* key) {
        const json* value = member(key);
        if (value == nullptr || !value->is_string()) {
            ok = false;
            return {};
        }
        return value->get<std::string>();
    }
    int64_t integer(const char* key) {
        const json* value = member(key);
        // StoredJSON::int64 decides which numbers count as integers; a missing member has already
        // cleared ok.
        auto number = value ? StoredJSON::int64(*value) : std::nullopt;
        ok = ok && number.has_value();
        return number.value_or(0);
    }
    bool boolean(const char* key) {
        const json* value = member(key);
        if (value == nullptr || !value->is_boolean()) {
            ok = false;
            return false;
        }
        return value->get<bool>();
    }
    double number(const char* key) {
        const json* value = member(key);
        if (value == nullptr || !value->is_number()) {
            ok = false;
            return 0;
        }
        return value->get<double>();
    }
    Date date(const char* key) {
        const json* value = member(key);
        auto date = value ? dateFromMilliseconds(*value) : std::nullopt;
        ok = ok && date.has_value();
        return date.value_or(Date{});
    }
    std::vector<std::string> strings(const char* key) {
        const json* value = member(key);
        std::vector<std::string> list;
        if (value == nullptr || !value->is_array()) {
            ok = false;
            return list;
        }
        // One non-string element rejects the whole list and returns it empty.
        for (const json& element : *value) {
            if (!element.is_string()) {
                ok = false;
                return {};
            }
            list.push_back(element.get<std::string>());
        }
        return list;
    }
    std::optional<int64_t> optionalInteger(const char* key) {
        const json* value = optionalMember(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        auto number = StoredJSON::int64(*value);
        ok = ok && number.has_value();
        return number;
    }
    std::optional<std::string> optionalString(const char* key) {
        const json* value = optionalMember(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return value->get<std::string>();
    }
    std::optional<Date> optionalDate(const char* key) {
        const json* value = optionalMember(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        auto date = dateFromMilliseconds(*value);
        ok = ok && date.has_value();
        return date;
    }
};

// Whole percent of done over count, truncated: 3 of 8 gives "37". Zero files give "0" instead of
// dividing by zero, and values outside the int64 range are pinned to its ends.
std::string percentage(int64_t done, size_t count) {
    if (count == 0) {
        return "0";
    }
    double share = std::trunc(static_cast<double>(done) / static_cast<double>(count) * 100.0);
    if (!(share > -0x1p63 && share < 0x1p63)) {
        return share < 0 ? "-9223372036854775808" : "9223372036854775807";
    }
    return std::to_string(static_cast<int64_t>(share));
}

} // namespace

std::string rawValue(VeltJob::State state) {
    // Indexes the table directly, so state must be one of the five enum values.
    return kStateNames[static_cast<int>(state)];
}

std::optional<VeltJob::State> jobStateFromRawValue(std::string_view raw) {
    // Exact, case-sensitive match; 5 is the number of names in kStateNames.
    for (int index = 0; index < 5; ++index) {
        if (raw == kStateNames[index]) {
            return static_cast<VeltJob::State>(index);
        }
    }
    return std::nullopt;
}

bool isFinal(VeltJob::State state) {
    return state == VeltJob::State::done || state == VeltJob::State::failed ||
           state == VeltJob::State::cancelled;
}

// "j" followed by eight lowercase hex digits of one 32-bit random value, most significant nibble
// first, the shape isValidJobID accepts. Clashes are handled by saveNew, which retries with a
// fresh id.
std::string newJobID() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device entropy;
    uint32_t bits = entropy();
    std::string id = "j";
    for (int shift = 28; shift >= 0; shift -= 4) {
        id += kHex[(bits >> shift) & 0xF];
    }
    return id;
}

// Accepts exactly 9 characters: 'j' and eight of 0-9 or a-f; uppercase hex is refused.
bool isValidJobID(std::string_view id) {
    if (id.size() != 9 || id[0] != 'j') {
        return false;
    }
    for (char c : id.substr(1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Copies the conversion options into plain record fields and keeps paths as strings, so the record
// can be written as JSON.
VeltJob::VeltJob(const std::vector<fs::path>& files, const ConvertOptions& options)
    : id(newJobID()), created(nowInMilliseconds()), format(velt::rawValue(options.format)),
      maxPixelSize(options.maxPixelSize), quality(options.quality), maxKB(options.maxKB),
      stripLocation(options.stripLocation), stripAllMetadata(options.stripAllMetadata),
      keepOriginalIfLarger(options.keepOriginalIfLarger) {
    this->files.reserve(files.size());
    for (const fs::path& file : files) {
        this->files.push_back(file.string());
    }
    if (options.outputDir) {
        outputDir = options.outputDir->string();
    }
}

ConvertOptions VeltJob::options() const {
    ConvertOptions options;
    // An unrecognized stored format falls back to jpg.
    options.format = outputFormatFromRawValue(format).value_or(OutputFormat::jpg);
    options.maxPixelSize = maxPixelSize;
    options.quality = quality;
    options.maxKB = maxKB;
    options.stripLocation = stripLocation;
    options.stripAllMetadata = stripAllMetadata;
    options.keepOriginalIfLarger = keepOriginalIfLarger;
    if (outputDir) {
        options.outputDir = fs::path(*outputDir);
    }
    // Always set for jobs, whatever the request asked.
    options.keepFileDates = true;
    return options;
}

// Builds the status text shown by job_status; failure lines stop at ten, and the "still working"
// hint appears only while queued or running.
std::string VeltJob::summary() const {
    std::string text = "Job " + id + ": " + velt::rawValue(state) + ", " + std::to_string(done) +
                       " of " + std::to_string(files.size()) + " image(s) processed (" +
                       percentage(done, files.size()) + "%).";
    if (converted > 0) {
        text += " Converted " + std::to_string(converted) + ": " + formatBytes(bytesBefore) +
                " \u2192 " + formatBytes(bytesAfter) + ".";
    }
    if (kept > 0) {
        text += " Kept " + std::to_string(kept) + " original(s) (new file would be larger).";
    }
    if (!outputFolders.empty()) {
        text += " Saved to: ";
        for (size_t index = 0; index < outputFolders.size(); ++index) {
            text += (index > 0 ? ", " : "") + outputFolders[index];
        }
    }
    for (size_t index = 0; index < failed.size() && index < 10; ++index) {
        text += "\n- failed: " + failed[index];
    }
    if (state == State::queued || state == State::running) {
        text += "\nStill working \u2014 call job_status again in a minute.";
    }
    return text;
}

std::string encodeJob(const VeltJob& job) {
    // ordered_json keeps members in insertion order, so records are written with a stable layout.
    nlohmann::ordered_json object;
    object["id"] = job.id;
    object["created"] = millisecondsSince1970(job.created);
    object["files"] = job.files;
    object["format"] = job.format;
    // Optional fields are written only when present; decodeJob reads their absence as nullopt.
    if (job.maxPixelSize) {
        object["maxPixelSize"] = *job.maxPixelSize;
    }
    object["quality"] = job.quality;
    if (job.maxKB) {
        object["maxKB"] = *job.maxKB;
    }
    object["stripLocation"] = job.stripLocation;
    object["stripAllMetadata"] = job.stripAllMetadata;
    object["keepOriginalIfLarger"] = job.keepOriginalIfLarger;
    if (job.outputDir) {
        object["outputDir"] = *job.outputDir;
    }
    object["state"] = rawValue(job.state);
    object["done"] = job.done;
    object["converted"] = job.converted;
    object["kept"] = job.kept;
    object["failed"] = job.failed;
    object["bytesBefore"] = job.bytesBefore;
    object["bytesAfter"] = job.bytesAfter;
    object["outputFolders"] = job.outputFolders;
    if (job.finished) {
        object["finished"] = millisecondsSince1970(*job.finished);
    }
    object["cancelRequested"] = job.cancelRequested;
    // Outside strings a slash cannot occur in JSON text, so every slash here is inside one.
    std::string compact = StoredJSON::dump(object);
    std::string text;
    // One eighth extra room for the backslashes added below.
    text.reserve(compact.size() + compact.size() / 8);
    for (char c : compact) {
        // "a/b" is written as "a\/b", a standard JSON escape that decodes back to the same string.
        if (c == '/') {
            text += '\\';
        }
        text += c;
    }
    return text;
}

// Returns nullopt for unparsable text, a non-object, any missing or mistyped member, an unknown
// state or an invalid id.
std::optional<VeltJob> decodeJob(std::string_view text) {
    auto document = StoredJSON::parse(text);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    Reader read{*document};
    VeltJob job;
    job.id = read.string("id");
    job.created = read.date("created");
    job.files = read.strings("files");
    job.format = read.string("format");
    job.maxPixelSize = read.optionalInteger("maxPixelSize");
    job.quality = read.number("quality");
    job.maxKB = read.optionalInteger("maxKB");
    job.stripLocation = read.boolean("stripLocation");
    job.stripAllMetadata = read.boolean("stripAllMetadata");
    job.keepOriginalIfLarger = read.boolean("keepOriginalIfLarger");
    job.outputDir = read.optionalString("outputDir");
    // The state is read before the other counters but checked only with ok below.
    auto state = jobStateFromRawValue(read.string("state"));
    job.done = read.integer("done");
    job.converted = read.integer("converted");
    job.kept = read.integer("kept");
    job.failed = read.strings("failed");
    job.bytesBefore = read.integer("bytesBefore");
    job.bytesAfter = read.integer("bytesAfter");
    job.outputFolders = read.strings("outputFolders");
    job.finished = read.optionalDate("finished");
    job.cancelRequested = read.boolean("cancelRequested");
    if (!read.ok || !state || !isValidJobID(job.id)) {
        return std::nullopt;
    }
    job.state = *state;
    return job;
}

VeltJobStore::VeltJobStore() {
    // When that environment variable is set, jobs live in its "jobs" subfolder; otherwise they
    // live under the platform data home and the app id.
    if (auto folder = platform::environment("RASTARO_STATS_DIR")) {
        dir = fs::path(*folder) / "jobs";
    } else {
        dir = platform::dataHome() / VeltInfo::appID / "jobs";
    }
}

// Every caller shown checks isValidJobID before reaching here, so the name is always a plain file
// directly inside dir.
fs::path VeltJobStore::fileFor(const std::string& id) const {
    return dir / (id + ".json");
}

namespace {

void createFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw EngineError("Could not create " + folder.string() + ": " + error.message());
    }
}

// The id is checked before anything is written, so a bad id never reaches the disk.
std::string encodeForSaving(const VeltJob& job) {
    if (!isValidJobID(job.id)) {
        throw EngineError("Job id '" + job.id + "' is not valid.");
    }
    try {
        return encodeJob(job);
    } catch (const json::exception&) {
        // Encoding errors from the JSON library are reported as an invalid UTF-8 path.
        throw EngineError("Could not save job " + job.id + ": a path is not valid UTF-8 text.");
    }
}

platform::FileLock lockRecords(const fs::path& dir) {
    try {
        // Held only for one read-change-write in update.
        return platform::FileLock::acquire(dir / kRecordsLockName);
    } catch (const platform::SystemError&) {
        // Without a lock file (a read-only or missing folder) nothing can be written anyway.
        return {};
    }
}

} // namespace

// Replaces any existing record with the same id through an atomic write.
void VeltJobStore::save(const VeltJob& job) const {
    std::string text = encodeForSaving(job);
    createFolder(dir);
    try {
        platform::writeFileAtomically(fileFor(job.id), text);
    } catch (const platform::SystemError& error) {
        throw EngineError(error.what());
    }
}

// Takes the job by reference: when the id is already taken, a new one is drawn and written back
// into job, so the caller sees the id that was actually saved.
void VeltJobStore::saveNew(VeltJob& job) const {
    createFolder(dir);
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string text = encodeForSaving(job);
        try {
            platform::TempFile file = platform::TempFile::create(dir, job.id);
            file.write(text);
            file.sync();
            // publishNoReplace returning false means a file with this id exists; the loop then
            // retries with a fresh id, up to 64 times.
            if (file.publishNoReplace(fileFor(job.id))) {
                return;
            }
        } catch (const platform::SystemError& error) {
            // System failures stop at once instead of being retried.
            throw EngineError(error.what());
        }
        job.id = newJobID();
    }
    throw EngineError("Could not find a free job id in " + dir.string() + ".");
}

std::optional<VeltJob> VeltJobStore::loadFile(const fs::path& file) const {
    try {
        auto job = decodeJob(platform::readFile(file));
        if (job) {
            // A record is known by its file name: whatever id the text claims, writing it back
            // goes to the file it came from.
            job->id = file.stem().string();
        }
        return job;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<VeltJob> VeltJobStore::loadLatest() const {
    std::optional<VeltJob> latest;
    std::error_code error;
    // A missing or unreadable folder sets error and ends the loop, giving nullopt; errors while
    // iterating stop the scan early.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const fs::path& file = it->path();
        if (file.extension() != ".json" || !isValidJobID(file.stem().string())) {
            continue;
        }
        auto job = loadFile(file);
        // The newest creation time wins; on a tie the record seen first in directory order is
        // kept.
        if (job && (!latest || job->created > latest->created)) {
            latest = std::move(job);
        }
    }
    return latest;
}

std::optional<VeltJob> VeltJobStore::load(const std::string& id) const {
    if (id == "latest") {
        return loadLatest();
    }
    if (!isValidJobID(id)) {
        return std::nullopt;
    }
    return loadFile(fileFor(id));
}

// Loads, changes and saves under the records lock so concurrent writers do not lose each other's
// edits. change returns false to skip saving; the job is returned as changed even then. Exceptions
// from change or save propagate to the caller.
std::optional<VeltJob> VeltJobStore::update(const std::string& id,
                                            const std::function<bool(VeltJob&)>& change) const {
    if (!isValidJobID(id)) {
        return std::nullopt;
    }
    // An invalid id returns nullopt without touching the lock or the folder.
    platform::FileLock lock = lockRecords(dir);
    auto job = loadFile(fileFor(id));
    if (job && change(*job)) {
        save(*job);
    }
    return job;
}

VeltJob VeltJobStore::cancel(const std::string& id) const {
    std::string realID = id;
    if (id == "latest") {
        auto latest = loadLatest();
        // With no jobs at all the id becomes empty, which update rejects, so the result is "not
        // found".
        realID = latest ? latest->id : std::string();
    }
    auto job = update(realID, [](VeltJob& job) {
        // Thrown inside update, so the error reaches the caller with the record unchanged.
        if (isFinal(job.state)) {
            throw EngineError("Job " + job.id + " is already " + rawValue(job.state) + ".");
        }
        job.cancelRequested = true;
        // A queued job is cancelled right away; a running one only gets the flag, which its runner
        // reads while converting.
        if (job.state == VeltJob::State::queued) {
            job.state = VeltJob::State::cancelled;
            job.finished = nowInMilliseconds();
        }
        return true;
    });
    if (!job) {
        // The message uses the id as given, so "latest" is reported as such.
        throw EngineError("Job " + id + " not found.");
    }
    return *job;
}

void VeltJobStore::spawn(VeltJob& job, const std::optional<fs::path>& executable) const {
    // The record must be saved before the process starts, because the child loads it by id.
    saveNew(job);
    auto startFailed = [](int code) {
        return EngineError("Could not start the background job (" + std::to_string(code) + ").");
    };
    fs::path program;
    try {
        program = executable ? *executable : platform::selfExecutable();
    } catch (const platform::SystemError& error) {
        throw startFailed(error.code());
    }
    std::error_code error;
    fs::path absolute = fs::absolute(program, error);
    fs::path resolved = fs::canonical(absolute, error);
    // If the path cannot be made canonical, the absolute path is used as it stands.
    if (error) {
        // Nothing to resolve: the start below reports why (a missing file gives ENOENT).
        resolved = absolute;
    }
    try {
        // The child receives "__job" and the final id, which saveNew may have replaced.
        platform::spawnDetached(resolved, {"__job", job.id});
    } catch (const platform::SystemError& failure) {
        throw startFailed(failure.code());
    }
}

} // namespace velt
