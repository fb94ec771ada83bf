/*
 * Runs ImageEngine::convert end to end on images made by the fixture helpers, then reads each
 * output back with vips and the tag reader to check its pixels, size and metadata. Each test makes
 * a TempFolder and writes a source into it. It then starts from the options() defaults, changes
 * one or two fields, and passes the ConvertResult through expectWritten before looking at the file
 * itself. The cases cover resize limits, orientation and metadata choices, alpha flattening, when
 * the original is kept, free output names under parallel calls, the size-target search, copied
 * file dates, and the messages for bad input or an unwritable folder. Unless outputDir is set, the
 * assertions expect outputs in a "Converted" folder beside the source.
 */
#include "VeltCore/ImageEngine.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixtures::hasGroup;
using fixtures::Kind;
using fixtures::load;
using fixtures::tags;
using velt::ConvertOptions;
using velt::ConvertResult;
using velt::OutputFormat;
namespace ImageEngine = velt::ImageEngine;

// Returns the folder's entry names in sorted order. The error_code overload is used and its error
// ignored, so a folder that does not exist gives an empty list instead of throwing; the tests rely
// on this to check that nothing was left behind.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> result;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
}

// Sets only the format. Every other field keeps its default, and the tests depend on those
// defaults: the original is kept when the output would be larger, and outputs go to "Converted".
ConvertOptions options(OutputFormat format) {
    ConvertOptions result;
    result.format = format;
    return result;
}

// Camera make, model, capture date and GPS are all set, so the metadata tests can see which of
// them reach the output.
fixtures::ImageRecipe photo(int width = 400, int height = 300) {
    fixtures::ImageRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.make = "Quenor";
    recipe.model = "Q1";
    recipe.dateTimeOriginal = "2024:05:06 07:08:09";
    recipe.gps = true;
    return recipe;
}

// Used wherever output size matters to the outcome, such as the keep-original rule and the
// size-target search.
fixtures::ImageRecipe noisy(int width, int height) {
    fixtures::ImageRecipe recipe;
    recipe.width = width;
    recipe.height = height;
    recipe.noisy = true;
    return recipe;
}

// The checks use ASSERT, so callers wrap this in ASSERT_NO_FATAL_FAILURE to stop the test as well.
// The streamed *result.error is only evaluated when the first assertion fails, which is exactly
// when error holds a value. bytesAfter must equal the real size of the file on disk.
void expectWritten(const ConvertResult& result) {
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_TRUE(result.output) << "kept original: " << result.keptOriginal;
    EXPECT_FALSE(result.keptOriginal);
    EXPECT_EQ(result.bytesAfter, static_cast<int64_t>(fs::file_size(*result.output)));
}

} // namespace

TEST(ImageEngineConvert, ResizesToTheLongestEdgeButNeverEnlarges) {
    fixtures::TempFolder dir;
    const auto source = fixtures::write(dir / "wide.png", Kind::png, photo(400, 300));
    struct Case {
        std::optional<int64_t> maxPixelSize;
        int width;
        int height;
    };
    // For the 400x300 source, a limit of 200 scales the long edge down and keeps the aspect ratio,
    // giving 200x150. A limit of 8000 would enlarge the image, so 400x300 stays. No value, 0 and
    // -5 all mean no limit.
    for (const Case& c : {Case{200, 200, 150}, Case{8000, 400, 300}, Case{std::nullopt, 400, 300},
                          Case{0, 400, 300}, Case{-5, 400, 300}}) {
        // A missing limit shows as -1 in the trace.
        SCOPED_TRACE(c.maxPixelSize.value_or(-1));
        ConvertOptions jpg = options(OutputFormat::jpg);
        jpg.maxPixelSize = c.maxPixelSize;
        const ConvertResult result = ImageEngine::convert(source, jpg);
        ASSERT_NO_FATAL_FAILURE(expectWritten(result));
        const vips::VImage out = load(*result.output);
        EXPECT_EQ(out.width(), c.width);
        EXPECT_EQ(out.height(), c.height);
        // Removing the output keeps the Converted folder free, so every case writes under the same
        // name.
        fs::remove(*result.output);
    }
}

