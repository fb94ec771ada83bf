/*
 * Exercises ImageEngine::stripLocation on generated photos, both rewriting the file in place and
 * writing a clean copy into a Converted folder or a chosen folder. Each test builds its fixtures
 * in a TempFolder, keeps a byte copy of the input where later checks need it, and calls
 * stripLocation. It then checks the ConvertResult against the disk: no GPS according to exiftool,
 * camera tags and pixels unchanged, and byte counts matching file sizes. Failure cases check that
 * the error text is exact, that no output is reported and that the input bytes are untouched.
 */
#include "VeltCore/ImageEngine.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using fixtures::Kind;
namespace ImageEngine = velt::ImageEngine;

// Exact message expected when in-place stripping meets a file without write permission; it is
// compared with EXPECT_EQ, so the wording must match the engine's exactly.
const std::string kReadOnly =
    "File is read-only; not changed. Turn off in_place to save a clean copy instead.";
// Exact message expected for types the engine refuses to rewrite, shared by the GIF and BMP cases.
const std::string kCannotRewrite = "This format cannot be rewritten; convert it instead.";

// Recipe for a small noisy photo with known Make, Model and DateTimeOriginal, so later checks can
// see those tags survive; gps=false gives the same photo without location.
fixtures::ImageRecipe photo(bool gps = true) {
    fixtures::ImageRecipe recipe;
    recipe.width = 120;
    recipe.height = 80;
    recipe.noisy = true;
    recipe.make = "Quenor";
    recipe.model = "Q1";
    recipe.dateTimeOriginal = "2024:05:06 07:08:09";
    recipe.gps = gps;
    return recipe;
}

// With -s3 exiftool prints only values, so any output at all means some GPS tag remains, either in
// the GPS group or as an XMP-exif GPS tag; -a lets duplicate tags all be listed.
bool hasGPS(const fs::path& file) {
    return !fixtures::exiftool(file, "-s3 -a -GPS:all -XMP-exif:GPS*").empty();
}

// Make, Model and DateTimeOriginal values, one per line, compared as one string to prove stripping
// kept them.
std::string camera(const fs::path& file) {
    return fixtures::exiftool(file, "-s3 -Make -Model -DateTimeOriginal");
}

// Largest absolute difference of any pixel band between two decoded images. A differing width,
// height or band count returns 1e9, so a comparison with 0.0 fails.
double pixelDifference(const fs::path& a, const fs::path& b) {
    const vips::VImage x = vips::VImage::new_from_file(a.c_str()).copy_memory();
    const vips::VImage y = vips::VImage::new_from_file(b.c_str()).copy_memory();
    if (x.width() != y.width() || x.height() != y.height() || x.bands() != y.bands()) {
        return 1e9;
    }
    return (x - y).abs().max();
}

// Permission, setuid, setgid and sticky bits, with the file-type bits masked off by 07777; the
// stat result is not checked, so a missing file gives 0.
mode_t modeOf(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
}

} // namespace

TEST(ImageEngineStrip, InPlaceRemovesLocationOfEveryWritableType) {
    struct Case {
        Kind kind;
        const char* name;
    };
    // One file per type that stripLocation rewrites; GIF and BMP are left out because the failure
    // test shows they are refused.
    const Case cases[] = {{Kind::jpeg, "IMG_1.JPG"},  {Kind::png, "shot.png"},
                          {Kind::tiff, "scan.tif"},   {Kind::webp, "web.webp"},
                          {Kind::heic, "IMG_2.HEIC"}, {Kind::avif, "pic.avif"}};
    fixtures::TempFolder folder;
    for (const Case& c : cases) {
        const fs::path url = fixtures::write(folder / c.name, c.kind, photo());
        // Byte copy taken before stripping, because in-place mode overwrites url and the checks
        // compare size, tags and pixels against the input.
        const fs::path original = fixtures::writeBytes(folder / ("original-" + std::string(c.name)),
                                                       fixtures::readBytes(url));
        // Guards the fixture: if no GPS were present, the later absence check would prove nothing.
        ASSERT_TRUE(hasGPS(url)) << c.name;

        const velt::ConvertResult result = ImageEngine::stripLocation(url, true, std::nullopt);

        ASSERT_FALSE(result.error) << c.name << ": " << *result.error;
        EXPECT_EQ(result.output, url) << c.name;
        EXPECT_EQ(result.source, url);
        // bytesBefore is the input size, read from the copy since url has been rewritten.
        EXPECT_EQ(result.bytesBefore, static_cast<int64_t>(fs::file_size(original)));
        EXPECT_EQ(result.bytesAfter, static_cast<int64_t>(fs::file_size(url)));
        EXPECT_FALSE(result.keptOriginal);
        EXPECT_FALSE(hasGPS(url)) << c.name;
        EXPECT_EQ(camera(url), camera(original)) << c.name;
        // A zero pixel difference shows the image data came through unchanged.
        EXPECT_EQ(pixelDifference(url, original), 0.0) << c.name;
        // In-place mode must not create the output folder.
        EXPECT_FALSE(fs::exists(folder / ImageEngine::outputFolderName));
    }
}

