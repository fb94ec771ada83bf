/*
 * Tests for DecodedImage decoding, shrinking and encoding, together with outputMetadata and
 * orientationOnlyMetadata, on images generated from fixture recipes. Decoding is checked for every
 * input kind, for orientation handling and for scaling limited by a maximum size that never
 * enlarges. Encoding is checked for alpha, colour models and exactly which metadata tags appear,
 * read back through the fixtures' tag helpers. Empty, foreign, oversized, truncated and randomly
 * mutated inputs must end in ImageError; local helpers compute a PNG CRC and patch header fields
 * to forge dimensions.
 */
#include "Platform/ImageMetadata.hpp"
#include "Platform/ImageRender.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using fixtures::hasGroup;
using fixtures::Kind;
using fixtures::load;
using fixtures::tags;
using platform::DecodedImage;
using platform::EncodedFormat;
using platform::ImageError;

// Eight kinds; the mutation test's expected total of 8 × 40 relies on this count.
const std::vector<Kind> kAllKinds = {Kind::jpeg, Kind::png, Kind::tiff, Kind::webp,
                                     Kind::gif,  Kind::bmp, Kind::heic, Kind::avif};

// Used for input file names and trace labels; TIFF inputs get ".tif".
const char* extension(Kind kind) {
    switch (kind) {
    case Kind::jpeg:
        return ".jpg";
    case Kind::png:
        return ".png";
    case Kind::tiff:
        return ".tif";
    case Kind::webp:
        return ".webp";
    case Kind::gif:
        return ".gif";
    case Kind::bmp:
        return ".bmp";
    case Kind::heic:
        return ".heic";
    case Kind::avif:
        return ".avif";
    }
    return "";
}

// Used for output file names; TIFF outputs get ".tiff".
const char* extension(EncodedFormat format) {
    switch (format) {
    case EncodedFormat::jpeg:
        return ".jpg";
    case EncodedFormat::png:
        return ".png";
    case EncodedFormat::heic:
        return ".heic";
    case EncodedFormat::tiff:
        return ".tiff";
    }
    return "";
}

/// One pixel of an image as 0...255 samples.
std::vector<double> pixel(const vips::VImage& image, int x, int y) {
    // getpoint returns one value per band, so [0] is the first band.
    return image.getpoint(x, y);
}

fixtures::ImageRecipe photo() {
    fixtures::ImageRecipe recipe;
    recipe.make = "Quenor";
    recipe.model = "Q1";
    recipe.dateTimeOriginal = "2024:05:06 07:08:09";
    recipe.gps = true;
    return recipe;
}

platform::MetadataSelection everything(bool gps) {
    // gps is the third selection field; the other four are always set.
    return platform::MetadataSelection{true, true, gps, true, true};
}

uint32_t crc32(const std::string& bytes) {
    // Bitwise reflected CRC-32 with polynomial 0xEDB88320, as PNG uses; 0u - (crc & 1u) is all
    // ones when the low bit is set, so the polynomial is XORed in only then.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void putBigEndian(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    }
}

/// A valid PNG whose header claims width × height (the IHDR checksum is correct).
std::string pngClaiming(uint32_t width, uint32_t height) {
    std::string png = fixtures::encode(Kind::png);
    // After the 8-byte signature come the IHDR length and type, so width sits at 16 and height at
    // 20; the 13 data bytes end at 29, where the CRC over type plus data (17 bytes from 12) goes.
    putBigEndian(png, 16, width);
    putBigEndian(png, 20, height);
    putBigEndian(png, 29, crc32(png.substr(12, 17)));
    return png;
}

/// A JPEG whose frame header claims 65535 × 65535.
std::string jpegClaimingHuge() {
    std::string jpeg = fixtures::encode(Kind::jpeg);
    // The search starts at 2 to skip the start-of-image marker.
    const size_t sof = jpeg.find("\xFF\xC0", 2);
    EXPECT_NE(sof, std::string::npos);
    // After the 2-byte marker, 2-byte length and 1-byte precision, bytes 5 to 8 hold height and
    // width, each set to 0xFFFF.
    for (size_t i = sof + 5; i < sof + 9; ++i) {
        jpeg[i] = '\xFF';
    }
    return jpeg;
}

} // namespace

