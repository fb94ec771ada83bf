/*
 * Tests for platform::removeLocation, canRemoveLocation, exifWithoutLocation and
 * xmpWithoutLocation. Images are built from fixture pixels carrying Exif and an XMP packet, both
 * with GPS. The helpers compare exiftool's JSON and validation output before and after cleaning,
 * after filtering out GPS keys and the facts that may legitimately change, and compare pixels
 * decoded through libvips. A parameterized suite runs the main checks over each type in kWritable.
 * Standalone tests cover HEIF length, the conversion of the legacy PNG Exif chunk, unsupported
 * types, damaged input and the JPEG scan data staying byte for byte.
 */
#include "Platform/LocationRemoval.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::ImageType;
using platform::LocationRemovalError;

namespace {

// XMP written by camera software: a title that must stay and GPS properties that must go.
const std::string kXmpWithLocation =
    R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>)"
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
    R"(<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/")"
    R"( xmlns:exif="http://ns.adobe.com/exif/1.0/")"
    R"( exif:GPSLatitude="10,30.0N" exif:GPSLongitude="20,15.0E" exif:GPSAltitude="100/1">)"
    R"(<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Harbour at dawn</rdf:li></rdf:Alt></dc:title>)"
    R"(</rdf:Description></rdf:RDF></x:xmpmeta>)"
    R"(<?xpacket end="w"?>)";

// Camera fields plus noisy pixels; gps toggles the Exif GPS tags, so the same recipe serves files
// both with and without a location.
fixtures::ImageRecipe photoRecipe(bool gps) {
    fixtures::ImageRecipe recipe;
    recipe.width = 96;
    recipe.height = 64;
    recipe.noisy = true;
    recipe.make = "Quenor";
    recipe.model = "QX-1";
    recipe.dateTimeOriginal = "2024:05:06 07:08:09";
    recipe.gps = gps;
    return recipe;
}

// The fixture image with an XMP packet as well; libvips writes it into every format but TIFF
// keeps it only because exiv2 adds the Exif afterwards and writes the XMP back with it.
std::string encodeWithXmp(fixtures::Kind kind, const fixtures::ImageRecipe& recipe,
                          const std::string& xmp) {
    // The libraries are started before any vips call is made.
    platform::initImageLibraries();
    // Made from pixels rather than decoded from fixtures::encode: a decoded HEIF's metadata
    // does not outlive the image it was decoded into.
    vips::VImage image = fixtures::detail::pixels(recipe);
    const std::string exif = fixtures::detail::exifBlob(recipe);
    // TIFF gets its Exif from withExiv2Metadata after encoding, not from the exif-data field.
    if (kind != fixtures::Kind::tiff) {
        // A null free function means libvips is not asked to free the string's buffer; exif and
        // xmp stay alive until the writes below finish.
        image.set("exif-data", nullptr, const_cast<char*>(exif.data()), exif.size());
    }
    image.set("xmp-data", nullptr, const_cast<char*>(xmp.data()), xmp.size());
    void* buffer = nullptr;
    size_t size = 0;
    switch (kind) {
    case fixtures::Kind::jpeg:
        image.write_to_buffer(".jpg", &buffer, &size);
        break;
    case fixtures::Kind::png:
        image.write_to_buffer(".png", &buffer, &size);
        break;
    case fixtures::Kind::webp:
        image.write_to_buffer(".webp", &buffer, &size);
        break;
    case fixtures::Kind::tiff: {
        image.write_to_buffer(".tif", &buffer, &size);
        std::string bytes = fixtures::detail::toString(buffer, size);
        return fixtures::detail::withExiv2Metadata(bytes, recipe);
    }
    case fixtures::Kind::heic:
    case fixtures::Kind::avif:
        // HEIC and AVIF share the same saver, and the compression option picks HEVC or AV1; effort
        // 0 asks for the least encoding work.
        image.write_to_buffer(".heic", &buffer, &size,
                              vips::VImage::option()
                                  ->set("compression", kind == fixtures::Kind::heic
                                                           ? VIPS_FOREIGN_HEIF_COMPRESSION_HEVC
                                                           : VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                                  ->set("effort", 0));
        break;
    default:
        throw std::logic_error("no XMP for this kind");
    }
    return fixtures::detail::toString(buffer, size);
}

// exiftool's view of a file, minus what may differ after removing the location: the GPS
// tags of every group and the file system's own facts.
nlohmann::json metadataWithoutLocation(const fs::path& file) {
    // -j gives JSON, -G1 prefixes each key with its group, and -a keeps duplicate tags; [0] is the
    // entry for the single file.
    const nlohmann::json all = nlohmann::json::parse(fixtures::exiftool(file, "-j -G1 -a"))[0];
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [key, value] : all.items()) {
        // A key counts as location if it is in the GPS group or names a GPS tag of any group, such
        // as "XMP-exif:GPSLatitude".
        const bool location = key.rfind("GPS:", 0) == 0 || key.find(":GPS") != std::string::npos;
        // exiv2 writes WebP Exif little-endian whatever it was; the byte order is how the
        // values are stored, not what they are.
        const bool fileFacts = key == "SourceFile" || key.rfind("System:", 0) == 0 ||
                               key == "ExifTool:ExifToolVersion" || key == "File:ExifByteOrder";
        // Where the coded data sits may move when the metadata before it shrinks.
        const bool dataPosition = key.size() > 7 && key.compare(key.size() - 7, 7, "Offsets") == 0;
        // exiv2 writes WebP Exif without the improper "Exif\0\0" prefix that libvips adds.
        const bool fixedWarning =
            key == "ExifTool:Warning" && value == "[minor] Improper EXIF header";
        if (!location && !fileFacts && !dataPosition && !fixedWarning) {
            kept[key] = value;
        }
    }
    return kept;
}