TEST(ImageEngineConvert, TurnsPhotoUprightAndCarriesChosenMetadata) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe = photo(400, 300);
    // In EXIF, orientation 6 means the stored pixels must be turned 90 degrees to display upright.
    // The output is therefore 300x400, and its Orientation tag is reset to 1.
    recipe.orientation = 6;
    const auto source = fixtures::write(dir / "IMG_7.JPG", Kind::jpeg, recipe);

    struct Case {
        const char* name;
        OutputFormat format;
        bool stripLocation;
        bool stripAll;
        bool camera; // make, model and capture date carried
        bool location;
    };
    // The last case shows that stripAllMetadata wins over stripLocation being false, so the GPS
    // data goes too.
    const Case cases[] = {
        {"jpg without location", OutputFormat::jpg, true, false, true, false},
        {"jpg with location", OutputFormat::jpg, false, false, true, true},
        {"heic without location", OutputFormat::heic, true, false, true, false},
        {"tiff without location", OutputFormat::tiff, true, false, true, false},
        {"png strip all", OutputFormat::png, true, true, false, false},
        {"jpg strip all keeps no location either", OutputFormat::jpg, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertOptions settings = options(c.format);
        settings.stripLocation = c.stripLocation;
        settings.stripAllMetadata = c.stripAll;
        const ConvertResult result = ImageEngine::convert(source, settings);
        ASSERT_NO_FATAL_FAILURE(expectWritten(result));
        // The output folder defaults to "Converted" next to the source. The stem is kept while the
        // extension follows the format.
        EXPECT_EQ(result.output->parent_path(), dir / "Converted");
        EXPECT_EQ(result.output->stem(), "IMG_7");
        const vips::VImage out = load(*result.output);
        EXPECT_EQ(out.width(), 300);
        EXPECT_EQ(out.height(), 400);
        auto found = tags(*result.output);
        EXPECT_EQ(found["IFD0:Orientation"], "1");
        // No case carries XMP, whatever the strip settings.
        EXPECT_FALSE(hasGroup(found, "XMP"));
        EXPECT_EQ(hasGroup(found, "GPS"), c.location);
        if (c.camera) {
            EXPECT_EQ(found["IFD0:Make"], "Quenor");
            EXPECT_EQ(found["IFD0:Model"], "Q1");
            EXPECT_EQ(found["ExifIFD:DateTimeOriginal"], "2024:05:06 07:08:09");
        } else {
            // The exact map comparison proves that no other tag survives a full strip, only
            // Orientation set to 1.
            const std::map<std::string, std::string> onlyOrientation = {{"IFD0:Orientation", "1"}};
            EXPECT_EQ(found, onlyOrientation);
        }
        fs::remove(*result.output);
    }
}

TEST(ImageEngineConvert, FlattensAlphaOnWhiteForJpgOnly) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe;
    recipe.alpha = true; // the right half is transparent
    const auto source = fixtures::write(dir / "logo.png", Kind::png, recipe);
    for (OutputFormat format : {OutputFormat::jpg, OutputFormat::png, OutputFormat::tiff}) {
        SCOPED_TRACE(velt::label(format));
        ConvertOptions settings = options(format);
        // Without this, a PNG or TIFF source re-encoded to its own format could be kept rather
        // than written.
        settings.keepOriginalIfLarger = false;
        const ConvertResult result = ImageEngine::convert(source, settings);
        ASSERT_NO_FATAL_FAILURE(expectWritten(result));
        const vips::VImage out = load(*result.output);
        if (format == OutputFormat::jpg) {
            EXPECT_FALSE(out.has_alpha());
            // The point at x 60 lies in the transparent right half. For JPEG it must come out near
            // white; the margin above 245 allows for compression error.
            const auto right = out.getpoint(60, 20);
            EXPECT_GT(right[0], 245);
            EXPECT_GT(right[1], 245);
            EXPECT_GT(right[2], 245);
        } else {
            ASSERT_TRUE(out.has_alpha());
            // PNG and TIFF keep the alpha channel: the right half stays fully transparent and the
            // left edge at x 2 stays opaque.
            EXPECT_EQ(out.getpoint(60, 20)[3], 0);
            EXPECT_EQ(out.getpoint(2, 20)[3], 255);
        }
    }
}

