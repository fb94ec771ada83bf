/*
 * Tests for the action table and for each action run in the foreground: convert_images,
 * remove_location, list_images, image_info, job_status, cancel_job and savings_stats, plus the
 * readers for paths, convert options, summaries and "since" dates. Most tests build JSON with
 * arguments, call an action through run or failure, and compare the reply text and data exactly.
 * Tests that touch statistics or job records hold a StatsFolder, whose stats() and jobs() paths
 * are the files those actions read and write. HomeFolder points HOME at a temporary folder so that
 * "~" in arguments expands to a known place, and fixtures write real image files so conversions
 * actually run.
 */
#include "JobTestSupport.hpp"

#include "Platform/AtomicFile.hpp"
#include "VeltCore/DateFilters.hpp"
#include "VeltCore/SavingsStats.hpp"
#include "VeltCore/VeltActions.hpp"
#include "VeltCore/VeltJobs.hpp"

#include <set>

using namespace velt;
using jobtests::arguments;
using jobtests::failure;
using jobtests::run;
using jobtests::StatsFolder;
using sorv::JSONValue;
namespace fs = std::filesystem;

namespace {

/// HOME pointed at a folder of the test, so that ~ paths have a known meaning.
class HomeFolder {
public:
    // folder_ is declared before previous_, so it already exists when the body sets HOME; an unset
    // HOME is remembered as an empty string.
    HomeFolder() : previous_(std::getenv("HOME") ? std::getenv("HOME") : "") {
        ::setenv("HOME", folder_.path().c_str(), 1);
    }
    // The destructor body runs before the members are destroyed, so HOME is put back before the
    // temporary folder goes away.
    ~HomeFolder() { ::setenv("HOME", previous_.c_str(), 1); }
    const fs::path& path() const { return folder_.path(); }

private:
    fixtures::TempFolder folder_;
    std::string previous_;
};

// Splices a path into JSON text without escaping, so it only suits paths with no quote or
// backslash, which holds for the temporary folders used here.
std::string quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

// A converted image: source under /in, output in /in/Converted with the same name, the given
// sizes, no error and not kept.
ConvertResult written(const std::string& name, int64_t before, int64_t after) {
    return {"/in/" + name, fs::path("/in/Converted/" + name), before, after, std::nullopt, false};
}
// An image whose original was kept: no output, equal sizes before and after, no error.
ConvertResult keptOriginal(const std::string& name) {
    return {"/in/" + name, std::nullopt, 100, 100, std::nullopt, true};
}
// A failed image: no output, zero bytes after and the error text that the summaries print.
ConvertResult failedImage(const std::string& name) {
    return {"/in/" + name, std::nullopt, 100, 0, "Not an image, or the file is damaged.", false};
}

// Dereferences without checks, so the key must exist, hold an array, and every element must be a
// string.
std::vector<std::string> strings(const JSONValue& value, const std::string& key) {
    std::vector<std::string> list;
    const JSONValue::Array elements = *value[key]->arrayValue();
    for (const JSONValue& element : elements) {
        list.push_back(*element.stringValue());
    }
    return list;
}

// Like strings, the key must be present and hold an integer.
int64_t number(const JSONValue& value, const std::string& key) {
    return *value[key]->intValue();
}

} // namespace

// The rows give the expected order; the table and the registry are compared index by index, so
// reordering actions breaks this test.
TEST(VeltActions, TableOrderFlagsAndSchemas) {
    struct Row {
        const char* name;
        const char* title;
        bool readOnly;
        bool destructive;
        std::vector<std::string> required;
    };
    const Row rows[] = {
        {"convert_images", "Convert Images", false, false, {"paths"}},
        {"remove_location", "Remove Location", false, true, {"paths"}},
        {"list_images", "List Images", true, false, {"folder"}},
        {"image_info", "Image Info", true, false, {"paths"}},
        {"job_status", "Conversion Job Status", true, false, {"job_id"}},
        {"cancel_job", "Stop a Conversion Job", false, false, {"job_id"}},
        {"savings_stats", "Space Saved", true, false, {}},
    };
    const auto& table = VeltActions::all();
    ASSERT_EQ(table.size(), std::size(rows));
    ASSERT_EQ(VeltActions::registry().actions.size(), table.size());
    for (size_t index = 0; index < table.size(); ++index) {
        const Row& row = rows[index];
        const sorv::AgentAction& action = table[index];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(action.name, row.name);
        EXPECT_EQ(VeltActions::registry().actions[index].name, row.name);
        EXPECT_EQ(action.title, row.title);
        EXPECT_EQ(action.readOnly, row.readOnly);
        EXPECT_EQ(action.destructive, row.destructive);
        EXPECT_EQ(*action.inputSchema["type"], JSONValue("object"));
        auto required = action.inputSchema["required"];
        // An action with no required arguments must omit "required" and have an empty properties
        // object.
        if (row.required.empty()) {
            EXPECT_FALSE(required.has_value());
            EXPECT_EQ(*action.inputSchema["properties"], JSONValue(JSONValue::Object{}));
        } else {
            EXPECT_EQ(strings(action.inputSchema, "required"), row.required);
        }
    }
    // Index 0 is convert_images by the rows above.
    const JSONValue convert = *table[0].inputSchema["properties"];
    EXPECT_EQ(strings(*convert["format"], "enum"),
              (std::vector<std::string>{"jpg", "png", "heic", "tiff"}));
    EXPECT_EQ(*convert["paths"], VeltActions::pathsSchema());
    EXPECT_FALSE((*convert["output_dir"])["enum"].has_value());
    EXPECT_EQ(*(*convert["max_size_px"])["type"], JSONValue("integer"));
    // Index 2 is list_images, whose types argument is an array.
    EXPECT_EQ(*(*(*table[2].inputSchema["properties"])["types"])["type"], JSONValue("array"));
    EXPECT_NE(std::string(VeltActions::instructions).find("on this computer"), std::string::npos);
    // Index 6 is savings_stats.
    EXPECT_NE(table[6].description.find("on this computer"), std::string::npos);
    // The background tests convert 151 images to sit just above this threshold; 150 images still
    // run in the foreground.
    EXPECT_EQ(VeltActions::backgroundThreshold, 150);
    // Off by default in a test process; the background tests switch it on with a BackgroundJobs
    // guard.
    EXPECT_FALSE(VeltActions::backgroundJobsEnabled.load());
}