TEST(ImageEngineStrip, CleanCopyKeepsOriginalAndTakesFreeNames) {
    fixtures::TempFolder folder;
    const fs::path url = fixtures::write(folder / "IMG_4.JPG", Kind::jpeg, photo());
    const std::string before = fixtures::readBytes(url);

    // Two clean copies of the same file: the first takes the plain name in folder/Converted, and
    // the second finds it taken and gets " (1)" before the extension.
    const velt::ConvertResult first = ImageEngine::stripLocation(url, false, std::nullopt);
    const velt::ConvertResult second = ImageEngine::stripLocation(url, false, std::nullopt);

    const fs::path converted = folder / "Converted";
    ASSERT_FALSE(first.error) << *first.error;
    ASSERT_FALSE(second.error) << *second.error;
    EXPECT_EQ(first.output, converted / "IMG_4.JPG");
    EXPECT_EQ(second.output, converted / "IMG_4 (1).JPG");
    // Copy mode leaves the source unchanged byte for byte, location included.
    EXPECT_EQ(fixtures::readBytes(url), before);
    EXPECT_TRUE(hasGPS(url));
    EXPECT_FALSE(hasGPS(*first.output));
    EXPECT_EQ(first.bytesAfter, static_cast<int64_t>(fs::file_size(*first.output)));
    // Stripping the same input twice gives identical bytes.
    EXPECT_EQ(fixtures::readBytes(*first.output), fixtures::readBytes(*second.output));

    // An explicit output folder two levels below one that exists; the copy keeps the plain name
    // there because nothing occupies it.
    const fs::path elsewhere = folder / "out" / "deeper";
    const velt::ConvertResult third = ImageEngine::stripLocation(url, false, elsewhere);
    EXPECT_EQ(third.output, elsewhere / "IMG_4.JPG");
}

TEST(ImageEngineStrip, CleanCopyNeverReplacesWhatHasTheName) {
    fixtures::TempFolder folder;
    const fs::path url = fixtures::write(folder / "a.png", Kind::png, photo());
    // Occupies the first two candidate names with a regular file of other content and a symlink to
    // a path that does not exist. The dangling link must still count as taken, so the result goes
    // to "a (2).png" and neither occupant is changed.
    fs::create_directory(folder / "Converted");
    fixtures::writeBytes(folder / "Converted" / "a.png", "someone else's file");
    fs::create_symlink(folder / "nowhere", folder / "Converted" / "a (1).png");

    const velt::ConvertResult result = ImageEngine::stripLocation(url, false, std::nullopt);

    EXPECT_EQ(result.output, folder / "Converted" / "a (2).png");
    EXPECT_EQ(fixtures::readBytes(folder / "Converted" / "a.png"), "someone else's file");
    EXPECT_TRUE(fs::is_symlink(folder / "Converted" / "a (1).png"));
}