TEST(ImageEngineConvert, KeepsTheOriginalOnlyWhenNothingWouldImprove) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe = noisy(200, 150);
    recipe.quality = 60; // re-encoding at 0.85 makes it larger
    const auto jpeg = fixtures::write(dir / "small.jpg", Kind::jpeg, recipe);
    const auto png = fixtures::write(dir / "photo.png", Kind::png, noisy(200, 150));
    const int64_t jpegSize = static_cast<int64_t>(fs::file_size(jpeg));

    // The source is JPEG, the target is JPEG, the size is unchanged and keepOriginalIfLarger is on
    // by default, so a larger re-encode is dropped. No output is written, the Converted folder is
    // never created, and both byte counts equal the source size.
    const ConvertResult kept = ImageEngine::convert(jpeg, options(OutputFormat::jpg));
    EXPECT_TRUE(kept.keptOriginal);
    EXPECT_FALSE(kept.output);
    EXPECT_FALSE(kept.error);
    EXPECT_EQ(kept.bytesBefore, jpegSize);
    EXPECT_EQ(kept.bytesAfter, jpegSize);
    EXPECT_FALSE(fs::exists(dir / "Converted"));

    ConvertOptions smaller = options(OutputFormat::jpg);
    // 199 is below the 200-pixel width, so a resize happens and the file is written even though a
    // plain re-encode would be larger.
    smaller.maxPixelSize = 199;
    ASSERT_NO_FATAL_FAILURE(expectWritten(ImageEngine::convert(jpeg, smaller)));

    ConvertOptions always = options(OutputFormat::jpg);
    // Turning the rule off forces a write of the larger file.
    always.keepOriginalIfLarger = false;
    ASSERT_NO_FATAL_FAILURE(expectWritten(ImageEngine::convert(jpeg, always)));

    // A PNG becomes a JPEG even when that is larger: the type changes.
    ConvertOptions best = options(OutputFormat::jpg);
    // The highest quality makes the JPEG as large as it can be. It is still written because the
    // source type differs.
    best.quality = 1.0;
    const ConvertResult changed = ImageEngine::convert(png, best);
    ASSERT_NO_FATAL_FAILURE(expectWritten(changed));
}

TEST(ImageEngineConvert, TakesFreeNamesAndNeverOverwritesASource) {
    fixtures::TempFolder dir;
    const auto source = fixtures::write(dir / "photo.jpg", Kind::jpeg, photo(120, 90));
    const std::string original = fixtures::readBytes(source);
    ConvertOptions here = options(OutputFormat::jpg);
    // Writing into the source's own folder makes the plain name collide with the source, so " (1)"
    // is added before the extension.
    here.outputDir = dir.path();
    here.keepOriginalIfLarger = false;
    const ConvertResult first = ImageEngine::convert(source, here);
    ASSERT_NO_FATAL_FAILURE(expectWritten(first));
    EXPECT_EQ(*first.output, dir / "photo (1).jpg");
    // The source must be unchanged byte for byte after the output lands beside it.
    EXPECT_EQ(fixtures::readBytes(source), original);

    ConvertOptions converted = options(OutputFormat::jpg);
    converted.keepOriginalIfLarger = false;
    // The first output is not removed, so the second call finds photo.jpg taken and gets "photo
    // (1).jpg".
    EXPECT_EQ(*ImageEngine::convert(source, converted).output, dir / "Converted" / "photo.jpg");
    EXPECT_EQ(*ImageEngine::convert(source, converted).output, dir / "Converted" / "photo (1).jpg");
}

TEST(ImageEngineConvert, SimultaneousConversionsToOneNameKeepBothOutputs) {
    fixtures::TempFolder dir;
    std::vector<fs::path> sources;
    const Kind kinds[] = {Kind::png, Kind::heic, Kind::tiff, Kind::webp};
    const char* extensions[] = {"png", "heic", "tiff", "webp"};
    // This builds three rounds of four formats, each round in its own folder. All twelve sources
    // have the stem "photo", so every conversion aims at out/photo.jpg.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < 4; ++i) {
            const fs::path folder = dir / ("r" + std::to_string(round));
            fs::create_directories(folder);
            sources.push_back(fixtures::write(folder / (std::string("photo.") + extensions[i]),
                                              kinds[i], photo(64, 48)));
        }
    }
    ConvertOptions shared = options(OutputFormat::jpg);
    shared.outputDir = dir / "out";
    // Results are sized in advance and each thread writes only its own slot, so the threads need
    // no lock.
    std::vector<ConvertResult> results(sources.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sources.size(); ++i) {
        // i is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, i] { results[i] = ImageEngine::convert(sources[i], shared); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<fs::path> outputs;
    for (const auto& result : results) {
        ASSERT_NO_FATAL_FAILURE(expectWritten(result));
        outputs.insert(*result.output);
    }
    // Twelve distinct output paths mean no two conversions claimed the same name.
    EXPECT_EQ(outputs.size(), sources.size());
    // The entry count equals the output count, so no temporary or half-written file remains.
    EXPECT_EQ(names(dir / "out").size(), sources.size()); // no temporary file left
}

