/*
 * Turns tool arguments into image conversion and location-removal runs and reports them as text
 * plus JSON data. convertOptions validates every numeric and format argument before any file is
 * touched; collect then gathers the images, and convertImages either hands large batches to a
 * detached background job or converts them in place. A synchronous run records savings, builds its
 * reply through summaryText and summaryData, and adds an over-limit warning when a size cap was
 * set. A run in which images were attempted but none converted or kept is raised as an
 * ActionError, carrying the same text.
 */
#include "VeltCore/VeltActions.hpp"

#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/SavingsStats.hpp"
#include "VeltCore/TextCase.hpp"
#include "VeltCore/VeltJobs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fs = std::filesystem;
using sorv::ActionError;
using sorv::ActionResult;
using sorv::Arguments;
using sorv::JSONValue;

namespace velt::VeltActions {

namespace {

// At most ten failure lines go into reply text; the rest are summed up in one closing line.
constexpr size_t kFailureLinesShown = 10;
// The output and kept-original path lists in JSON data stop at 200 entries each, and failures stop
// at 50, so replies for huge batches stay bounded.
constexpr size_t kPathsInData = 200;
constexpr size_t kFailuresInData = 50;

// Builds a comma-separated list, e.g. {a, b} gives "a, b"; an empty vector gives "".
std::string joined(const std::vector<fs::path>& folders) {
    std::string text;
    for (size_t index = 0; index < folders.size(); ++index) {
        text += (index > 0 ? ", " : "") + folders[index].string();
    }
    return text;
}

// Scanning resumes just past each inserted replacement, so the replacement text is never searched
// again, e.g. "jpegjpeg" becomes "jpgjpg".
std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A value that has no 64-bit integer form (inf, nan, beyond the range) is refused as if it
// were not a number at all, before any bound is compared.
int64_t wholeNumber(double value, const std::string& key) {
    // 0x1p63 is 2^63, so the accepted truncated range is [-2^63, 2^63); for example 1e19 is
    // refused, while 12.9 passes and becomes 12.
    if (!std::isfinite(value) || !(std::trunc(value) >= -0x1p63 && std::trunc(value) < 0x1p63)) {
        throw ActionError("'" + key + "' must be a number.");
    }
    return static_cast<int64_t>(std::trunc(value));
}

// A missing format argument defaults to jpg.
OutputFormat readFormat(const Arguments& arguments) {
    auto text = arguments.optionalString("format");
    if (!text) {
        return OutputFormat::jpg;
    }
    // Lowercasing comes first, so "JPEG" and "Jpeg" both reach the lookup as "jpg".
    auto format = outputFormatFromRawValue(replacingAll(asciiLowercased(*text), "jpeg", "jpg"));
    if (!format) {
        throw ActionError("Unsupported format '" + *text +
                          "'. Use jpg, png, heic or tiff. (WebP output is not supported yet.)");
    }
    return *format;
}

// The recursive flag defaults to true here, and an empty collection is an error rather than an
// empty result.
std::vector<fs::path> collect(const Arguments& arguments,
                              const std::optional<fs::path>& excluding) {
    std::vector<fs::path> urls = paths(arguments);
    bool recursive = arguments.boolean("recursive", true);
    std::vector<fs::path> images = ImageEngine::collectImages(urls, recursive, excluding);
    if (images.empty()) {
        throw ActionError("No images found in the given paths.");
    }
    return images;
}

// The job record is written and a detached process is started inside spawn; job.id is read only
// afterwards because saving may replace the id when it is already taken.
ActionResult startBackgroundJob(const std::vector<fs::path>& images,
                                const ConvertOptions& options) {
    VeltJob job(images, options);
    VeltJobStore store;
    try {
        store.spawn(job);
    } catch (const EngineError& error) {
        throw ActionError(error.message);
    }
    std::string text =
        "Started background job " + job.id + " for " + std::to_string(images.size()) +
        " images. It keeps running even if this conversation ends. Call "
        "job_status with job_id \"" +
        job.id + "\" in about a minute; cancel_job stops it (finished images are kept).";
    JSONValue data = JSONValue::object(
        {{"job_id", job.id}, {"images", static_cast<int64_t>(images.size())}, {"state", "queued"}});
    return ActionResult(std::move(text), std::move(data));
}

// Outputs that stayed above the limit even at the smallest size the engine tried.
std::optional<std::string> sizeWarning(const VeltSummary& summary, int64_t maxKB,
                                       int64_t& overLimit) {
    // No overflow is possible: convertOptions caps maxKB at INT64_MAX / 1024. For example maxKB
    // 200 gives a limit of 204800 bytes.
    const int64_t limit = maxKB * 1024;
    // overLimit is reset so the caller always reads this call's count, even when nullopt is
    // returned.
    overLimit = 0;
    int64_t smallest = std::numeric_limits<int64_t>::max();
    for (const ConvertResult& result : summary.results) {
        // Only results that produced an output count; failed or kept images have nothing to
        // measure.
        if (result.output && result.bytesAfter > limit) {
            ++overLimit;
            smallest = std::min(smallest, result.bytesAfter);
        }
    }
    if (overLimit == 0) {
        return std::nullopt;
    }
    return "\nWarning: " + std::to_string(overLimit) + " image(s) could not get under " +
           std::to_string(maxKB) + " KB even at the smallest size (smallest result " +
           formatBytes(smallest) + ").";
}

// An empty summary does not count as total failure, and a single converted or kept image is enough
// to avoid the error.
bool everyImageFailed(const VeltSummary& summary) {
    return summary.converted() == 0 && summary.kept().empty() && !summary.failed().empty();
}

} // namespace

// Builds ConvertOptions from tool arguments, throwing ActionError for each invalid value; absent
// optional numbers leave the ConvertOptions defaults in place.
ConvertOptions convertOptions(const Arguments& arguments) {
    ConvertOptions options;
    options.keepOriginalIfLarger = arguments.boolean("keep_original_if_larger", true);
    options.format = readFormat(arguments);
    if (auto edge = arguments.numberIfPresent("max_size_px")) {
        int64_t pixels = wholeNumber(*edge, "max_size_px");
        // The raw double is compared, so 15.5 is refused and reported as "got 15" after
        // truncation.
        if (*edge < 16) {
            throw ActionError("max_size_px must be at least 16 (got " + std::to_string(pixels) +
                              ").");
        }
        options.maxPixelSize = pixels;
    }
    if (auto quality = arguments.numberIfPresent("quality")) {
        // The 1–100 scale is mapped to 0.01–1.0: 85 becomes 0.85, 150 clamps to 1.0, 0 clamps to
        // 0.01, and NaN gives full quality 1.0.
        options.quality = std::isnan(*quality) ? 1.0 : std::clamp(*quality, 1.0, 100.0) / 100.0;
    }
    if (auto kilobytes = arguments.numberIfPresent("max_kb")) {
        int64_t limit = wholeNumber(*kilobytes, "max_kb");
        if (*kilobytes < 1) {
            throw ActionError("max_kb must be at least 1.");
        }
        // The limit is compared in bytes, so its byte count must fit as well.
        constexpr int64_t largest = std::numeric_limits<int64_t>::max() / 1024;
        if (limit > largest) {
            throw ActionError("max_kb must be at most " + std::to_string(largest) + ".");
        }
        options.maxKB = limit;
    }
    // Location is stripped unless keep_location is explicitly true.
    options.stripLocation = !arguments.boolean("keep_location", false);
    options.stripAllMetadata = arguments.boolean("strip_all_metadata", false);
    auto outputDir = arguments.optionalString("output_dir");
    // An empty output_dir string counts as absent.
    if (outputDir && !outputDir->empty()) {
        options.outputDir = ImageEngine::expand(*outputDir);
    }
    return options;
}

ActionResult convertImages(const Arguments& arguments) {
    const ConvertOptions options = convertOptions(arguments);
    // The output folder is handed to collectImages as its exclusion.
    const std::vector<fs::path> images = collect(arguments, options.outputDir);

    // All three conditions must hold: background jobs enabled, more images than the threshold, and
    // no wait=true; otherwise the conversion runs in this call.
    if (backgroundJobsEnabled.load() && static_cast<int64_t>(images.size()) > backgroundThreshold &&
        !arguments.boolean("wait", false)) {
        return startBackgroundJob(images, options);
    }

    VeltSummary summary = ImageEngine::convertAll(images, options);
    // Savings are recorded before the failure check, so an all-failed run is still recorded even
    // though an error is returned.
    SavingsStats::record(summary, SavingsStats::url());

    std::string text = summaryText(summary, "Converted");
    JSONValue data = summaryData(summary);
    int64_t overLimit = 0;
    if (options.maxKB) {
        if (auto warning = sizeWarning(summary, *options.maxKB, overLimit)) {
            text += *warning;
            // The object is copied out, extended with over_limit, and swapped back in, since data
            // is rebuilt rather than edited in place.
            JSONValue::Object members = *data.objectValue();
            members["over_limit"] = overLimit;
            data = JSONValue(std::move(members));
        }
    }
    if (everyImageFailed(summary)) {
        throw ActionError(text);
    }
    return ActionResult(std::move(text), std::move(data));
}

// Strips GPS data from every collected image, in place or into copies, and reports how many
// carried a location.
ActionResult removeLocation(const Arguments& arguments) {
    const std::vector<fs::path> images = collect(arguments, std::nullopt);
    const bool inPlace = arguments.boolean("in_place", false);

    int64_t withLocation = 0;
    // Location is counted before any stripping, because the stripping pass may rewrite the
    // originals in place; images whose info cannot be read are not counted.
    for (const fs::path& image : images) {
        auto info = ImageEngine::info(image);
        if (info && info->hasLocation) {
            ++withLocation;
        }
    }
    VeltSummary summary;
    summary.results.reserve(images.size());
    for (const fs::path& image : images) {
        summary.results.push_back(ImageEngine::stripLocation(image, inPlace, std::nullopt));
    }

    const int64_t converted = summary.converted();
    std::string text = "Removed location from " + std::to_string(converted) + " of " +
                       std::to_string(images.size()) + " image(s) (" +
                       std::to_string(withLocation) + " had a location).";
    if (converted > 0) {
        // Copy mode names the output folders; in-place mode has none to list.
        text += inPlace ? " Originals were updated."
                        : " Clean copies saved to: " + joined(summary.outputDirs());
    }
    auto failed = summary.failed();
    for (size_t index = 0; index < failed.size() && index < kFailureLinesShown; ++index) {
        text += "\n- failed: " + failed[index].source.filename().string() + ": " +
                failed[index].error.value_or("");
    }
    if (everyImageFailed(summary)) {
        throw ActionError(text);
    }
    return ActionResult(std::move(text), summaryData(summary));
}

// Formats a human summary: counts, byte totals, savings or growth, output folders, kept originals
// and up to ten failures.
std::string summaryText(const VeltSummary& summary, const std::string& verb) {
    const int64_t converted = summary.converted();
    std::string text = verb + " " + std::to_string(converted) + " of " +
                       std::to_string(summary.results.size()) + " image(s).";
    if (converted > 0) {
        const int64_t before = summary.bytesBefore();
        const int64_t after = summary.bytesAfter();
        text += " " + formatBytes(before) + " \u2192 " + formatBytes(after);
        if (after > before) {
            text += " (larger than originals).";
        } else {
            // before < 1 avoids dividing by zero. For example 1000 → 250 bytes gives trunc(75.0) =
            // 75%; truncation means 99.9% is reported as 99%.
            double percent =
                before < 1
                    ? 0.0
                    : std::trunc((1.0 - static_cast<double>(after) / static_cast<double>(before)) *
                                 100.0);
            text += " (saved " + std::to_string(static_cast<int64_t>(percent)) + "%).";
        }
        text += " Saved to: " + joined(summary.outputDirs());
    }
    auto kept = summary.kept();
    if (!kept.empty()) {
        text += "\nKept " + std::to_string(kept.size()) +
                " original(s) unchanged: the new file would have been larger (same format, same "
                "size).";
    }
    auto failed = summary.failed();
    for (size_t index = 0; index < failed.size() && index < kFailureLinesShown; ++index) {
        text += "\n- failed: " + failed[index].source.filename().string() + ": " +
                failed[index].error.value_or("");
    }
    if (failed.size() > kFailureLinesShown) {
        text += "\n- \u2026and " + std::to_string(failed.size() - kFailureLinesShown) +
                " more failures";
    }
    return text;
}

// Builds the machine-readable summary; byte totals and counts cover every result, while the path
// arrays are capped.
JSONValue summaryData(const VeltSummary& summary) {
    JSONValue::Array folders;
    for (const fs::path& folder : summary.outputDirs()) {
        folders.emplace_back(folder.string());
    }
    JSONValue::Array outputs;
    // The cap applies to the first 200 results scanned, not to outputs found, so results without
    // an output still use up slots.
    for (size_t index = 0; index < summary.results.size() && index < kPathsInData; ++index) {
        if (summary.results[index].output) {
            outputs.emplace_back(summary.results[index].output->string());
        }
    }
    auto kept = summary.kept();
    JSONValue::Array keptSources;
    for (size_t index = 0; index < kept.size() && index < kPathsInData; ++index) {
        keptSources.emplace_back(kept[index].source.string());
    }
    auto failed = summary.failed();
    JSONValue::Array failures;
    for (size_t index = 0; index < failed.size() && index < kFailuresInData; ++index) {
        failures.push_back(JSONValue::object({{"file", failed[index].source.string()},
                                              {"error", failed[index].error.value_or("")}}));
    }
    return JSONValue::object({{"converted", summary.converted()},
                              {"total", static_cast<int64_t>(summary.results.size())},
                              {"bytes_before", summary.bytesBefore()},
                              {"bytes_after", summary.bytesAfter()},
                              {"output_folders", JSONValue(std::move(folders))},
                              {"outputs", JSONValue(std::move(outputs))},
                              {"kept_original", JSONValue(std::move(keptSources))},
                              {"failed", JSONValue(std::move(failures))}});
}

} // namespace velt::VeltActions