TEST(ImageRender, DecodesEveryInputFormatScaledDownNeverUp) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe;
    recipe.width = 80;
    recipe.height = 40;
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(extension(kind));
        const auto file =
            fixtures::write(dir / (std::string("in") + extension(kind)), kind, recipe);
        // A limit of 1000 above both sides gives the natural 80 × 40; a limit of 40 on the longer
        // side halves both sides to 40 × 20.
        const DecodedImage full = DecodedImage::decode(file, 1000);
        EXPECT_EQ(full.width(), 80);
        EXPECT_EQ(full.height(), 40);
        const DecodedImage half = DecodedImage::decode(file, 40);
        EXPECT_EQ(half.width(), 40);
        EXPECT_EQ(half.height(), 20);
    }
    // Bytes after the end of a JPEG (phones append videos and depth maps) are no damage.
    const std::string jpeg = fixtures::encode(Kind::jpeg, recipe);
    const auto trailing = fixtures::writeBytes(dir / "trailing.jpg", jpeg + std::string(300, 'x'));
    // 300 junk bytes after the JPEG's end must not prevent decoding at full width.
    EXPECT_EQ(DecodedImage::decode(trailing, 1000).width(), 80);

    // Only the first page or frame of a multi-image file is decoded.
    recipe.pages = 3;
    for (Kind kind : {Kind::gif, Kind::tiff, Kind::heic}) {
        SCOPED_TRACE(extension(kind));
        const auto file =
            fixtures::write(dir / (std::string("pages") + extension(kind)), kind, recipe);
        const DecodedImage first = DecodedImage::decode(file, 1000);
        EXPECT_EQ(first.width(), 80);
        EXPECT_EQ(first.height(), 40);
    }
}

TEST(ImageRender, TurnsJpegUprightButNeverRotatesHeicFromItsExif) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe;
    recipe.width = 64;
    recipe.height = 32;
    recipe.orientation = 6; // stored sideways: shown turned 90 degrees clockwise
    const auto jpeg = fixtures::write(dir / "turned.jpg", Kind::jpeg, recipe);
    const DecodedImage upright = DecodedImage::decode(jpeg, 1000);
    // Orientation 6 swaps the sides, so the 64 × 32 stored image decodes as 32 × 64.
    ASSERT_EQ(upright.width(), 32);
    ASSERT_EQ(upright.height(), 64);
    // Red grew to the right in the stored image; turned clockwise it grows downwards.
    const auto encoded =
        upright.encode(EncodedFormat::png, 1.0, platform::orientationOnlyMetadata());
    const auto decoded = vips::VImage::new_from_buffer(encoded, "").copy_memory();
    // The red band is low near the top centre and high near the bottom, showing the pixels were
    // turned, not just resized.
    EXPECT_LT(pixel(decoded, 16, 2)[0], 40);
    EXPECT_GT(pixel(decoded, 16, 61)[0], 215);

    // HEIF keeps its rotation in the container; an Exif tag alone must not turn it.
    const auto heic = fixtures::write(dir / "tagged.heic", Kind::heic, recipe);
    const DecodedImage stored = DecodedImage::decode(heic, 1000);
    // The same Exif orientation in HEIF leaves the decoded sides unchanged.
    EXPECT_EQ(stored.width(), 64);
    EXPECT_EQ(stored.height(), 32);
}

