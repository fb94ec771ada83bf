/*
 * Answers read-only queries: listing images in a folder with recency and type filters, per-image
 * statistics, background job status, job cancellation and lifetime savings. Each action reads its
 * arguments, gathers files through ImageEngine or records through VeltJobStore and SavingsStats,
 * then returns reply text and JSON data side by side. Byte totals are summed with saturation so
 * that sizes reported from disk cannot overflow them. Job actions go through a fresh VeltJobStore
 * each time, so every call reads the records as they stand on disk.
 */
#include "VeltCore/DateFilters.hpp"
#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/SavingsStats.hpp"
#include "VeltCore/TextCase.hpp"
#include "VeltCore/VeltActions.hpp"
#include "VeltCore/VeltJobs.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace fs = std::filesystem;
using sorv::ActionError;
using sorv::ActionResult;
using sorv::Arguments;
using sorv::JSONValue;

namespace velt::VeltActions {

namespace {

// Listings show 50 files in text but up to 500 in data, while the count always covers all matches.
constexpr size_t kFilesInText = 50;
constexpr size_t kFilesInData = 500;

// The extensions a "types" array asks for; none when the argument filters nothing.
std::optional<std::set<std::string>> requestedTypes(const Arguments& arguments) {
    // A missing or non-array "types" means no filter.
    auto member = arguments.raw.find("types");
    if (member == arguments.raw.end() || member->second.arrayPtr() == nullptr) {
        return std::nullopt;
    }
    std::set<std::string> types;
    bool any = false;
    for (const JSONValue& element : *member->second.arrayPtr()) {
        const std::string* text = element.stringPtr();
        // Non-string elements are skipped and do not count toward the filter.
        if (text == nullptr) {
            continue;
        }
        any = true;
        std::string type = asciiLowercased(*text);
        // Leading and trailing dots are trimmed, so ".JPG" and "jpg." both become "jpg"; a value
        // made only of dots adds an empty type.
        size_t begin = type.find_first_not_of('.');
        size_t end = type.find_last_not_of('.');
        types.insert(begin == std::string::npos ? std::string()
                                                : type.substr(begin, end - begin + 1));
    }
    // An array with no strings, including an empty array, filters nothing rather than matching
    // nothing.
    if (!any) {
        return std::nullopt;
    }
    // Only jpg pulls in jpeg and only heic pulls in heif; asking for "jpeg" alone does not add
    // "jpg".
    if (types.count("jpg") > 0) {
        types.insert("jpeg");
    }
    if (types.count("heic") > 0) {
        types.insert("heif");
    }
    return types;
}

// "photo.JPG" gives "jpg"; a file without an extension gives "", which matches only a requested
// empty type.
std::string extensionOf(const fs::path& url) {
    std::string extension = url.extension().string();
    return asciiLowercased(extension.empty() ? extension : extension.substr(1));
}

// Any overflow yields INT64_MAX instead of wrapping around.
int64_t addSaturating(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

ActionError actionError(const EngineError& error) {
    return ActionError(error.message);
}

} // namespace

// Lists images under one folder, non-recursively by default, optionally limited to those arriving
// after a "since" time and to requested extensions.
ActionResult listImages(const Arguments& arguments) {
    const fs::path folder = ImageEngine::expand(arguments.string("folder"));
    const bool recursive = arguments.boolean("recursive", false);
    // The recency text is checked before the folder is read, so a bad argument costs nothing.
    std::optional<Date> cutoff;
    if (auto since = arguments.optionalString("since")) {
        cutoff = parseSince(*since, std::chrono::system_clock::now(), Calendar::current());
        if (!cutoff) {
            throw ActionError("Could not understand since='" + *since + "'.");
        }
    }
    const auto types = requestedTypes(arguments);

    std::vector<fs::path> images;
    for (fs::path& image : ImageEngine::collectImages({folder}, recursive, std::nullopt)) {
        // Images whose arrival date is before the cutoff are dropped; equal dates are kept.
        if (cutoff && arrivalDate(image) < *cutoff) {
            continue;
        }
        if (types && types->count(extensionOf(image)) == 0) {
            continue;
        }
        images.push_back(std::move(image));
    }

    // Sizes are read once and reused for both the total and each listed line.
    std::vector<int64_t> sizes;
    int64_t total = 0;
    for (const fs::path& image : images) {
        sizes.push_back(ImageEngine::fileSize(image));
        total = addSaturating(total, sizes.back());
    }
    std::string text = std::to_string(images.size()) + " image(s), " + formatBytes(total) + " in " +
                       folder.string() + ".";
    JSONValue::Array files;
    for (size_t index = 0; index < images.size(); ++index) {
        if (index < kFilesInText) {
            text += "\n- " + images[index].string() + " (" + formatBytes(sizes[index]) + ")";
        }
        if (index < kFilesInData) {
            files.emplace_back(images[index].string());
        }
    }
    if (images.size() > kFilesInText) {
        text += "\n- \u2026and " + std::to_string(images.size() - kFilesInText) + " more";
    }
    return ActionResult(std::move(text),
                        JSONValue::object({{"count", static_cast<int64_t>(images.size())},
                                           {"bytes", total},
                                           {"files", JSONValue(std::move(files))}}));
}

// Summarizes the images under the given paths; images that ImageEngine::info cannot read are left
// out of every count.
ActionResult imageInfo(const Arguments& arguments) {
    const std::vector<fs::path> urls = paths(arguments);
    const bool recursive = arguments.boolean("recursive", true);
    std::vector<ImageEngine::ImageInfo> infos;
    for (const fs::path& image : ImageEngine::collectImages(urls, recursive, std::nullopt)) {
        if (auto info = ImageEngine::info(image)) {
            infos.push_back(std::move(*info));
        }
    }
    int64_t total = 0;
    int64_t withLocation = 0;
    // A sorted map, so types appear in the text in name order.
    std::map<std::string, int64_t> types;
    const ImageEngine::ImageInfo* largest = nullptr;
    // Areas are compared in 128 bits: stated dimensions come from the file and may be absurd.
    auto area = [](const ImageEngine::ImageInfo& info) {
        return static_cast<__int128>(info.width) * static_cast<__int128>(info.height);
    };
    for (const auto& info : infos) {
        total = addSaturating(total, info.bytes);
        withLocation += info.hasLocation ? 1 : 0;
        ++types[info.type];
        // A strict comparison keeps the first image found among equal areas.
        if (largest == nullptr || area(info) > area(*largest)) {
            // The pointer into infos stays valid because the vector is not changed after this loop
            // begins.
            largest = &info;
        }
    }
    std::string typeText;
    JSONValue::Object typeCounts;
    for (const auto& [type, count] : types) {
        typeText += (typeText.empty() ? "" : ", ") + type + " " + std::to_string(count);
        typeCounts[type] = count;
    }
    std::string text = std::to_string(infos.size()) + " image(s), " + formatBytes(total) +
                       ". Types: " + typeText +
                       ". With GPS location: " + std::to_string(withLocation) + ".";
    if (largest != nullptr) {
        text += " Largest: " + largest->url.filename().string() + " " +
                std::to_string(largest->width) + "\u00d7" + std::to_string(largest->height) + ".";
    }
    return ActionResult(std::move(text),
                        JSONValue::object({{"count", static_cast<int64_t>(infos.size())},
                                           {"bytes", total},
                                           {"with_location", withLocation},
                                           {"types", JSONValue(std::move(typeCounts))}}));
}

ActionResult jobStatus(const Arguments& arguments) {
    // "latest" is accepted as an id and resolved by the store to the most recently created record.
    const std::string id = arguments.string("job_id");
    auto job = VeltJobStore().load(id);
    if (!job) {
        throw ActionError("Job " + id + " not found.");
    }
    JSONValue::Array folders;
    for (const std::string& folder : job->outputFolders) {
        folders.emplace_back(folder);
    }
    return ActionResult(job->summary(),
                        JSONValue::object({{"job_id", job->id},
                                           {"state", rawValue(job->state)},
                                           {"done", job->done},
                                           {"total", static_cast<int64_t>(job->files.size())},
                                           {"converted", job->converted},
                                           {"kept_original", job->kept},
                                           {"failed", static_cast<int64_t>(job->failed.size())},
                                           {"output_folders", JSONValue(std::move(folders))}}));
}

ActionResult cancelJob(const Arguments& arguments) {
    VeltJobStore store;
    const std::string id = arguments.string("job_id");
    VeltJob job;
    try {
        // Store failures, such as an unknown job or one already finished, become ActionErrors
        // carrying the store's message.
        job = store.cancel(id);
    } catch (const EngineError& error) {
        throw actionError(error);
    }
    std::string text = "Stopping job " + job.id + ". " + std::to_string(job.done) + " of " +
                       std::to_string(job.files.size()) +
                       " image(s) were already processed and are kept.";
    return ActionResult(std::move(text),
                        JSONValue::object({{"job_id", job.id}, {"state", rawValue(job.state)}}));
}

ActionResult savingsStats(const Arguments&) {
    const SavingsStats stats = SavingsStats::load(SavingsStats::url());
    // The date phrase is left out when no first use has been recorded.
    const std::string since = stats.firstUse ? " since " + abbreviatedDate(*stats.firstUse) : "";
    const int64_t saved = stats.saved();
    std::string text = "Converted " + std::to_string(stats.files) + " image(s)" + since + ": " +
                       formatBytes(stats.bytesBefore) + " \u2192 " + formatBytes(stats.bytesAfter) +
                       ", saved " + formatBytes(std::max<int64_t>(saved, 0)) + ".";
    return ActionResult(std::move(text),
                        JSONValue::object({{"files", stats.files}, {"bytes_saved", saved}}));
}

} // namespace velt::VeltActions