// Paths accept a single string or an array; "~" expands against HOME and ".." and trailing slashes
// are resolved, so "~/Pictures/../Pictures/" gives the Pictures folder.
TEST(VeltActions, PathsReader) {
    HomeFolder home;
    fs::create_directories(home.path() / "Pictures");
    auto read = [](const std::string& json) {
        return VeltActions::paths(sorv::Arguments(arguments(json)));
    };
    EXPECT_EQ(read(R"({"paths":"~/Pictures"})"), std::vector<fs::path>{home.path() / "Pictures"});
    // One existing path is enough: the missing one is dropped and only the Pictures folder
    // remains.
    EXPECT_EQ(read(R"({"paths":["~/Pictures/../Pictures/", "~/missing"]})").size(), 1u);
    try {
        // When no path exists the error lists every missing path after normalising it, so
        // "~/gone/../other" is reported as HOME/other, joined by ", ".
        read(R"({"paths":["~/missing", "~/gone/../other"]})");
        ADD_FAILURE() << "missing paths were accepted";
    } catch (const sorv::ActionError& error) {
        EXPECT_EQ(error.message, "Not found: " + (home.path() / "missing").string() + ", " +
                                     (home.path() / "other").string());
    }
    // An empty array, blank strings, a number and an empty string all count as no paths, while
    // null counts as a missing argument.
    for (const char* json :
         {R"({"paths":[]})", R"({"paths":["", ""]})", R"({"paths":5})", R"({"paths":""})"}) {
        SCOPED_TRACE(json);
        EXPECT_EQ(failure("image_info", arguments(json)),
                  "Give at least one file or folder in 'paths'.");
    }
    EXPECT_EQ(failure("image_info", arguments(R"({"paths":null})")),
              "Missing required argument 'paths' for 'image_info'.");
}