TEST(ImageRender, EncodesEveryOutputFormatKeepingAlphaWhereItCan) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe;
    recipe.alpha = true; // right half transparent
    const auto file = fixtures::write(dir / "alpha.png", Kind::png, recipe);
    const DecodedImage image = DecodedImage::decode(file, 1000);
    ASSERT_TRUE(image.hasAlpha());
    struct Case {
        EncodedFormat format;
        bool keepsAlpha;
    };
    for (const Case& c : {Case{EncodedFormat::png, true}, Case{EncodedFormat::tiff, true},
                          Case{EncodedFormat::heic, true}, Case{EncodedFormat::jpeg, false}}) {
        SCOPED_TRACE(extension(c.format));
        // JPEG cannot hold alpha, so its input is flattened first; the unflattened image is
        // expected to throw further down.
        const DecodedImage input = c.keepsAlpha ? image : image.flattenedOnWhite();
        const std::string bytes = input.encode(c.format, 0.9, platform::orientationOnlyMetadata());
        const auto out =
            fixtures::writeBytes(dir / (std::string("out") + extension(c.format)), bytes);
        const vips::VImage decoded = load(out);
        // 64 × 48 is the recipe's default size, which every output format must keep.
        EXPECT_EQ(decoded.width(), 64);
        EXPECT_EQ(decoded.height(), 48);
        EXPECT_EQ(decoded.has_alpha(), c.keepsAlpha);
        if (!c.keepsAlpha) {
            // x = 60 lies in the transparent right half, which flattening turns to near white.
            const auto white = pixel(decoded, 60, 24);
            EXPECT_GT(white[0], 245);
            EXPECT_GT(white[1], 245);
            EXPECT_GT(white[2], 245);
        }
    }
    EXPECT_THROW(image.encode(EncodedFormat::jpeg, 0.9, platform::orientationOnlyMetadata()),
                 ImageError);
}

TEST(ImageRender, CarriesChosenMetadataWithoutGpsAndUprightOrientation) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe = photo();
    recipe.orientation = 8;
    const auto source = fixtures::write(dir / "photo.jpg", Kind::jpeg, recipe);
    const DecodedImage image = DecodedImage::decode(source, 1000);
    // Keeps the selected source tags without GPS; orientation is written as 1 because the pixels
    // are already turned upright.
    const platform::OutputMetadata kept = platform::outputMetadata(source, everything(false));
    const platform::OutputMetadata bare = platform::orientationOnlyMetadata();
    for (EncodedFormat format :
         {EncodedFormat::jpeg, EncodedFormat::png, EncodedFormat::tiff, EncodedFormat::heic}) {
        SCOPED_TRACE(extension(format));
        const auto out = fixtures::writeBytes(dir / (std::string("kept") + extension(format)),
                                              image.encode(format, 0.8, kept));
        auto found = tags(out);
        EXPECT_EQ(found["IFD0:Make"], "Quenor");
        EXPECT_EQ(found["IFD0:Model"], "Q1");
        EXPECT_EQ(found["ExifIFD:DateTimeOriginal"], "2024:05:06 07:08:09");
        EXPECT_EQ(found["IFD0:Orientation"], "1");
        EXPECT_FALSE(hasGroup(found, "GPS"));
        EXPECT_FALSE(hasGroup(found, "XMP"));

        const auto stripped = fixtures::writeBytes(dir / (std::string("bare") + extension(format)),
                                                   image.encode(format, 0.8, bare));
        const auto bareTags = tags(stripped);
        const std::map<std::string, std::string> onlyOrientation = {{"IFD0:Orientation", "1"}};
        if (format == EncodedFormat::tiff) {
            // TIFF lays out its pixels in IFD0 tags; nothing of the source may join them.
            EXPECT_EQ(bareTags.count("IFD0:Make"), 0u);
            EXPECT_EQ(bareTags.at("IFD0:Orientation"), "1");
            for (const char* group : {"ExifIFD", "GPS", "IPTC", "XMP"}) {
                EXPECT_FALSE(hasGroup(bareTags, group)) << group;
            }
        } else {
            // Apart from TIFF, the bare output must carry exactly one tag, the orientation, and
            // nothing else.
            EXPECT_EQ(bareTags, onlyOrientation);
        }
    }
    // With gps set the location tags survive, shown here by the latitude reference.
    const platform::OutputMetadata withGps = platform::outputMetadata(source, everything(true));
    const auto located =
        fixtures::writeBytes(dir / "located.jpg", image.encode(EncodedFormat::jpeg, 0.8, withGps));
    EXPECT_EQ(tags(located)["GPS:GPSLatitudeRef"], "N");
}