// exiftool's validation warnings, less those about GPS tags and the count line.
std::string warningsWithoutLocation(const fs::path& file) {
    std::string kept;
    std::istringstream lines(fixtures::exiftool(file, "-validate -warning -a -s3"));
    for (std::string line; std::getline(lines, line);) {
        // Lines are dropped if they mention GPS, contain " Warning", are "OK", or are the header
        // warning that cleaning removes; what remains must match between the two files.
        if (line.find("GPS") == std::string::npos && line.find(" Warning") == std::string::npos &&
            line != "OK" && line != "[minor] Improper EXIF header") {
            kept += line + "\n";
        }
    }
    return kept;
}

bool hasAnyLocation(const fs::path& file) {
    // Location is present if any tag in the GPS group or any XMP-exif GPS tag prints at all, or if
    // GPSLatitude prints anything besides spaces and newlines.
    return !fixtures::exiftool(file, "-s3 -a -GPS:all -XMP-exif:GPS*").empty() ||
           fixtures::exiftool(file, "-s3 -GPSLatitude").find_first_not_of(" \n") !=
               std::string::npos;
}

// Decoded from the file itself, so that the pixels never outlive the bytes they come from.
vips::VImage decoded(const fs::path& file) {
    // copy_memory decodes the whole image into memory at once.
    return vips::VImage::new_from_file(file.c_str()).copy_memory();
}

void expectSamePixels(const fs::path& before, const fs::path& after) {
    const vips::VImage a = decoded(before);
    const vips::VImage b = decoded(after);
    // Width, height and bands are asserted first so that the subtraction only runs on images of
    // equal shape; a maximum absolute difference of 0 requires every sample to match exactly.
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    ASSERT_EQ(a.bands(), b.bands());
    EXPECT_EQ((a - b).abs().max(), 0.0);
}

// name becomes the test suffix, kind picks the fixture encoder, type is passed to removeLocation,
// and extension lets exiftool and libvips recognise the file.
struct Case {
    const char* name;
    fixtures::Kind kind;
    ImageType type;
    const char* extension;
};

// These are the types that canRemoveLocation must accept, and the parameter list for the suite.
const Case kWritable[] = {
    {"jpeg", fixtures::Kind::jpeg, ImageType::jpeg, ".jpg"},
    {"png", fixtures::Kind::png, ImageType::png, ".png"},
    {"tiff", fixtures::Kind::tiff, ImageType::tiff, ".tif"},
    {"webp", fixtures::Kind::webp, ImageType::webp, ".webp"},
    {"heic", fixtures::Kind::heic, ImageType::heic, ".heic"},
    {"avif", fixtures::Kind::avif, ImageType::avif, ".avif"},
};

class LocationRemovalByType : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(LocationRemovalByType, RemovesExifAndXmpLocationAndKeepsEverythingElse) {
    const Case& c = GetParam();
    fixtures::TempFolder folder;
    const fs::path before =
        fixtures::writeBytes(folder / (std::string("before") + c.extension),
                             encodeWithXmp(c.kind, photoRecipe(true), kXmpWithLocation));
    // Without both an Exif location and an XMP GPS tag in the input, the checks below would pass
    // with nothing removed.
    ASSERT_TRUE(hasAnyLocation(before)) << "the fixture must carry a location";
    ASSERT_NE(fixtures::exiftool(before, "-s3 -XMP-exif:GPSLatitude"), "");