TEST(ImageEngineStrip, ReadOnlyFileInPlaceIsLeftAloneButCanBeCopied) {
    fixtures::TempFolder folder;
    const fs::path url = fixtures::write(folder / "locked.jpg", Kind::jpeg, photo());
    const std::string before = fixtures::readBytes(url);
    // 0444 removes write permission for everyone; the chmod result is asserted so a failed setup
    // cannot pass as a refusal.
    ASSERT_EQ(::chmod(url.c_str(), 0444), 0);

    const velt::ConvertResult inPlace = ImageEngine::stripLocation(url, true, std::nullopt);
    EXPECT_EQ(inPlace.error, kReadOnly);
    EXPECT_FALSE(inPlace.output);
    // On refusal bytesAfter is 0, while bytesBefore still reports the input size.
    EXPECT_EQ(inPlace.bytesAfter, 0);
    EXPECT_EQ(inPlace.bytesBefore, static_cast<int64_t>(before.size()));
    EXPECT_EQ(fixtures::readBytes(url), before);
    EXPECT_FALSE(fs::exists(folder / "Converted"));

    // Copy mode only reads the source, so the same read-only file can still be cleaned into
    // Converted.
    const velt::ConvertResult copy = ImageEngine::stripLocation(url, false, std::nullopt);
    ASSERT_FALSE(copy.error) << *copy.error;
    EXPECT_FALSE(hasGPS(*copy.output));
}

TEST(ImageEngineStrip, InPlaceKeepsPermissionBits) {
    fixtures::TempFolder folder;
    const fs::path url = fixtures::write(folder / "private.heic", Kind::heic, photo());
    // An explicit mode set on the source; after the in-place rewrite the file must report exactly
    // these bits.
    ASSERT_EQ(::chmod(url.c_str(), 0640), 0);

    const velt::ConvertResult result = ImageEngine::stripLocation(url, true, std::nullopt);

    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(modeOf(url), 0640u);
    EXPECT_FALSE(hasGPS(url));
}

// Replacing the link itself would leave the photo with its location while reporting success.
TEST(ImageEngineStrip, InPlaceThroughSymlinkRewritesRealFileAndKeepsLink) {
    fixtures::TempFolder folder;
    fs::create_directory(folder / "library");
    const fs::path real = fixtures::write(folder / "library" / "photo.jpg", Kind::jpeg, photo());
    const fs::path link = folder / "link.jpg";
    fs::create_symlink(real, link);

    // The link path is passed in, and the result must report that same path as output.
    const velt::ConvertResult result = ImageEngine::stripLocation(link, true, std::nullopt);

    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.output, link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_FALSE(hasGPS(real));
    // Exact exiftool output for the recipe's camera tags, one value per line, read from the real
    // file behind the link.
    EXPECT_EQ(camera(real), "Quenor\nQ1\n2024:05:06 07:08:09\n");
}

TEST(ImageEngineStrip, PhotoWithoutLocationIsStillWritten) {
    fixtures::TempFolder folder;
    // photo(false) has no GPS, so there is nothing to remove.
    const fs::path url = fixtures::write(folder / "plain.jpg", Kind::jpeg, photo(false));
    const std::string before = fixtures::readBytes(url);

    const velt::ConvertResult result = ImageEngine::stripLocation(url, false, std::nullopt);

    ASSERT_FALSE(result.error) << *result.error;
    // The copy is still written, and it is byte-identical to the input because nothing was
    // removed.
    EXPECT_EQ(fixtures::readBytes(*result.output), before);
    EXPECT_EQ(result.bytesAfter, static_cast<int64_t>(before.size()));
}