TEST(ImageRender, KeepsIptcForJpegAndTiff) {
    fixtures::TempFolder dir;
    const auto source = fixtures::write(dir / "photo.jpg", Kind::jpeg, photo());
    {
        // Adds an IPTC keyword to the source through Exiv2; the scope ends the image handle before
        // decoding begins.
        auto file = Exiv2::ImageFactory::open(source.string());
        file->readMetadata();
        Exiv2::IptcData iptc;
        iptc["Iptc.Application2.Keywords"] = "harbour";
        file->setIptcData(iptc);
        file->writeMetadata();
    }
    const DecodedImage image = DecodedImage::decode(source, 1000);
    const auto metadata = platform::outputMetadata(source, everything(false));
    for (EncodedFormat format : {EncodedFormat::jpeg, EncodedFormat::tiff}) {
        SCOPED_TRACE(extension(format));
        const auto out = fixtures::writeBytes(dir / (std::string("out") + extension(format)),
                                              image.encode(format, 0.8, metadata));
        // -s3 prints only the value, followed by a newline.
        EXPECT_EQ(fixtures::exiftool(out, "-s3 -IPTC:Keywords"), "harbour\n");
    }
}

TEST(ImageRender, ColourModelsComeOutAsEightBitWithTheirProfile) {
    fixtures::TempFolder dir;
    platform::initImageLibraries();
    // Each colour variant below is derived from this base; the 16-bit copy multiplies by 257 so
    // that 255 becomes 255 × 257 = 65535.
    const vips::VImage base = load(fixtures::write(dir / "base.png", Kind::png));

    // 16-bit RGB.
    const auto wide = dir / "wide.png";
    (base.cast(VIPS_FORMAT_USHORT) * 257)
        .cast(VIPS_FORMAT_USHORT)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
        .write_to_file(wide.c_str());
    // CMYK without a profile: converted with the generic CMYK profile.
    const auto cmyk = dir / "cmyk.jpg";
    base.icc_transform("cmyk", vips::VImage::option()->set("input_profile", "srgb"))
        .write_to_file(cmyk.c_str());
    // Grey.
    const auto grey = dir / "grey.jpg";
    base.colourspace(VIPS_INTERPRETATION_B_W).write_to_file(grey.c_str());
    // Display P3 profile: kept as it is.
    const auto p3 = dir / "p3.jpg";
    base.icc_transform("p3", vips::VImage::option()->set("input_profile", "srgb"))
        .write_to_file(p3.c_str());

    for (const auto& file : {wide, cmyk, grey, p3}) {
        SCOPED_TRACE(file.filename().string());
        const DecodedImage image = DecodedImage::decode(file, 1000);
        for (EncodedFormat format : {EncodedFormat::jpeg, EncodedFormat::heic}) {
            const auto out = fixtures::writeBytes(
                dir / ("out" + file.stem().string() + extension(format)),
                image.encode(format, 0.9, platform::orientationOnlyMetadata()));
            const vips::VImage decoded = load(out);
            // Whatever the source's model or depth, the encoded output is 8-bit and not CMYK.
            EXPECT_EQ(decoded.format(), VIPS_FORMAT_UCHAR);
            EXPECT_NE(decoded.interpretation(), VIPS_INTERPRETATION_CMYK);
            // The top-left pixel of the gradient is dark blue-grey; colour models must not
            // turn it into something else.
            EXPECT_LT(pixel(decoded, 0, 0)[0], 90);
        }
    }
    const auto kept = fixtures::writeBytes(
        dir / "p3-out.jpg", DecodedImage::decode(p3, 1000).encode(
                                EncodedFormat::jpeg, 0.9, platform::orientationOnlyMetadata()));
    // The Display P3 profile's description must still be found in the output.
    EXPECT_NE(fixtures::exiftool(kept, "-s3 -ICC_Profile:ProfileDescription").find("P3"),
              std::string::npos);
}