    // removeLocation works on bytes plus a declared type; files exist only so that exiftool and
    // libvips can read them.
    const std::string cleaned = platform::removeLocation(fixtures::readBytes(before), c.type);
    const fs::path after =
        fixtures::writeBytes(folder / (std::string("after") + c.extension), cleaned);

    EXPECT_FALSE(hasAnyLocation(after)) << fixtures::exiftool(after, "-G1 -a -s");
    // Apart from the filtered keys, any metadata change fails the test.
    EXPECT_EQ(metadataWithoutLocation(after), metadataWithoutLocation(before));
    // The camera fields and the XMP title must survive, with their values unchanged.
    EXPECT_EQ(fixtures::exiftool(after, "-s3 -Make -Model -DateTimeOriginal -XMP-dc:Title"),
              "Quenor\nQX-1\n2024:05:06 07:08:09\nHarbour at dawn\n");
    EXPECT_EQ(warningsWithoutLocation(after), warningsWithoutLocation(before));
    expectSamePixels(before, after);
}

TEST_P(LocationRemovalByType, LeavesFileWithoutLocationByteForByte) {
    const Case& c = GetParam();
    // Input without a location must come back identical, with no rewrite at all.
    const std::string bytes = fixtures::encode(c.kind, photoRecipe(false));
    EXPECT_EQ(platform::removeLocation(bytes, c.type), bytes);
}

TEST_P(LocationRemovalByType, RemovingTwiceChangesNothingMore) {
    const Case& c = GetParam();
    // Cleaning must be idempotent: a second pass over cleaned bytes returns them unchanged.
    const std::string once =
        platform::removeLocation(fixtures::encode(c.kind, photoRecipe(true)), c.type);
    EXPECT_EQ(platform::removeLocation(once, c.type), once);
}

INSTANTIATE_TEST_SUITE_P(Writable, LocationRemovalByType, testing::ValuesIn(kWritable),
                         [](const auto& info) { return std::string(info.param.name); });

// For HEIC and AVIF the cleaned bytes differ but keep the same length, so the location data is
// changed within the existing layout rather than removed from it.
TEST(LocationRemoval, HeifFamilyKeepsItsLength) {
    for (fixtures::Kind kind : {fixtures::Kind::heic, fixtures::Kind::avif}) {
        const std::string bytes = encodeWithXmp(kind, photoRecipe(true), kXmpWithLocation);
        const ImageType type = kind == fixtures::Kind::heic ? ImageType::heic : ImageType::avif;
        const std::string cleaned = platform::removeLocation(bytes, type);
        EXPECT_EQ(cleaned.size(), bytes.size());
        EXPECT_NE(cleaned, bytes);
    }
}

// Older writers (exiv2 among them) keep PNG Exif in a hex-encoded text chunk that most
// readers ignore; the cleaned file carries the standard eXIf chunk instead.
TEST(LocationRemoval, PngLegacyExifChunkBecomesStandardChunk) {
    fixtures::TempFolder folder;
    // Metadata written by exiv2 into a PNG goes into the legacy text chunk; the two asserts
    // confirm this starting state before cleaning.
    const std::string legacy = fixtures::detail::withExiv2Metadata(
        fixtures::encode(fixtures::Kind::png), photoRecipe(true));
    ASSERT_EQ(legacy.find("eXIf"), std::string::npos);
    ASSERT_NE(legacy.find("Raw profile type exif"), std::string::npos);
    const fs::path before = fixtures::writeBytes(folder / "before.png", legacy);
    const fs::path after = fixtures::writeBytes(folder / "after.png",
                                                platform::removeLocation(legacy, ImageType::png));

    const std::string cleaned = fixtures::readBytes(after);
    EXPECT_NE(cleaned.find("eXIf"), std::string::npos);
    EXPECT_EQ(cleaned.find("Raw profile type exif"), std::string::npos);
    EXPECT_FALSE(hasAnyLocation(after));
    EXPECT_EQ(fixtures::exiftool(after, "-s3 -Make -Model -DateTimeOriginal"),
              "Quenor\nQX-1\n2024:05:06 07:08:09\n");
    // Validation of the cleaned file must report only "OK", with no warnings at all.
    EXPECT_EQ(fixtures::exiftool(after, "-validate -warning -s3 -a"), "OK\n");
    expectSamePixels(before, after);
}