TEST(ImageEngineStrip, FailuresGiveTheirMessagesAndWriteNothing) {
    fixtures::TempFolder folder;
    const fs::path empty = fixtures::writeBytes(folder / "empty.jpg", "");
    const fs::path text = fixtures::writeBytes(folder / "notes.jpg", "this is not a photo at all");
    const fs::path gif = fixtures::write(folder / "anim.gif", Kind::gif);
    const fs::path bmp = fixtures::write(folder / "old.bmp", Kind::bmp);

    // A HEIC whose Exif item no longer starts with a byte order: the container opens, the
    // Exif cannot be read, and the file must not be rewritten half-way.
    std::string heic = fixtures::encode(Kind::heic, photo());
    // Last occurrence of the little-endian TIFF header in the encoded HEIC. Overwriting its two
    // byte-order bytes with XX keeps every length intact, so the container still opens and only
    // the Exif parse fails.
    const size_t tiff = heic.rfind(std::string("II*\0", 4));
    ASSERT_NE(tiff, std::string::npos);
    heic.replace(tiff, 2, "XX");
    const fs::path brokenExif = fixtures::writeBytes(folder / "broken.heic", heic);

    struct Case {
        fs::path url;
        std::string message;
    };
    // A missing file gets the same message as an empty one. Each case runs in both modes and must
    // give no output, 0 bytesAfter and an unchanged input.
    const Case cases[] = {
        {empty, "File is empty (0 bytes)."},
        {folder / "missing.jpg", "File is empty (0 bytes)."},
        {text, "Not an image, or the file is damaged."},
        {gif, kCannotRewrite},
        {bmp, kCannotRewrite},
        {brokenExif, "Could not rewrite metadata: The Exif data cannot be read."},
    };
    for (const Case& c : cases) {
        for (bool inPlace : {true, false}) {
            // For the missing file before is empty, so bytesBefore is expected to be 0.
            const std::string before = fs::exists(c.url) ? fixtures::readBytes(c.url) : "";
            const velt::ConvertResult result =
                ImageEngine::stripLocation(c.url, inPlace, std::nullopt);
            EXPECT_EQ(result.error, c.message) << c.url;
            EXPECT_FALSE(result.output);
            EXPECT_EQ(result.bytesAfter, 0);
            EXPECT_EQ(result.bytesBefore, static_cast<int64_t>(before.size()));
            if (fs::exists(c.url)) {
                EXPECT_EQ(fixtures::readBytes(c.url), before) << c.url;
            }
        }
    }
    // No case, in either mode, may leave a Converted folder behind.
    EXPECT_FALSE(fs::exists(folder / "Converted"));
}

TEST(ImageEngineStrip, FolderThatCannotBeMadeIsReported) {
    fixtures::TempFolder folder;
    const fs::path url = fixtures::write(folder / "a.jpg", Kind::jpeg, photo());
    // A regular file where the output folder's parent should be, so creating blocker/out fails.
    const fs::path blocker = fixtures::writeBytes(folder / "blocker", "a file, not a folder");

    const velt::ConvertResult result = ImageEngine::stripLocation(url, false, blocker / "out");

    ASSERT_TRUE(result.error);
    // rfind starting at 0 can only match at position 0, so this checks that the message begins
    // with the folder path; any text after it is not checked.
    EXPECT_EQ(result.error->rfind("Could not create the folder " + (blocker / "out").string(), 0),
              0u)
        << *result.error;
    EXPECT_FALSE(result.output);
}

// Large photos are cleaned from their head alone, and a head too long for that (comments
// before the scan) makes the whole file be read; both come out whole and without location.
TEST(ImageEngineStrip, LargePhotosAndLongHeadsComeOutWhole) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe recipe = photo();
    recipe.width = 1800;
    recipe.height = 1400;
    recipe.quality = 98;
    // 1800×1400 noisy pixels at quality 98 give a JPEG over 1 MiB, as the next assertion checks.
    const std::string large = fixtures::encode(Kind::jpeg, recipe);
    ASSERT_GT(large.size(), size_t{1} << 20);

    // Keeps the two-byte start-of-image marker, then inserts 20 JPEG comment segments. Each length
    // field counts its own two bytes plus 60000 filler bytes, so the head grows by about 1.2 MB
    // before the rest of the file.
    std::string longHead = large.substr(0, 2);
    for (int i = 0; i < 20; ++i) {
        longHead +=
            std::string("\xFF\xFE\xEA\x62", 4) + std::string(60000, static_cast<char>('a' + i));
    }
    longHead += large.substr(2);

    for (const std::string& bytes : {large, longHead}) {
        const fs::path url = fixtures::writeBytes(folder / "big.jpg", bytes);
        const fs::path original = fixtures::writeBytes(folder / "original.jpg", bytes);
        const velt::ConvertResult result = ImageEngine::stripLocation(url, true, std::nullopt);
        ASSERT_FALSE(result.error) << *result.error;
        EXPECT_EQ(result.bytesAfter, static_cast<int64_t>(fs::file_size(url)));
        EXPECT_FALSE(hasGPS(url));
        EXPECT_EQ(camera(url), camera(original));
        EXPECT_EQ(pixelDifference(url, original), 0.0);
        const std::string after = fixtures::readBytes(url);
        const std::string scan("\xFF\xDA", 2);
        // Everything from the first start-of-scan marker onward must match the input exactly, so
        // only bytes before the scan may change.
        EXPECT_EQ(after.substr(after.find(scan)), bytes.substr(bytes.find(scan)));
    }
}