TEST(ImageEngineConvert, SizeTargetSearchLowersQualityThenEdgeWithinBounds) {
    fixtures::TempFolder dir;
    const auto source = fixtures::write(dir / "noise.png", Kind::png, noisy(300, 200));

    // A limit that a lower quality meets: same size, within the limit.
    ConvertOptions jpg = options(OutputFormat::jpg);
    // maxKB counts units of 1024 bytes, so the limit is 30 * 1024 bytes.
    jpg.maxKB = 30;
    const ConvertResult fitted = ImageEngine::convert(source, jpg);
    ASSERT_NO_FATAL_FAILURE(expectWritten(fitted));
    EXPECT_LE(fitted.bytesAfter, 30 * 1024);
    // An unchanged width shows that lowering the quality alone met the limit.
    EXPECT_EQ(load(*fitted.output).width(), 300);

    // A lossless format cannot lower quality: only up to 6 downscales, never below 64 pixels,
    // and the last bytes are written even when they still do not fit.
    ConvertOptions png = options(OutputFormat::png);
    png.maxKB = 1;
    const ConvertResult floor = ImageEngine::convert(source, png);
    ASSERT_NO_FATAL_FAILURE(expectWritten(floor));
    EXPECT_EQ(load(*floor.output).width(), 64);
    // Being larger than 1024 bytes confirms the last attempt was written even though it missed the
    // target.
    EXPECT_GT(floor.bytesAfter, 1024);

    // An image already below 65 pixels is written as it is.
    const auto tiny = fixtures::write(dir / "tiny.png", Kind::png, noisy(60, 40));
    // Without this, re-encoding the tiny PNG as PNG might keep the original and write no output.
    png.keepOriginalIfLarger = false;
    const ConvertResult small = ImageEngine::convert(tiny, png);
    ASSERT_NO_FATAL_FAILURE(expectWritten(small));
    EXPECT_EQ(load(*small.output).width(), 60);

    // Limits that cannot overflow, and a quality already at the floor skips the search.
    ConvertOptions huge = options(OutputFormat::jpg);
    // Turning this limit into bytes must not overflow into a small or negative bound. An unchanged
    // width of 300 shows the search never started.
    huge.maxKB = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(load(*ImageEngine::convert(source, huge).output).width(), 300);
    ConvertOptions lowest = options(OutputFormat::jpg);
    // With quality already at its floor, the search goes straight to shrinking the edge, and the
    // narrower output confirms it.
    lowest.quality = 0.05;
    lowest.maxKB = 1;
    const ConvertResult scaled = ImageEngine::convert(source, lowest);
    ASSERT_NO_FATAL_FAILURE(expectWritten(scaled));
    EXPECT_LT(load(*scaled.output).width(), 300);
}

