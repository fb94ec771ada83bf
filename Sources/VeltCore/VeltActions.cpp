/*
 * Builds the static table of agent actions and exposes it through all() and through a registry
 * that is built once from it. Each entry pairs a name, a title, a description and a JSON input
 * schema with two flags and a handler. The paths helper turns the "paths" argument into expanded
 * paths and keeps only those that exist. It throws ActionError when the list is empty or when
 * nothing in it exists.
 */
#include "VeltCore/VeltActions.hpp"

#include "VeltCore/ImageEngine.hpp"

#include <mutex>

namespace fs = std::filesystem;
using sorv::AgentAction;
using sorv::JSONValue;
namespace Schema = sorv::Schema;

namespace velt::VeltActions {

// Sent to the assistant as guidance. The batch size it mentions matches backgroundThreshold, and
// the listed output formats match OutputFormat, so both must be changed together with those.
const char* const instructions =
    "Rastaro converts, resizes and compresses images on this computer (HEIC, WebP, PNG, JPG, "
    "TIFF, GIF in; JPG, PNG, HEIC, TIFF out). Originals are never modified unless in_place is "
    "set; results go to a 'Converted' folder next to the images. Paths may use ~. Use "
    "list_images to find files first when the user describes them by date or type. Large "
    "batches (over 150 images) run as a background job: convert_images returns a job_id at "
    "once; call job_status about every minute until it is done, or cancel_job to stop. Images "
    "already converted are kept.";

// Atomic so that handlers running on other threads can read the value set at start-up without a
// data race.
std::atomic<bool> backgroundJobsEnabled{false};

namespace {

// An array-of-strings schema fragment, used by paths and by the types argument of list_images.
JSONValue stringArray(const std::string& description) {
    return JSONValue::object({{"type", "array"},
                              {"items", JSONValue::object({{"type", "string"}})},
                              {"description", description}});
}

// The enum values come from allOutputFormats, so adding an OutputFormat extends the schema without
// editing it.
JSONValue formatSchema() {
    std::vector<std::string> formats;
    for (OutputFormat format : allOutputFormats()) {
        formats.push_back(rawValue(format));
    }
    return Schema::string("Output format. Default jpg.", formats);
}

// Called once, from all(). The push order is the listing order, and each schema's second list
// names its required members.
std::vector<AgentAction> buildTable() {
    const JSONValue paths = pathsSchema();
    std::vector<AgentAction> table;
    // Only paths is required; every other member is optional and states its default in its
    // description text.
    table.push_back(AgentAction{
        "convert_images", "Convert Images",
        "Convert, resize and/or compress images in bulk. Writes new files to a 'Converted' "
        "folder (or output_dir); originals are untouched. Use max_size_px for resizing (long "
        "edge, never upscales), quality or max_kb for compression. Location (GPS) is removed by "
        "default.",
        Schema::object(
            {{"paths", paths},
             {"format", formatSchema()},
             {"max_size_px",
              Schema::integer("Longest edge in pixels, e.g. 2000. Omit to keep size.")},
             {"quality", Schema::integer("JPG/HEIC quality 1\u2013100. Default 85.")},
             {"max_kb",
              Schema::integer("Target maximum file size per image in KB, e.g. 500. Lowers "
                              "quality, then size, until it fits.")},
             {"keep_location", Schema::boolean("Keep GPS location metadata. Default false.")},
             {"strip_all_metadata",
              Schema::boolean("Remove all metadata (camera, dates). Default false.")},
             {"output_dir",
              Schema::string("Folder for results. Default: 'Converted' next to each image.")},
             {"recursive", Schema::boolean("Scan subfolders. Default true.")},
             {"keep_original_if_larger",
              Schema::boolean("When the output has the same format and size as the original but "
                              "would be larger, skip it and keep the original. Default true.")},
             {"wait", Schema::boolean("Convert in the foreground even for large batches instead of "
                                      "starting a background job. Default false.")}},
            {"paths"}),
        false, false, convertImages});
    // remove_location is the only action whose second flag is set.
    table.push_back(AgentAction{
        "remove_location", "Remove Location",
        "Remove GPS location from photos without re-compressing them (no quality loss). By "
        "default writes cleaned copies to a 'Converted' folder; set in_place to overwrite the "
        "originals.",
        Schema::object(
            {{"paths", paths},
             {"in_place", Schema::boolean("Overwrite the original files. Default false.")},
             {"recursive", Schema::boolean("Scan subfolders. Default true.")}},
            {"paths"}),
        false, true, removeLocation});
    // Unlike the actions that take paths, this one requires folder, and recursive defaults to
    // false.
    table.push_back(AgentAction{
        "list_images", "List Images",
        "List images in a folder, optionally only those added since a time (e.g. 'today', "
        "'yesterday', '7d', '2026-11-14') and of certain types. Read-only. Use before "
        "converting when the user describes files by date or type.",
        Schema::object(
            {{"folder", Schema::string("Folder to look in, e.g. ~/Downloads")},
             {"since", Schema::string("Only files added since: today, yesterday, Nd, Nh or "
                                      "YYYY-MM-DD.")},
             {"types", stringArray("File extensions to include, e.g. [\"webp\", \"heic\"].")},
             {"recursive", Schema::boolean("Scan subfolders. Default false.")}},
            {"folder"}),
        true, false, listImages});
    table.push_back(AgentAction{
        "image_info", "Image Info",
        "Summarise images: count, total size, formats, largest dimensions and how many contain "
        "GPS location. Read-only.",
        Schema::object(
            {{"paths", paths}, {"recursive", Schema::boolean("Scan subfolders. Default true.")}},
            {"paths"}),
        true, false, imageInfo});
    // Both job actions accept "latest" in place of an id, as their descriptions say.
    table.push_back(AgentAction{
        "job_status", "Conversion Job Status",
        "Progress and results of a background conversion job (job_id from convert_images, or "
        "\"latest\"). Read-only.",
        Schema::object({{"job_id", Schema::string("Job id like \"j1a2b3c4d\", or \"latest\".")}},
                       {"job_id"}),
        true, false, jobStatus});
    table.push_back(AgentAction{
        "cancel_job", "Stop a Conversion Job",
        "Stop a background conversion job (job_id from convert_images, or \"latest\"). Images "
        "already converted are kept.",
        Schema::object({{"job_id", Schema::string("Job id, or \"latest\".")}}, {"job_id"}), false,
        false, cancelJob});
    // Takes no arguments: an empty object schema with nothing required.
    table.push_back(AgentAction{
        "savings_stats", "Space Saved",
        "How much disk space Rastaro has saved so far on this computer (all conversions). "
        "Read-only.",
        Schema::object({}), true, false, savingsStats});
    return table;
}

} // namespace

// Built once and shared by the three actions that take paths.
const JSONValue& pathsSchema() {
    static const JSONValue schema =
        stringArray("Image files and/or folders. Folders are scanned (see recursive). Example: "
                    "[\"~/Downloads\"]");
    return schema;
}

const std::vector<AgentAction>& all() {
    static const std::vector<AgentAction> table = buildTable();
    return table;
}

// Constructed from the table on first use. all() is evaluated first as its argument, and both
// statics are initialised thread-safely.
const sorv::ActionRegistry& registry() {
    static const sorv::ActionRegistry shared(all());
    return shared;
}

// Expands each text, for example one starting with ~, and fails only when none exist. A mix of
// found and missing paths goes ahead with the found ones.
std::vector<fs::path> paths(const sorv::Arguments& arguments) {
    std::vector<std::string> texts = arguments.stringList("paths");
    if (texts.empty()) {
        throw sorv::ActionError("Give at least one file or folder in 'paths'.");
    }
    std::vector<fs::path> urls;
    std::vector<fs::path> existing;
    for (const std::string& text : texts) {
        fs::path url = ImageEngine::expand(text);
        std::error_code error;
        // With the error_code overload, a path that cannot be checked counts as missing instead of
        // throwing.
        if (fs::exists(url, error)) {
            existing.push_back(url);
        }
        // Every expanded path is kept in the given order, for the error message.
        urls.push_back(std::move(url));
    }
    if (existing.empty()) {
        // The message lists every expanded path, separated by ", ", after "Not found: ".
        std::string message = "Not found: ";
        for (size_t index = 0; index < urls.size(); ++index) {
            message += (index > 0 ? ", " : "") + urls[index].string();
        }
        throw sorv::ActionError(message);
    }
    return existing;
}

} // namespace velt::VeltActions