// Every refusal comes before the disk is looked at: the paths here do not exist, so an
// accepted argument list ends with "Not found".
TEST(ConvertImagesAction, ArgumentRefusalsInOrder) {
    StatsFolder folder;
    const std::string missing = "\"/nonexistent/rastaro\"";
    const std::string notFound = "Not found: /nonexistent/rastaro";
    struct Case {
        std::string members;
        std::string message;
    };
    const std::string mustBeNumber = "' must be a number.";
    // Format is checked before max_size_px, as the webp case with max_size_px 1 shows; format is
    // case-insensitive and a non-string format is ignored. max_size_px keeps the whole part of a
    // number, so 15.9 gives 15 and -0.5 gives 0, and the string "2,000" reads as 2. Strings that
    // are not numbers, booleans, infinities, NaN, and values too large for a 64-bit integer, such
    // as 1e19, are refused; null counts as absent. max_size_px is checked before max_kb and
    // quality, and quality before max_kb. The largest accepted max_kb is 9007199254740991; one
    // more is refused.
    const Case cases[] = {
        {R"("format":"webp")", "Unsupported format 'webp'. Use jpg, png, heic or tiff. (WebP "
                               "output is not supported yet.)"},
        {R"("format":"jpegs")", "Unsupported format 'jpegs'. Use jpg, png, heic or tiff. (WebP "
                                "output is not supported yet.)"},
        {R"("format":"JPEG")", notFound},
        {R"("format":"Jpg")", notFound},
        {R"("format":7)", notFound},
        {R"("format":"webp","max_size_px":1)", "Unsupported format 'webp'. Use jpg, png, heic or "
                                               "tiff. (WebP output is not supported yet.)"},
        {R"("max_size_px":15.9)", "max_size_px must be at least 16 (got 15)."},
        {R"("max_size_px":"2,000")", "max_size_px must be at least 16 (got 2)."},
        {R"("max_size_px":-0.5)", "max_size_px must be at least 16 (got 0)."},
        {R"("max_size_px":16)", notFound},
        {R"("max_size_px":"12px")", "'max_size_px" + mustBeNumber},
        {R"("max_size_px":true)", "'max_size_px" + mustBeNumber},
        {R"("max_size_px":"inf")", "'max_size_px" + mustBeNumber},
        {R"("max_size_px":"-inf")", "'max_size_px" + mustBeNumber},
        {R"("max_size_px":"nan")", "'max_size_px" + mustBeNumber},
        {R"("max_size_px":1e19)", "'max_size_px" + mustBeNumber},
        {R"("max_size_px":9223372036854775808)", "'max_size_px" + mustBeNumber},
        {R"("max_size_px":null)", notFound},
        {R"("max_size_px":10,"max_kb":0)", "max_size_px must be at least 16 (got 10)."},
        {R"("quality":[1])", "'quality" + mustBeNumber},
        {R"("quality":"nan")", notFound},
        {R"("quality":"x","max_kb":0)", "'quality" + mustBeNumber},
        {R"("max_kb":0.5)", "max_kb must be at least 1."},
        {R"("max_kb":"-inf")", "'max_kb" + mustBeNumber},
        {R"("max_kb":"nan")", "'max_kb" + mustBeNumber},
        {R"("max_kb":1e300)", "'max_kb" + mustBeNumber},
        {R"("max_kb":9007199254740992)", "max_kb must be at most 9007199254740991."},
        {R"("max_kb":9007199254740991)", notFound},
        {R"("output_dir":"")", notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(
            failure("convert_images", arguments("{" + c.members + ",\"paths\":" + missing + "}")),
            c.message);
    }
    // None of the refused or not-found calls wrote statistics, so the stats folder was never
    // created.
    EXPECT_FALSE(fs::exists(folder.path()));
}

// HomeFolder makes "~/out/../done" below resolve to a known folder.
TEST(ConvertImagesAction, OptionsFromArguments) {
    HomeFolder home;
    auto options = [](const std::string& json) {
        return VeltActions::convertOptions(sorv::Arguments(arguments(json)));
    };
    // An empty argument object gives the default options.
    EXPECT_EQ(options("{}"), ConvertOptions{});
    struct QualityCase {
        const char* value;
        double quality;
    };
    // Quality is a percentage divided by 100 and held within 0.01 to 1.0: 85 gives 0.85, 150 gives
    // 1.0, and both 0 and 0.5 give 0.01. The string "nan" ends at 1.0 and "-inf" at 0.01, and null
    // keeps the default 0.85.
    for (QualityCase c : {QualityCase{"85", 0.85},
                          {"150", 1.0},
                          {"0", 0.01},
                          {"50.5", 0.505},
                          {"0.5", 0.01},
                          {"\"nan\"", 1.0},
                          {"\"-inf\"", 0.01},
                          {"null", 0.85}}) {
        SCOPED_TRACE(c.value);
        EXPECT_DOUBLE_EQ(options(std::string(R"({"quality":)") + c.value + "}").quality, c.quality);
    }
    // Fractions are cut, not rounded: 2000.7 gives 2000 and max_kb 1.9 gives 1.
    EXPECT_EQ(options(R"({"max_size_px":2000.7})").maxPixelSize, 2000);
    EXPECT_EQ(options(R"({"max_kb":1.9})").maxKB, 1);
    EXPECT_EQ(options(R"({"format":"JPEG"})").format, OutputFormat::jpg);
    EXPECT_EQ(options(R"({"format":"TIFF"})").format, OutputFormat::tiff);
    EXPECT_EQ(options(R"({"format":null})").format, OutputFormat::jpg);
    // keep_location true turns stripLocation off, "yes" counts as true and 0 as false;
    // keepFileDates keeps its default of true.
    ConvertOptions flags = options(
        R"({"keep_location":true,"strip_all_metadata":"yes","keep_original_if_larger":0,"output_dir":"~/out/../done"})");
    EXPECT_FALSE(flags.stripLocation);
    EXPECT_TRUE(flags.stripAllMetadata);
    EXPECT_FALSE(flags.keepOriginalIfLarger);
    EXPECT_TRUE(flags.keepFileDates);
    EXPECT_EQ(flags.outputDir, home.path() / "done");
    // An empty output_dir means no output folder, not the current directory.
    EXPECT_FALSE(options(R"({"output_dir":""})").outputDir.has_value());
}

TEST(VeltActionsSummary, TextPieces) {
    struct Case {
        const char* name;
        std::vector<ConvertResult> results;
        std::string text;
    };
    const std::string folder = " Saved to: /in/Converted";
    // Percent saved comes from the summed sizes: 4000 before and 2000 after gives 50%. A result
    // larger by even one byte says "larger than originals", and zero-byte totals give 0% rather
    // than dividing by zero. Kept and failed images add their own lines, and failures show only
    // the file name.
    const Case cases[] = {
        {"nothing", {}, "Converted 0 of 0 image(s)."},
        {"saved",
         {written("a.jpg", 3000, 1000), written("b.jpg", 1000, 1000)},
         "Converted 2 of 2 image(s). " + formatBytes(4000) + " \u2192 " + formatBytes(2000) +
             " (saved 50%)." + folder},
        {"equal",
         {written("a.jpg", 1000, 1000)},
         "Converted 1 of 1 image(s). " + formatBytes(1000) + " \u2192 " + formatBytes(1000) +
             " (saved 0%)." + folder},
        {"one byte larger",
         {written("a.jpg", 1000, 1001)},
         "Converted 1 of 1 image(s). " + formatBytes(1000) + " \u2192 " + formatBytes(1001) +
             " (larger than originals)." + folder},
        {"empty sources",
         {written("a.jpg", 0, 0)},
         "Converted 1 of 1 image(s). " + formatBytes(0) + " \u2192 " + formatBytes(0) +
             " (saved 0%)." + folder},
        {"kept and failed",
         {keptOriginal("k.jpg"), failedImage("f.jpg")},
         "Converted 0 of 2 image(s).\nKept 1 original(s) unchanged: the new file would have been "
         "larger (same format, same size).\n- failed: f.jpg: Not an image, or the file is "
         "damaged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VeltActions::summaryText(VeltSummary{c.results}, "Converted"), c.text);
    }
}

// The cuts: 10 failure lines in the text, 200 paths and 50 failures in the data.
TEST(VeltActionsSummary, ListsAreCut) {
    // Twelve failures, f100 to f111: the first ten are listed and the other two are counted in the
    // last line.
    VeltSummary summary;
    for (int index = 0; index < 12; ++index) {
        summary.results.push_back(failedImage("f" + std::to_string(100 + index) + ".jpg"));
    }
    std::string text = VeltActions::summaryText(summary, "Converted");
    EXPECT_NE(text.find("- failed: f109.jpg"), std::string::npos);
    EXPECT_EQ(text.find("- failed: f110.jpg"), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind('\n')), "\n- \u2026and 2 more failures");

    VeltSummary large;
    // Index modulo 5 yields 50 failed, 50 kept and 150 written images. Written images are 10 bytes
    // to 5, so the totals are 1500 and 750. Of the first 200 results, three in five are written,
    // which gives 120 outputs.
    for (int index = 0; index < 250; ++index) {
        std::string name = std::to_string(1000 + index) + ".jpg";
        large.results.push_back(index % 5 == 0   ? failedImage(name)
                                : index % 5 == 1 ? keptOriginal(name)
                                                 : written(name, 10, 5));
    }
    JSONValue data = VeltActions::summaryData(large);
    EXPECT_EQ(number(data, "total"), 250);
    EXPECT_EQ(number(data, "converted"), 150);
    EXPECT_EQ(number(data, "bytes_before"), 1500);
    EXPECT_EQ(number(data, "bytes_after"), 750);
    EXPECT_EQ(strings(data, "output_folders"), std::vector<std::string>{"/in/Converted"});
    EXPECT_EQ(strings(data, "outputs").size(), 120u); // the written among the first 200
    EXPECT_EQ(strings(data, "kept_original").size(), 50u);
    ASSERT_EQ(data["failed"]->arrayValue()->size(), 50u);
    // The data names the full source path, while the text shows only the file name.
    EXPECT_EQ((*data["failed"]->arrayValue())[0],
              JSONValue::object(
                  {{"file", "/in/1000.jpg"}, {"error", "Not an image, or the file is damaged."}}));

    // 250 kept originals show that the 200 cap also applies to the kept_original list.
    VeltSummary manyKept;
    for (int index = 0; index < 250; ++index) {
        manyKept.results.push_back(keptOriginal(std::to_string(1000 + index) + ".jpg"));
    }
    EXPECT_EQ(strings(VeltActions::summaryData(manyKept), "kept_original").size(), 200u);
}

TEST(ConvertImagesAction, ForegroundRunRecordsStatistics) {
    StatsFolder folder;
    fixtures::TempFolder images;
    jobtests::tinyImages(images.path(), 3);
    auto before = run("savings_stats", {});
    // Before any conversion the statistics read zero files and Zero KB.
    EXPECT_EQ(before.text, "Converted 0 image(s): Zero KB \u2192 Zero KB, saved Zero KB.");
    EXPECT_EQ(before.data, JSONValue::object({{"files", 0}, {"bytes_saved", 0}}));

    auto result = run("convert_images", arguments(R"({"paths":)" + quoted(images.path()) + "}"));
    EXPECT_EQ(result.text.rfind("Converted 3 of 3 image(s). ", 0), 0u) << result.text;
    const JSONValue data = *result.data;
    EXPECT_EQ(number(data, "converted"), 3);
    EXPECT_EQ(strings(data, "output_folders"),
              std::vector<std::string>{(images / "Converted").string()});
    // over_limit is left out when no max_kb was given.
    EXPECT_FALSE(data["over_limit"].has_value());

    auto after = run("savings_stats", {});
    EXPECT_EQ(number(*after.data, "files"), 3);
    // The bytes saved in the statistics equal the difference between the sizes in the convert
    // reply.
    EXPECT_EQ(number(*after.data, "bytes_saved"),
              number(data, "bytes_before") - number(data, "bytes_after"));
    const SavingsStats stats = SavingsStats::load(SavingsStats::url());
    // The text is built from the stored statistics; a negative saving shows as zero bytes.
    EXPECT_EQ(after.text, "Converted 3 image(s) since " + abbreviatedDate(*stats.firstUse) + ": " +
                              formatBytes(stats.bytesBefore) + " \u2192 " +
                              formatBytes(stats.bytesAfter) + ", saved " +
                              formatBytes(std::max<int64_t>(stats.saved(), 0)) + ".");

    // An output folder inside the scanned tree is never scanned again.
    auto again =
        run("convert_images", arguments(R"({"paths":)" + quoted(images.path()) +
                                        R"(,"output_dir":)" + quoted(images / "out") + "}"));
    // Outputs written to images/out by this run land inside the scanned folder, yet the total
    // stays 3.
    EXPECT_EQ(number(*again.data, "total"), 3);
    auto third =
        run("convert_images", arguments(R"({"paths":)" + quoted(images.path()) +
                                        R"(,"output_dir":)" + quoted(images / "out") + "}"));
    // The third run confirms that those outputs are still not picked up.
    EXPECT_EQ(number(*third.data, "total"), 3);
}

TEST(ConvertImagesAction, SizeWarningAndOutcomes) {
    StatsFolder folder;
    fixtures::TempFolder images;
    fixtures::ImageRecipe noisy;
    noisy.width = 200;
    noisy.height = 200;
    noisy.noisy = true;
    fixtures::write(images / "a.png", fixtures::Kind::png, noisy);
    fixtures::write(images / "b.png", fixtures::Kind::png, noisy);
    // Noise cannot be squeezed under 1 KB, even at the smallest edge.
    auto result = run("convert_images", arguments(R"({"paths":)" + quoted(images.path()) +
                                                  R"(,"format":"png","max_kb":1})"));
    const JSONValue data = *result.data;
    EXPECT_EQ(number(data, "over_limit"), 2);
    int64_t smallest = std::min(ImageEngine::fileSize(images / "Converted" / "a.png"),
                                ImageEngine::fileSize(images / "Converted" / "b.png"));
    EXPECT_EQ(result.text.substr(result.text.find('\n')),
              "\nWarning: 2 image(s) could not get under 1 KB even at the smallest size (smallest "
              "result " +
                  formatBytes(smallest) + ").");
    // Without max_kb there is no limit to miss, so no warning.
    auto unlimited = run("convert_images",
                         arguments(R"({"paths":)" + quoted(images.path()) + R"(,"format":"png"})"));
    EXPECT_EQ(unlimited.text.find("Warning"), std::string::npos);

    // Every original kept: a success that converted nothing.
    fixtures::TempFolder small;
    fixtures::ImageRecipe crushed;
    crushed.noisy = true;
    crushed.quality = 5;
    fixtures::write(small / "c.jpg", fixtures::Kind::jpeg, crushed);
    // A JPEG saved at quality 5 and re-encoded at 100 would grow, so its original is kept; that is
    // a success, not a failure, even though nothing was converted.
    auto kept = run("convert_images",
                    arguments(R"({"paths":)" + quoted(small.path()) + R"(,"quality":100})"));
    EXPECT_EQ(kept.text.rfind("Converted 0 of 1 image(s).\nKept 1 original(s)", 0), 0u)
        << kept.text;

    // Every image failed: the whole summary becomes the failure.
    fixtures::TempFolder broken;
    fixtures::writeBytes(broken / "x.jpg", "not an image");
    // When every image fails, the whole summary text becomes the failure message.
    EXPECT_EQ(failure("convert_images", arguments(R"({"paths":)" + quoted(broken.path()) + "}")),
              "Converted 0 of 1 image(s).\n- failed: x.jpg: Not an image, or the file is damaged.");
    fixtures::TempFolder none;
    fixtures::writeBytes(none / "notes.txt", "text");
    EXPECT_EQ(failure("convert_images", arguments(R"({"paths":)" + quoted(none.path()) + "}")),
              "No images found in the given paths.");
}

TEST(RemoveLocationAction, CountsAndCopies) {
    fixtures::TempFolder images;
    fixtures::ImageRecipe located;
    located.gps = true;
    // Three of the five JPEGs carry a GPS location; all five are copied and the text counts only
    // the three.
    for (int index = 0; index < 5; ++index) {
        fixtures::write(images / ("p" + std::to_string(index) + ".jpg"), fixtures::Kind::jpeg,
                        index < 3 ? located : fixtures::ImageRecipe{});
    }
    auto copies = run("remove_location", arguments(R"({"paths":)" + quoted(images.path()) + "}"));
    EXPECT_EQ(copies.text, "Removed location from 5 of 5 image(s) (3 had a location). Clean "
                           "copies saved to: " +
                               (images / "Converted").string());
    EXPECT_EQ(number(*copies.data, "converted"), 5);
    // The original keeps its location; only the copy in Converted is cleaned.
    EXPECT_TRUE(ImageEngine::info(images / "p0.jpg")->hasLocation);
    EXPECT_FALSE(ImageEngine::info(images / "Converted" / "p0.jpg")->hasLocation);

    // in_place rewrites the original instead of writing a copy.
    auto inPlace = run("remove_location", arguments(R"({"paths":)" + quoted(images / "p0.jpg") +
                                                    R"(,"in_place":true})"));
    EXPECT_EQ(inPlace.text, "Removed location from 1 of 1 image(s) (1 had a location). Originals "
                            "were updated.");
    EXPECT_FALSE(ImageEngine::info(images / "p0.jpg")->hasLocation);

    fixtures::TempFolder broken;
    // An empty file fails, and since it is the only image the summary becomes the failure.
    fixtures::writeBytes(broken / "x.jpg", "");
    EXPECT_EQ(failure("remove_location", arguments(R"({"paths":)" + quoted(broken.path()) + "}")),
              "Removed location from 0 of 1 image(s) (0 had a location).\n- failed: x.jpg: File "
              "is empty (0 bytes).");
}

TEST(DateFilters, ParseSince) {
    // Now is 15:30 UTC on a fixed day. "today" is that day's midnight, "yesterday" is 24 hours
    // earlier, and "Nd" and "Nh" count back from now.
    const Date now = std::chrono::sys_days(std::chrono::year(2026) / 11 / 14) +
                     std::chrono::hours(15) + std::chrono::minutes(30);
    const Date midnight = std::chrono::sys_days(std::chrono::year(2026) / 11 / 14);
    const Calendar utc = Calendar::gregorianUTC();
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    using std::chrono::hours;
    // Units are case-insensitive and blanks around relative forms are trimmed, including no-break,
    // ideographic and narrow no-break spaces, but a leading newline or line separator is refused.
    // A plus sign is allowed and a minus is not. Offsets in timestamps are applied, so 09:30+01:00
    // equals 08:30Z. Impossible days, fractional seconds and a blank before a timestamp are
    // refused.
    const Case cases[] = {
        {"today", midnight},
        {" Today\t", midnight},
        {"yesterday", midnight - hours(24)},
        {"7d", now - hours(7 * 24)},
        {"3D", now - hours(72)},
        {"  3d ", now - hours(72)},
        {"\u00A0\u30007d\u202F", now - hours(7 * 24)},
        {"\u20287d", std::nullopt}, // a line separator is no blank
        {"+2h", now - hours(2)},
        {"0h", now},
        {"2026-11-01", std::chrono::sys_days(std::chrono::year(2026) / 11 / 1)},
        {"2026-11-14T08:30:00Z", midnight + hours(8) + std::chrono::minutes(30)},
        {"2026-11-14T09:30:00+01:00", midnight + hours(8) + std::chrono::minutes(30)},
        {"-3d", std::nullopt},
        {"5x", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"d", std::nullopt},
        {"1.5d", std::nullopt},
        {"\n7d", std::nullopt},
        {"2026-02-30", std::nullopt},
        {"2026-11-14T08:30:00.5Z", std::nullopt},
        {" 2026-11-14T08:30:00Z", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSince(c.text, now, utc), c.expected);
    }
    // Beyond what a date can hold still reads: the distant past, or a future nothing reaches.
    EXPECT_EQ(parseSince("9223372036854775807d", now, utc), distantPast());
    EXPECT_EQ(parseSince("2999-01-01", now, utc), Date::max());
    EXPECT_EQ(parseSince("9999-12-31T23:59:59Z", now, utc), Date::max());
}

TEST(ListImagesAction, TypesRecencyAndCuts) {
    fixtures::TempFolder folder;
    const std::string jpeg = fixtures::encode(fixtures::Kind::jpeg);
    for (const char* name : {"a.jpg", "b.jpeg", "c.JPG", "d.heic", "e.heif", "f.webp", "noext"}) {
        fixtures::writeBytes(folder / name, jpeg);
    }
    fs::create_directories(folder / "sub");
    fixtures::writeBytes(folder / "sub" / "g.png", jpeg);
    // Lists the folder and returns the file names relative to it, in reply order, so the cases
    // check order as well as membership.
    auto listed = [&](const std::string& members) {
        auto result = run("list_images", arguments(R"({"folder":)" + quoted(folder.path()) +
                                                   (members.empty() ? "" : "," + members) + "}"));
        std::vector<std::string> names;
        for (const std::string& file : strings(*result.data, "files")) {
            names.push_back(fs::path(file).lexically_relative(folder.path()).string());
        }
        return names;
    };
    using Names = std::vector<std::string>;
    const Names all = {"a.jpg", "b.jpeg", "c.JPG", "d.heic", "e.heif", "f.webp", "noext"};
    struct Case {
        std::string members;
        Names names;
    };
    // Every file shares the same JPEG bytes, so only names decide the type. Without types every
    // file is listed, even one with no extension. "JPG" matches jpg, jpeg and JPG, while "jpeg"
    // matches only jpeg, and ".HEIC" matches heic and heif. A types value that is not an array, or
    // has no string elements, filters nothing, and [""] picks files without an extension. The
    // files were just written, so "7d" and old dates keep them all, while "0h" and a future date
    // keep none; a non-string since is ignored.
    const Case cases[] = {
        {"", all},
        {R"("recursive":true)",
         {"a.jpg", "b.jpeg", "c.JPG", "d.heic", "e.heif", "f.webp", "noext", "sub/g.png"}},
        {R"("types":["JPG"])", {"a.jpg", "b.jpeg", "c.JPG"}},
        {R"("types":["jpeg"])", {"b.jpeg"}},
        {R"("types":[".HEIC"])", {"d.heic", "e.heif"}},
        {R"("types":"webp")", all},
        {R"("types":[5,true])", all},
        {R"("types":[""])", {"noext"}},
        {R"("since":"7d")", all},
        {R"("since":"2000-01-01")", all},
        {R"("since":"2000-01-01T00:00:00Z")", all},
        {R"("since":"0h")", {}},
        {R"("since":"2999-01-01")", {}},
        {R"("since":5)", all},
        {R"("since":"7d","types":["webp"])", {"f.webp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(listed(c.members), c.names);
    }
    // An unreadable since is refused even though the folder does not exist.
    for (const char* since : {"-3d", "5x", "soon", ""}) {
        EXPECT_EQ(failure("list_images", arguments(R"({"folder":"/nonexistent","since":")" +
                                                   std::string(since) + "\"}")),
                  "Could not understand since='" + std::string(since) + "'.");
    }
    EXPECT_EQ(failure("list_images", arguments(R"({"folder":5})")),
              "Missing required string argument 'folder'.");

    auto one = run("list_images",
                   arguments(R"({"folder":)" + quoted(folder.path()) + R"(,"types":["webp"]})"));
    // The text gives count, total size and folder, then one line per file with its size.
    EXPECT_EQ(one.text, "1 image(s), " + formatBytes(static_cast<int64_t>(jpeg.size())) + " in " +
                            folder.path().string() + ".\n- " + (folder / "f.webp").string() + " (" +
                            formatBytes(static_cast<int64_t>(jpeg.size())) + ")");
    EXPECT_EQ(number(*one.data, "bytes"), static_cast<int64_t>(jpeg.size()));

    // A missing folder lists nothing rather than failing.
    auto missing = run("list_images", arguments(R"({"folder":"/nonexistent/x"})"));
    EXPECT_EQ(missing.text, "0 image(s), Zero KB in /nonexistent/x.");
}

TEST(ListImagesAction, LongListsAreCut) {
    fixtures::TempFolder folder;
    for (int index = 0; index < 600; ++index) {
        fixtures::writeBytes(folder / ("i" + std::to_string(1000 + index) + ".png"), "x");
    }
    auto result = run("list_images", arguments(R"({"folder":)" + quoted(folder.path()) + "}"));
    // count keeps the full 600 while files holds only 500.
    EXPECT_EQ(number(*result.data, "count"), 600);
    EXPECT_EQ(strings(*result.data, "files").size(), 500u);
    // A header line, 50 file lines and the tail line make 51 newlines; 600 minus the 50 shown
    // gives "550 more".
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), '\n'), 51);
    EXPECT_EQ(result.text.substr(result.text.rfind('\n')), "\n- \u2026and 550 more");
}