TEST(ImageEngineConvert, GivesTheOutputTheSourceModificationDate) {
    fixtures::TempFolder dir;
    const auto source = fixtures::write(dir / "old.png", Kind::png, photo(64, 48));
    // In utimensat, the first entry is the access time and the second the modification time. The
    // nanosecond part checks that sub-second precision is copied.
    const struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 123'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    for (bool keep : {true, false}) {
        ConvertOptions settings = options(OutputFormat::jpg);
        settings.keepFileDates = keep;
        const ConvertResult result = ImageEngine::convert(source, settings);
        ASSERT_NO_FATAL_FAILURE(expectWritten(result));
        struct stat info {};
        ASSERT_EQ(::stat(result.output->c_str(), &info), 0);
        if (keep) {
            EXPECT_EQ(info.st_mtim.tv_sec, 1'500'000'000);
            EXPECT_EQ(info.st_mtim.tv_nsec, 123'000'000);
        } else {
            // With keepFileDates off, the output keeps the time it was written, which is later
            // than the fixed source time.
            EXPECT_GT(info.st_mtim.tv_sec, 1'500'000'000);
        }
    }
}

TEST(ImageEngineConvert, BadInputGivesItsMessageAndWritesNothing) {
    fixtures::TempFolder dir;
    const std::string decodeFailed = "Could not decode image.";
    const std::string notImage = "Not an image, or the file is damaged.";
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> messages; // any of them
    };
    std::vector<Case> cases = {
        {"empty.jpg", "", {"File is empty (0 bytes)."}},
        {"notes.jpg", "Shopping list: milk, bread.\n", {notImage}},
    };
    // A PNG header that claims 100000 x 100000 pixels over a few bytes of data.
    std::string huge = fixtures::encode(Kind::png);
    const unsigned char size[8] = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0};
    // In a PNG, width and height begin at byte 16, after the 8-byte signature and the IHDR length
    // and type. These 8 bytes overwrite both dimensions.
    huge.replace(16, 8, reinterpret_cast<const char*>(size), 8);
    cases.push_back({"huge.png", huge, {decodeFailed, notImage}});
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::jpeg, "jpg"}, {Kind::png, "png"}, {Kind::tiff, "tif"},  {Kind::webp, "webp"},
        {Kind::gif, "gif"},  {Kind::bmp, "bmp"}, {Kind::heic, "heic"}, {Kind::avif, "avif"}};
    for (const auto& [kind, extension] : kinds) {
        const std::string whole = fixtures::encode(kind, noisy(96, 96));
        // The first half of a valid file gives a truncated stream for each format.
        cases.push_back({std::string("truncated.") + extension,
                         whole.substr(0, whole.size() / 2),
                         {decodeFailed, notImage}});
        std::string corrupt = whole;
        for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 64; ++i) {
            // 64 bytes starting a third of the way into the file are changed, and the start of the
            // file is left as written.
            corrupt[i] = static_cast<char>(0xA5 ^ corrupt[i]);
        }
        cases.push_back({std::string("corrupt.") + extension,
                         corrupt,
                         {decodeFailed, notImage, ""}}); // may still decode: no crash is the bar
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = fixtures::writeBytes(dir / c.name, c.bytes);
        const ConvertResult result = ImageEngine::convert(file, options(OutputFormat::jpg));
        // bytesBefore reports the source size even when conversion fails.
        EXPECT_EQ(result.bytesBefore, static_cast<int64_t>(c.bytes.size()));
        // An empty string stands for success, which matches the "" entry allowed for the corrupted
        // cases.
        const std::string message = result.error.value_or("");
        EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end())
            << message;
        // A failure writes nothing and reports 0 bytes after. A corrupted file that still decoded
        // leaves an output, which is removed so the next check holds.
        if (result.error) {
            EXPECT_FALSE(result.output);
            EXPECT_EQ(result.bytesAfter, 0);
        } else if (result.output) {
            fs::remove(*result.output);
        }
        // This passes whether Converted was never created or was left empty, because names()
        // returns nothing for a missing folder.
        EXPECT_TRUE(names(dir / "Converted").empty());
    }

    // A folder where a file is expected has no readable size either.
    fs::create_directory(dir / "folder.jpg");
    EXPECT_EQ(ImageEngine::convert(dir / "folder.jpg", options(OutputFormat::jpg)).error,
              "File is empty (0 bytes).");

    // A missing file is reported the same way, with bytesBefore 0.
    const ConvertResult vanished =
        ImageEngine::convert(dir / "gone.jpg", options(OutputFormat::jpg));
    EXPECT_EQ(vanished.error, "File is empty (0 bytes).");
    EXPECT_EQ(vanished.bytesBefore, 0);

    if (::geteuid() != 0) { // root reads everything
        const auto locked = fixtures::write(dir / "locked.jpg", Kind::jpeg);
        // With all permissions removed, reading fails. Only the failure is checked here, not its
        // wording.
        fs::permissions(locked, fs::perms::none);
        const ConvertResult unreadable = ImageEngine::convert(locked, options(OutputFormat::jpg));
        EXPECT_TRUE(unreadable.error);
        EXPECT_FALSE(unreadable.output);
    }
}

TEST(ImageEngineConvert, ReportsAnUnwritableOutputFolder) {
    fixtures::TempFolder dir;
    const auto source = fixtures::write(dir / "photo.png", Kind::png, photo(64, 48));
    // A plain file named blocker means that blocker/out can never be created as a folder.
    fixtures::writeBytes(dir / "blocker", "a file where a folder should be");
    ConvertOptions settings = options(OutputFormat::jpg);
    settings.outputDir = dir / "blocker" / "out";
    const ConvertResult result = ImageEngine::convert(source, settings);
    ASSERT_TRUE(result.error);
    // The message must name the path that blocked the write.
    EXPECT_NE(result.error->find("blocker"), std::string::npos) << *result.error;
    EXPECT_FALSE(result.output);
    EXPECT_EQ(result.bytesAfter, 0);
}