// GIF and BMP must be refused with the unsupported kind; every type in kWritable must be accepted.
TEST(LocationRemoval, TypesWithoutMetadataCannotBeRewritten) {
    for (auto [kind, type] : {std::pair{fixtures::Kind::gif, ImageType::gif},
                              std::pair{fixtures::Kind::bmp, ImageType::bmp}}) {
        EXPECT_FALSE(platform::canRemoveLocation(type));
        try {
            platform::removeLocation(fixtures::encode(kind), type);
            // This is reached only if no exception is thrown; an exception of any other class
            // escapes and fails the test.
            ADD_FAILURE() << "no error";
        } catch (const LocationRemovalError& error) {
            EXPECT_EQ(error.kind(), LocationRemovalError::Kind::unsupported);
        }
    }
    for (const Case& c : kWritable) {
        EXPECT_TRUE(platform::canRemoveLocation(c.type)) << c.name;
    }
}

TEST(LocationRemoval, DamagedFilesFailWithAReason) {
    const std::string png = fixtures::encode(fixtures::Kind::png, photoRecipe(true));
    const std::string jpeg = fixtures::encode(fixtures::Kind::jpeg, photoRecipe(true));
    struct Damage {
        const char* name;
        std::string bytes;
        ImageType type;
    };
    // Each case must throw the failed kind with a non-empty message. The oversized chunk case
    // replaces the first chunk's length and type with a length of 0x7ffffff0, far beyond the file.
    const Damage cases[] = {
        {"text named jpeg", "just some text, not an image", ImageType::jpeg},
        {"png told to be jpeg", png, ImageType::jpeg},
        {"png cut inside a chunk", png.substr(0, png.size() / 2), ImageType::png},
        {"png without signature", png.substr(8), ImageType::png},
        {"png chunk longer than the file",
         png.substr(0, 8) + std::string("\x7f\xff\xff\xf0IHDR", 8) + png.substr(16),
         ImageType::png},
        {"jpeg cut in its Exif", jpeg.substr(0, 60), ImageType::jpeg},
        {"empty", "", ImageType::webp},
    };
    for (const Damage& damage : cases) {
        try {
            platform::removeLocation(damage.bytes, damage.type);
            ADD_FAILURE() << damage.name << ": no error";
        } catch (const LocationRemovalError& error) {
            EXPECT_EQ(error.kind(), LocationRemovalError::Kind::failed) << damage.name;
            EXPECT_STRNE(error.what(), "") << damage.name;
        }
    }
}

TEST(LocationRemoval, UnreadableExifFailsInsteadOfPassingThrough) {
    using namespace std::literals;
    // The TIFF-like header points to bytes that are not a valid directory, and "nope" is too short
    // to hold one; both must throw rather than pass through. The XMP is not well-formed.
    EXPECT_THROW(platform::exifWithoutLocation("II*\0\x08\0\0\0garbage"sv), LocationRemovalError);
    EXPECT_THROW(platform::exifWithoutLocation("nope"), LocationRemovalError);
    EXPECT_THROW(platform::xmpWithoutLocation("<x:xmpmeta><unclosed", true), LocationRemovalError);
}

TEST(LocationRemoval, JpegScanIsCopiedByteForByteAndGpsOnlyXmpGoes) {
    // An XMP packet that holds nothing but GPSLatitude, so cleaning leaves no XMP content to keep.
    const std::string gpsOnly =
        R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>)"
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description rdf:about="" xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:GPSLatitude="10,30.0N"/>)"
        R"(</rdf:RDF></x:xmpmeta><?xpacket end="w"?>)";
    const std::string before = encodeWithXmp(fixtures::Kind::jpeg, photoRecipe(true), gpsOnly);
    const std::string after = platform::removeLocation(before, ImageType::jpeg);

    // Everything from the first FF DA start-of-scan marker onward must match, so the coded image
    // data is copied untouched and only the segments before it change.
    const std::string scan("\xFF\xDA", 2);
    ASSERT_NE(before.find(scan), std::string::npos);
    EXPECT_EQ(after.substr(after.find(scan)), before.substr(before.find(scan)));
    EXPECT_NE(before.find("http://ns.adobe.com/xap/1.0/"), std::string::npos);
    // The XMP namespace identifier no longer appears, so the whole XMP packet was dropped rather
    // than left empty.
    EXPECT_EQ(after.find("http://ns.adobe.com/xap/1.0/"), std::string::npos);
    EXPECT_EQ(after.find("GPSLatitude"), std::string::npos);
}