TEST(ImageRender, RefusesBadInputWithADecodeError) {
    fixtures::TempFolder dir;
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.jpg", ""},
        {"text.jpg", "This is not an image at all, just some words.\n"},
        {"drawing.jpg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                        "<rect width=\"10\" height=\"10\"/></svg>"},
        {"plain.jpg", "P2\n2 2\n255\n0 255\n255 0\n"},
        {"huge.png", pngClaiming(100000, 100000)},
        {"huge.jpg", jpegClaimingHuge()},
    };
    fixtures::ImageRecipe noisy;
    noisy.width = 96;
    noisy.height = 96;
    noisy.noisy = true;
    for (Kind kind : kAllKinds) {
        const std::string whole = fixtures::encode(kind, noisy);
        // Each noisy sample is cut to two thirds of its length, so decoding runs out of data
        // partway.
        cases.emplace_back(std::string("truncated") + extension(kind),
                           whole.substr(0, whole.size() * 2 / 3));
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto file = fixtures::writeBytes(dir / name, bytes);
        // Repeated: libvips can lose a loader's error between its threads now and then.
        for (int attempt = 0; attempt < 10; ++attempt) {
            try {
                DecodedImage::decode(file, 1000);
                // Stops repeating once a decode wrongly succeeds, so one failure is reported per
                // case.
                ADD_FAILURE() << "decoded on attempt " << attempt;
                break;
            } catch (const ImageError& error) {
                EXPECT_EQ(error.stage(), ImageError::Stage::decode) << error.what();
            }
        }
    }
    // A missing file and a directory are both refused with ImageError.
    EXPECT_THROW(DecodedImage::decode(dir / "missing.jpg", 100), ImageError);
    EXPECT_THROW(DecodedImage::decode(dir.path(), 100), ImageError);
}

// Mutated samples of every input format must either decode or fail with ImageError: never a
// crash, a hang or another exception. Run under the sanitizer build to catch memory errors.
TEST(ImageRender, SurvivesMutatedSamplesOfEveryFormat) {
    fixtures::TempFolder dir;
    // A fixed seed makes every mutation reproducible from run to run.
    std::mt19937 random(20240506);
    fixtures::ImageRecipe recipe = photo();
    recipe.width = 24;
    recipe.height = 16;
    int decoded = 0;
    int refused = 0;
    for (Kind kind : kAllKinds) {
        const std::string sample = fixtures::encode(kind, recipe);
        for (int round = 0; round < 40; ++round) {
            std::string bytes = sample;
            std::uniform_int_distribution<size_t> position(0, bytes.size() - 1);
            // Rounds change 1 to 8 bytes in turn, and every fifth round (round % 5 == 4) also
            // truncates at a random length.
            const int flips = 1 + round % 8;
            for (int i = 0; i < flips; ++i) {
                bytes[position(random)] = static_cast<char>(random() & 0xFF);
            }
            if (round % 5 == 4) {
                bytes.resize(position(random));
            }
            const auto file =
                fixtures::writeBytes(dir / (std::string("m") + extension(kind)), bytes);
            try {
                const DecodedImage image = DecodedImage::decode(file, 20);
                const auto metadata = platform::outputMetadata(file, everything(false));
                // Decoding, metadata reading, flattening and encoding may each throw; only
                // ImageError is counted as a refusal.
                image.flattenedOnWhite().encode(EncodedFormat::jpeg, 0.5, metadata);
                ++decoded;
            } catch (const ImageError&) {
                ++refused;
            }
        }
    }
    // 8 kinds × 40 rounds = 320, so every round must end in one of the two outcomes.
    EXPECT_EQ(decoded + refused, 8 * 40);
    EXPECT_GT(refused, 0);
}

TEST(ImageRender, ShrinkingReusesDecodedPixels) {
    fixtures::TempFolder dir;
    fixtures::ImageRecipe recipe;
    recipe.width = 300;
    recipe.height = 200;
    const auto file = fixtures::write(dir / "big.jpg", Kind::jpeg, recipe);
    const DecodedImage image = DecodedImage::decode(file, 300);
    // 300 × 200 limited to 90 gives 90 × 60, and a limit of 1000 keeps 300 because shrinking never
    // enlarges.
    const DecodedImage smaller = image.shrunk(90);
    EXPECT_EQ(smaller.width(), 90);
    EXPECT_EQ(smaller.height(), 60);
    EXPECT_EQ(image.width(), 300); // the original stays usable for other encodings
    EXPECT_EQ(image.shrunk(1000).width(), 300);
}