TEST(ImageInfoAction, TypesLargestAndLocation) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe wide;
    wide.width = 64;
    wide.height = 48;
    fixtures::ImageRecipe tall = wide;
    std::swap(tall.width, tall.height);
    tall.gps = true;
    fixtures::write(folder / "a.png", fixtures::Kind::png, wide);
    fixtures::write(folder / "b.jpg", fixtures::Kind::jpeg, tall);
    fixtures::ImageRecipe small;
    small.width = 16;
    small.height = 16;
    fixtures::write(folder / "c.heic", fixtures::Kind::heic, small);
    fixtures::writeBytes(folder / "d.jpg", "not an image");
    // d.jpg is not an image, so it is left out of the count, the bytes and the types.
    auto result = run("image_info", arguments(R"({"paths":[)" + quoted(folder.path()) + "]}"));
    int64_t total = 0;
    for (const char* name : {"a.png", "b.jpg", "c.heic"}) {
        total += ImageEngine::fileSize(folder / name);
    }
    // Types are listed by name. a.png at 64×48 and b.jpg at 48×64 have the same pixel count, and
    // a.png is the one reported as largest.
    EXPECT_EQ(result.text, "3 image(s), " + formatBytes(total) +
                               ". Types: HEIC 1, JPEG 1, PNG 1. With GPS location: 1. Largest: "
                               "a.png 64\u00d748.");
    EXPECT_EQ(
        *result.data,
        JSONValue::object({{"count", 3},
                           {"bytes", total},
                           {"with_location", 1},
                           {"types", JSONValue::object({{"HEIC", 1}, {"JPEG", 1}, {"PNG", 1}})}}));

    fixtures::TempFolder empty;
    // An empty folder is not a failure: the text drops "Largest" and types is an empty object.
    auto nothing = run("image_info", arguments(R"({"paths":)" + quoted(empty.path()) + "}"));
    EXPECT_EQ(nothing.text, "0 image(s), Zero KB. Types: . With GPS location: 0.");
    EXPECT_EQ(*(*nothing.data)["types"], JSONValue(JSONValue::Object{}));
}

