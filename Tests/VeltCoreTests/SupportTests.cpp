/*
 * Checks VeltCore's shared value types and helpers: the output-format table and its parser,
 * encoder availability, default conversion options, how ConvertResult and VeltSummary count
 * written, kept and failed images, byte formatting, and the engine error type. Results are built
 * directly as aggregates in field order: source, output, bytesBefore, bytesAfter, error,
 * keptOriginal.
 */
#include "VeltCore/Support.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace velt;
namespace fs = std::filesystem;

TEST(Support, OutputFormatTable) {
    struct Case {
        OutputFormat format;
        const char* raw;
        const char* label;
        platform::ImageType type;
        bool lossy;
        bool alpha;
    };
    // Rows follow the order that allOutputFormats returns; the raw value doubles as the file
    // extension and must parse back to the same format.
    const Case cases[] = {
        {OutputFormat::jpg, "jpg", "JPG", platform::ImageType::jpeg, true, false},
        {OutputFormat::png, "png", "PNG", platform::ImageType::png, false, true},
        {OutputFormat::heic, "heic", "HEIC", platform::ImageType::heic, true, true},
        {OutputFormat::tiff, "tiff", "TIFF", platform::ImageType::tiff, false, true},
    };
    ASSERT_EQ(allOutputFormats().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allOutputFormats()[i], c.format);
        EXPECT_EQ(rawValue(c.format), c.raw);
        EXPECT_EQ(fileExtension(c.format), c.raw);
        EXPECT_EQ(label(c.format), c.label);
        EXPECT_EQ(utType(c.format), c.type);
        EXPECT_EQ(isLossy(c.format), c.lossy);
        EXPECT_EQ(supportsAlpha(c.format), c.alpha);
        EXPECT_EQ(outputFormatFromRawValue(c.raw), c.format);
    }
}

TEST(Support, RawValuesAreExactAndCaseSensitive) {
    // Parsing is exact, so any other case, aliases such as jpeg or tif, webp, empty text and
    // surrounding spaces all fail.
    for (const char* text : {"HEIC", "JPG", "jpeg", "webp", "tif", "", " png", "png "}) {
        EXPECT_EQ(outputFormatFromRawValue(text), std::nullopt) << text;
    }
}

TEST(Support, EncodersOfThisComputerAreFound) {
    // libjpeg, libpng and libtiff are always linked into libvips here; HEIC depends on the
    // HEVC encoder of libheif, which the development machines have.
    for (OutputFormat format : allOutputFormats()) {
        EXPECT_TRUE(isWritable(format)) << rawValue(format);
    }
}

TEST(Support, DefaultOptions) {
    const ConvertOptions options;
    EXPECT_EQ(options.format, OutputFormat::jpg);
    EXPECT_EQ(options.maxPixelSize, std::nullopt);
    // quality is a fraction, 0.85, not a percentage.
    EXPECT_DOUBLE_EQ(options.quality, 0.85);
    EXPECT_EQ(options.maxKB, std::nullopt);
    EXPECT_TRUE(options.stripLocation);
    EXPECT_FALSE(options.stripAllMetadata);
    EXPECT_EQ(options.outputDir, std::nullopt);
    EXPECT_TRUE(options.keepOriginalIfLarger);
    EXPECT_TRUE(options.keepFileDates);
}

namespace {

// A written result whose source is /src plus the output's file name.
ConvertResult written(const fs::path& output, int64_t before, int64_t after) {
    return {"/src/" + output.filename().string(), output, before, after, std::nullopt, false};
}

ConvertResult keptResult(int64_t size) {
    return {"/src/kept.jpg", std::nullopt, size, size, std::nullopt, true};
}

ConvertResult failure(int64_t before) {
    return {"/src/bad.jpg", std::nullopt, before, 0, std::string("Could not decode image."), false};
}

} // namespace

TEST(Support, SavedCountsOnlyWrittenResults) {
    EXPECT_EQ(written("/o/a.jpg", 1000, 400).saved(), 600);
    EXPECT_EQ(written("/o/a.jpg", 1000, 1500).saved(), -500);
    EXPECT_EQ(keptResult(1000).saved(), 0);
    // saved is before minus after only for written results; kept and failed results give 0 even
    // when before and after differ.
    EXPECT_EQ(failure(1000).saved(), 0);
}

TEST(Support, EmptySummary) {
    const VeltSummary summary;
    EXPECT_EQ(summary.converted(), 0);
    EXPECT_EQ(summary.bytesBefore(), 0);
    EXPECT_EQ(summary.bytesAfter(), 0);
    EXPECT_TRUE(summary.kept().empty());
    EXPECT_TRUE(summary.failed().empty());
    EXPECT_TRUE(summary.outputDirs().empty());
}

TEST(Support, SummaryCountsWrittenKeptAndFailedApart) {
    const VeltSummary summary{
        {written("/o/Converted/a.jpg", 5000, 2000), keptResult(3000), failure(700)}};
    EXPECT_EQ(summary.converted(), 1);
    EXPECT_EQ(summary.bytesBefore(), 5000);
    EXPECT_EQ(summary.bytesAfter(), 2000);
    ASSERT_EQ(summary.kept().size(), 1u);
    EXPECT_EQ(summary.kept()[0], keptResult(3000));
    ASSERT_EQ(summary.failed().size(), 1u);
    EXPECT_EQ(summary.failed()[0], failure(700));
    // outputDirs lists the parent folders of written outputs only.
    EXPECT_EQ(summary.outputDirs(), std::vector<fs::path>{"/o/Converted"});
}

TEST(Support, OutputDirsAreUniqueAndSortedByPathText) {
    const VeltSummary summary{
        {written("/b/Converted/1.jpg", 10, 5), written("/a/Converted/2.jpg", 10, 5),
         written("/b/Converted/3.jpg", 10, 5), written("/a/Converted/4.jpg", 10, 5),
         written("/B/Converted/5.jpg", 10, 5)}};
    // Duplicates collapse and the order is by path text, so the uppercase /B sorts before /a.
    EXPECT_EQ(summary.outputDirs(),
              (std::vector<fs::path>{"/B/Converted", "/a/Converted", "/b/Converted"}));
}

TEST(Support, FormatBytesInFileStyle) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // Decimal units of 1000: whole KB, one decimal for MB, two for GB and above, with trailing
    // zeros dropped and halves rounded up, so 1499 is 1 KB and 1500 is 2 KB. A value that rounds
    // to 1000 of a unit moves up, so 999,500 is 1 MB. Zero reads Zero KB, 1 is singular, and
    // negatives mirror positives down to the int64 minimum.
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {999'999, "1 MB"},
        {1'000'000, "1 MB"},
        {1'049'999, "1 MB"},
        {1'050'000, "1.1 MB"},
        {1'200'000, "1.2 MB"},
        {12'345'678, "12.3 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {1'500'000'000, "1.5 GB"},
        {2'000'000'000, "2 GB"},
        {1'005'000'000'000, "1.01 TB"},
        {std::numeric_limits<int64_t>::max(), "9.22 EB"},
        {-1, "-1 byte"},
        {-1500, "-2 KB"},
        {std::numeric_limits<int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    }
}

TEST(Support, EngineErrorDescriptionIsTheMessage) {
    // what() and errorDescription() both give the constructor's message.
    const EngineError error("File is empty (0 bytes).");
    EXPECT_STREQ(error.what(), "File is empty (0 bytes).");
    EXPECT_EQ(error.errorDescription(), "File is empty (0 bytes).");
}