TEST(JobActions, StatusAndCancelThroughTheRegistry) {
    StatsFolder folder;
    VeltJobStore store;
    VeltJob older({"/a.jpg", "/b.jpg"}, ConvertOptions{});
    // Moving older back five minutes makes newer the job that "latest" resolves to.
    older.created -= std::chrono::minutes(5);
    older.state = VeltJob::State::done;
    older.done = 2;
    older.converted = 2;
    older.outputFolders = {"/Converted"};
    store.save(older);
    VeltJob newer({"/c.jpg", "/d.jpg"}, ConvertOptions{});
    store.save(newer);

    auto status = run("job_status", arguments(R"({"job_id":"latest"})"));
    EXPECT_EQ(status.text, newer.summary());
    EXPECT_EQ(*status.data, JSONValue::object({{"job_id", newer.id},
                                               {"state", "queued"},
                                               {"done", 0},
                                               {"total", 2},
                                               {"converted", 0},
                                               {"kept_original", 0},
                                               {"failed", 0},
                                               {"output_folders", JSONValue::array({})}}));
    EXPECT_EQ(strings(*run("job_status", arguments(R"({"job_id":")" + older.id + "\"}")).data,
                      "output_folders"),
              std::vector<std::string>{"/Converted"});
    // An unknown id and a path-like id both read as not found.
    EXPECT_EQ(failure("job_status", arguments(R"({"job_id":"j12345678"})")),
              "Job j12345678 not found.");
    EXPECT_EQ(failure("job_status", arguments(R"({"job_id":"../jobs/x"})")),
              "Job ../jobs/x not found.");
    EXPECT_EQ(failure("job_status", arguments(R"({"job_id":7})")),
              "Missing required string argument 'job_id'.");
    EXPECT_EQ(failure("cancel_job", {}), "Missing required argument 'job_id' for 'cancel_job'.");

    // A queued job is marked cancelled at once, while the background tests show a running job
    // staying in "running" until its runner stops.
    auto cancelled = run("cancel_job", arguments(R"({"job_id":"latest"})"));
    EXPECT_EQ(cancelled.text, "Stopping job " + newer.id +
                                  ". 0 of 2 image(s) were already processed and are kept.");
    EXPECT_EQ(*cancelled.data, JSONValue::object({{"job_id", newer.id}, {"state", "cancelled"}}));
    // A finished job cannot be cancelled.
    EXPECT_EQ(failure("cancel_job", arguments(R"({"job_id":")" + older.id + "\"}")),
              "Job " + older.id + " is already done.");
}

TEST(SavingsStatsAction, NegativeSavingsShowAsZero) {
    StatsFolder folder;
    fs::create_directories(folder.path());
    // The stored statistics show after larger than before: the text shows Zero KB saved while the
    // data keeps the negative difference of -2000.
    platform::writeFileAtomically(
        folder.stats(),
        R"({"files":2,"bytesBefore":1000,"bytesAfter":3000,"firstUse":"2025-03-04T12:00:00Z"})");
    auto result = run("savings_stats", {});
    EXPECT_EQ(result.text, "Converted 2 image(s) since Mar 4, 2025: " + formatBytes(1000) +
                               " \u2192 " + formatBytes(3000) + ", saved Zero KB.");
    EXPECT_EQ(*result.data, JSONValue::object({{"files", 2}, {"bytes_saved", -2000}}));
}
