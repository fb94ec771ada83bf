/*
 * Tests for platform::ImageSource and its free helpers: imageTypeFromHeader judges raw header
 * bytes, preferredExtension names each type, and ImageSource::open reads type, count, path and
 * properties from files on disk. Each test builds its inputs in a fixtures::TempFolder with
 * fixtures::write, encode or writeBytes and reads them back through open. The later tests cover
 * refusals of damaged, missing, directory and pipe inputs, BMP header parsing, sizes read only
 * from headers, opens from many threads at once, and randomly mutated files. In the last of these,
 * descriptor 2 is redirected to a file so that any library message can be detected.
 */
#include "Platform/ImageSource.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using fixtures::Kind;
using platform::ImageSource;
using platform::ImageType;

namespace {

// Each value is truncated to a char, so values above 127 such as 0xFF become the matching raw
// byte; this lets binary headers be spelled inline beside text.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// An ftyp box with the given major brand and compatible brands, then some padding.
std::string ftyp(const std::string& major, const std::vector<std::string>& compatible) {
    // The box size counts 4 bytes of size, 4 of type, 4 of major brand and 4 of minor version,
    // plus 4 per compatible brand, so two brands give 24. Only the lowest byte is written below,
    // so this holds only for sizes under 256.
    const uint32_t size = static_cast<uint32_t>(16 + 4 * compatible.size());
    std::string box =
        bytes({0, 0, 0, static_cast<int>(size)}) + "ftyp" + major + bytes({0, 0, 0, 0});
    for (const auto& brand : compatible) {
        box += brand;
    }
    // The 32 zero bytes lie past the declared box size, so the cases depend on the brands rather
    // than on the input being long enough.
    return box + std::string(32, '\0');
}

} // namespace

// Each case pairs header bytes with the expected type, or with nullopt when the content must not
// be taken as an image. The cases cover each format's magic, the order in which ftyp brands are
// weighed, lookalikes such as RIFF WAVE and text that starts with BM, and inputs cut too short.
TEST(ImageSource, TypeFromHeaderJudgesContent) {
    struct Case {
        const char* name;
        std::string header;
        std::optional<ImageType> type;
    };
    // A BMP magic followed by header fields, unlike the text case further down that merely starts
    // with the same two letters.
    const std::string bmpHeader =
        "BM" + bytes({0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0, 0, 0});
    // Per the expected results, a "heic" brand found anywhere, even after "mif1", gives heic and
    // an "avif" brand gives avif. Generic "mif1" or "msf1" brands alone give heif, and an "isom"
    // video gives nothing.
    const Case cases[] = {
        {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}) + std::string(28, 'x'), ImageType::jpeg},
        {"png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, '\0'), ImageType::png},
        {"gif87", "GIF87a" + std::string(26, '\0'), ImageType::gif},
        {"gif89", "GIF89a" + std::string(26, '\0'), ImageType::gif},
        {"tiff little", std::string("II*\0", 4) + std::string(28, '\0'), ImageType::tiff},
        {"tiff big", std::string("MM\0*", 4) + std::string(28, '\0'), ImageType::tiff},
        {"bigtiff", std::string("II+\0", 4) + std::string(28, '\0'), ImageType::tiff},
        {"webp", "RIFF" + bytes({0x20, 0, 0, 0}) + "WEBPVP8 " + std::string(16, '\0'),
         ImageType::webp},
        {"bmp", bmpHeader + std::string(16, '\0'), ImageType::bmp},
        {"heic", ftyp("heic", {"mif1", "heic"}), ImageType::heic},
        {"heix", ftyp("heix", {"mif1"}), ImageType::heic},
        {"hevc sequence", ftyp("msf1", {"hevc", "msf1"}), ImageType::heic},
        {"heif with hevc brand later", ftyp("mif1", {"mif1", "miaf", "heic"}), ImageType::heic},
        {"plain heif", ftyp("mif1", {"mif1", "miaf"}), ImageType::heif},
        {"heif sequence", ftyp("msf1", {"iso8"}), ImageType::heif},
        {"avif", ftyp("avif", {"mif1", "avif", "miaf"}), ImageType::avif},
        {"avif sequence", ftyp("avis", {"msf1"}), ImageType::avif},
        {"avif after mif1", ftyp("mif1", {"mif1", "avif"}), ImageType::avif},
        {"mp4 video", ftyp("isom", {"isom", "mp41"}), std::nullopt},
        {"riff wave", "RIFF" + bytes({0x20, 0, 0, 0}) + "WAVEfmt " + std::string(16, '\0'),
         std::nullopt},
        {"text starting with BM", "BMW is a car maker, and this is a text file.", std::nullopt},
        {"text", "hello, this is not an image at all", std::nullopt},
        {"empty", "", std::nullopt},
        {"two bytes of jpeg", bytes({0xFF, 0xD8}), std::nullopt},
        {"ftyp box cut short", bytes({0, 0, 0, 24}) + "ftyphe", std::nullopt},
    };
    for (const auto& c : cases) {
        // One test loops over every case, so the trace names the failing case in the output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::imageTypeFromHeader(c.header), c.type);
    }
}

// JPEG is expected rather than JPG; every listed type maps to its full upper-case name.
TEST(ImageSource, PreferredExtensionsAreUpperCase) {
    const std::pair<ImageType, const char*> expected[] = {
        {ImageType::jpeg, "JPEG"}, {ImageType::png, "PNG"},   {ImageType::heic, "HEIC"},
        {ImageType::heif, "HEIF"}, {ImageType::tiff, "TIFF"}, {ImageType::gif, "GIF"},
        {ImageType::bmp, "BMP"},   {ImageType::webp, "WEBP"}, {ImageType::avif, "AVIF"},
    };
    for (const auto& [type, text] : expected) {
        EXPECT_EQ(platform::preferredExtension(type), text);
    }
}

// Each file is named only by the upper-case type name, so open must detect the type from content
// alone. GIF and BMP get no GPS and are expected to report hasLocation false.
TEST(ImageSource, OpensEveryInputTypeFromHeadersOnly) {
    struct Case {
        Kind kind;
        ImageType type;
        bool metadata; // whether the format carries Exif
    };
    const Case cases[] = {
        {Kind::jpeg, ImageType::jpeg, true}, {Kind::png, ImageType::png, true},
        {Kind::tiff, ImageType::tiff, true}, {Kind::webp, ImageType::webp, true},
        {Kind::gif, ImageType::gif, false},  {Kind::bmp, ImageType::bmp, false},
        {Kind::heic, ImageType::heic, true}, {Kind::avif, ImageType::avif, true},
    };
    fixtures::TempFolder folder;
    for (const auto& c : cases) {
        const std::string name = platform::preferredExtension(c.type);
        SCOPED_TRACE(name);
        fixtures::ImageRecipe recipe;
        recipe.width = 40;
        recipe.height = 30;
        recipe.gps = c.metadata;
        recipe.make = "Maker";
        // Named without an extension: only the content may decide.
        const fs::path file = fixtures::write(folder / name, c.kind, recipe);
        // Orientation 1 is expected below because the recipe sets none.
        const auto source = ImageSource::open(file);
        ASSERT_TRUE(source.has_value());
        EXPECT_EQ(source->type(), c.type);
        EXPECT_EQ(source->count(), 1);
        EXPECT_EQ(source->path(), file);
        ASSERT_TRUE(source->properties().has_value());
        EXPECT_EQ(source->properties()->pixelWidth, 40);
        EXPECT_EQ(source->properties()->pixelHeight, 30);
        EXPECT_EQ(source->properties()->orientation, 1);
        EXPECT_EQ(source->properties()->hasLocation, c.metadata);
    }
}

// A HEIF whose brands name no codec family: libheif writes none, so take a HEIC and leave only
// the generic image-file brands in its ftyp box.
TEST(ImageSource, OpensPlainHeif) {
    fixtures::TempFolder folder;
    std::string heic = fixtures::encode(Kind::heic);
    // The ftyp size field is big-endian, but only its last byte is read, so this relies on the
    // encoded box being shorter than 256 bytes.
    const uint32_t boxSize = static_cast<unsigned char>(heic[3]);
    // Stepping by 4 from the major brand at offset 8 up to the box end replaces every "heic" brand
    // with "mif1", leaving only generic brands; a width of 64 is what encode gives with its
    // default recipe.
    for (size_t offset = 8; offset + 4 <= boxSize; offset += 4) {
        if (heic.compare(offset, 4, "heic") == 0) {
            heic.replace(offset, 4, "mif1");
        }
    }
    const auto source = ImageSource::open(fixtures::writeBytes(folder / "plain", heic));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->type(), ImageType::heif);
    EXPECT_EQ(source->properties()->pixelWidth, 64);
}

// With three pages, count must report pages for TIFF, frames for GIF and top-level images for
// HEIC, while properties describe the first image at 16 x 12.
TEST(ImageSource, CountsPagesFramesAndTopLevelImages) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe recipe;
    recipe.width = 16;
    recipe.height = 12;
    recipe.pages = 3;
    for (Kind kind : {Kind::gif, Kind::tiff, Kind::heic}) {
        const fs::path file = fixtures::write(folder / "pages", kind, recipe);
        const auto source = ImageSource::open(file);
        ASSERT_TRUE(source.has_value());
        EXPECT_EQ(source->count(), 3) << platform::preferredExtension(source->type());
        EXPECT_EQ(source->properties()->pixelWidth, 16);
        EXPECT_EQ(source->properties()->pixelHeight, 12);
    }
}

// Orientation 6 is reported as stored, and the size stays 60 x 20 rather than being swapped for
// display; hasLocation is false because the recipe sets no GPS.
TEST(ImageSource, ReportsStoredSizeAndOrientation) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe recipe;
    recipe.width = 60;
    recipe.height = 20;
    recipe.orientation = 6;
    for (Kind kind : {Kind::jpeg, Kind::png, Kind::webp, Kind::tiff}) {
        const auto source = ImageSource::open(fixtures::write(folder / "turned", kind, recipe));
        ASSERT_TRUE(source.has_value());
        EXPECT_EQ(*source->properties(), (platform::ImageProperties{60, 20, 6, false}));
    }
    // HEIF turns its pixels with container boxes, never with the Exif tag.
    const auto heic = ImageSource::open(fixtures::write(folder / "turned", Kind::heic, recipe));
    ASSERT_TRUE(heic.has_value());
    EXPECT_EQ(*heic->properties(), (platform::ImageProperties{60, 20, 1, false}));
}

// readEmbeddedMetadata returns the raw Exif bytes, which Exiv2 decodes here to prove the Make tag
// round-trips for each kind. The final check shows that text named .heic yields nothing, because
// the extension is not trusted.
TEST(ImageSource, EmbeddedMetadataOfSmallHeifIsFound) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe recipe;
    recipe.make = "Maker";
    recipe.gps = true;
    for (Kind kind : {Kind::heic, Kind::avif, Kind::jpeg}) {
        const auto metadata =
            platform::readEmbeddedMetadata(fixtures::write(folder / "m", kind, recipe));
        ASSERT_TRUE(metadata.has_value());
        Exiv2::ExifData exif;
        // ExifParser::decode takes a 32-bit length, so the cast assumes a blob smaller than 4 GiB.
        Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(metadata->exif.data()),
                                  static_cast<uint32_t>(metadata->exif.size()));
        const auto make = exif.findKey(Exiv2::ExifKey("Exif.Image.Make"));
        ASSERT_NE(make, exif.end());
        EXPECT_EQ(make->toString(), "Maker");
    }
    EXPECT_FALSE(platform::readEmbeddedMetadata(fixtures::writeBytes(folder / "t.heic", "text")));
}

// Every case carries an image extension yet must fail to open: empty, text, a JPEG or HEIC cut
// short, and a PNG that has a correct signature but no chunks.
TEST(ImageSource, RefusesWhatIsNotAReadableImage) {
    fixtures::TempFolder folder;
    const std::string jpeg = fixtures::encode(Kind::jpeg);
    const std::string heic = fixtures::encode(Kind::heic);
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty.jpg", ""},
        {"notes.jpg", "This is a text file with an image extension.\n"},
        {"cut.jpg", jpeg.substr(0, 20)},
        {"cut.heic", heic.substr(0, 40)},
        {"magic-only.png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ImageSource::open(fixtures::writeBytes(folder / c.name, c.content)));
    }
    EXPECT_FALSE(ImageSource::open(folder / "missing.jpg"));
    fs::create_directory(folder / "folder.jpg");
    EXPECT_FALSE(ImageSource::open(folder / "folder.jpg"));
    // A named pipe with no writer would block a blocking open for reading, so this case fails by
    // hanging unless open refuses non-regular files without waiting.
    ASSERT_EQ(::mkfifo((folder / "pipe.jpg").c_str(), 0600), 0);
    EXPECT_FALSE(ImageSource::open(folder / "pipe.jpg")); // and does not block
}

TEST(ImageSource, BmpSizeComesFromItsHeader) {
    // Writes the lowest `bytes` bytes of value, least significant first; le(300, 2) gives 0x2C
    // then 0x01.
    auto le = [](uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
        return out;
    };
    // A negative height is cast to its two's complement, so the top-down case stores -480 and
    // still expects a height of 480.
    auto info = [&](int32_t width, int32_t height, int planes, int bits) {
        return "BM" + le(0, 4) + le(0, 4) + le(54, 4) + le(40, 4) +
               le(static_cast<uint32_t>(width), 4) + le(static_cast<uint32_t>(height), 4) +
               le(static_cast<uint32_t>(planes), 2) + le(static_cast<uint32_t>(bits), 2) +
               std::string(64, '\0');
    };
    // The shorter header variant, with 2-byte width and height fields, declaring 300 x 200.
    const std::string core = "BM" + le(0, 4) + le(0, 4) + le(26, 4) + le(12, 4) + le(300, 2) +
                             le(200, 2) + le(1, 2) + le(24, 2) + std::string(64, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::pair<int64_t, int64_t>> size;
    };
    // A claimed 100000 x 100000 must be reported as is, without decoding. Zero or negative width,
    // planes other than 1, a bit depth of 7, or a file that ends before the width must all be
    // refused.
    const Case cases[] = {
        {"bottom-up", info(640, 480, 1, 24), std::pair<int64_t, int64_t>{640, 480}},
        {"top-down", info(640, -480, 1, 32), std::pair<int64_t, int64_t>{640, 480}},
        {"claims 100000 x 100000", info(100000, 100000, 1, 24),
         std::pair<int64_t, int64_t>{100000, 100000}},
        {"os2 core header", core, std::pair<int64_t, int64_t>{300, 200}},
        {"zero width", info(0, 480, 1, 24), std::nullopt},
        {"negative width", info(-5, 480, 1, 24), std::nullopt},
        {"two planes", info(640, 480, 2, 24), std::nullopt},
        {"odd depth", info(640, 480, 1, 7), std::nullopt},
        {"cut after magic", "BM" + le(0, 4) + le(0, 4) + le(54, 4) + le(40, 4), std::nullopt},
    };
    fixtures::TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = ImageSource::open(fixtures::writeBytes(folder / "x.bmp", c.bytes));
        // Comparing open's success with whether a size is expected stops a wrongly accepted header
        // before c.size is dereferenced.
        ASSERT_EQ(source.has_value(), c.size.has_value());
        if (source) {
            EXPECT_EQ(source->type(), ImageType::bmp);
            EXPECT_EQ(source->count(), 1);
            EXPECT_EQ(source->properties()->pixelWidth, c.size->first);
            EXPECT_EQ(source->properties()->pixelHeight, c.size->second);
        }
    }
}

TEST(ImageSource, HugeClaimedSizeIsReadWithoutDecoding) {
    fixtures::TempFolder folder;
    std::string jpeg = fixtures::encode(Kind::jpeg);
    // Rewrite the frame header (SOF0) to claim 65000 x 65000 pixels: only a header read can
    // answer this without gigabytes of memory.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // In SOF0 the FF C0 marker is followed by a 2-byte length and a 1-byte precision, so the
    // height sits at sof+5 and sof+6 and the width at sof+7 and sof+8, both big-endian; 65000 is
    // 0xFD then 0xE8.
    jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(65000 >> 8);
    jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(65000 & 0xFF);
    const auto source = ImageSource::open(fixtures::writeBytes(folder / "bomb.jpg", jpeg));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->properties()->pixelWidth, 65000);
    EXPECT_EQ(source->properties()->pixelHeight, 65000);
}

// The engine opens sources on several worker threads at once; the first of them also starts
// the libraries.
TEST(ImageSource, OpensFromManyThreadsAtOnce) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe recipe;
    recipe.gps = true;
    const std::vector<fs::path> files{fixtures::write(folder / "a.jpg", Kind::jpeg, recipe),
                                      fixtures::write(folder / "b.heic", Kind::heic, recipe),
                                      fixtures::write(folder / "c.png", Kind::png, recipe),
                                      fixtures::write(folder / "d.webp", Kind::webp, recipe)};
    // Eight threads run 10 rounds each, for 80 opens in all, cycling through the four files by (t
    // + round) % 4. Every file carries GPS, so each open must succeed and report a location. The
    // counter is atomic because all threads increment it.
    std::atomic<int> located{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes; files and located are captured
        // by reference, which holds because every thread is joined before they go out of scope.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                const auto source = ImageSource::open(files[(t + round) % files.size()]);
                if (source && source->properties()->hasLocation) {
                    ++located;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(located, 80);
}

namespace {

// Points the standard error descriptor at a file while it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const fs::path& file) {
        // Flushing first sends output that is already buffered to the old target rather than into
        // the capture file.
        std::fflush(stderr);
        // The original descriptor 2 is kept in saved_ so the destructor can restore it; once dup2
        // has pointed 2 at the file, the temporary descriptor is no longer needed and is closed.
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() {
        // Flushing before restoring makes anything still buffered land in the capture file.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

} // namespace

// The MCP server owns the standard streams: a damaged file must neither crash the process nor
// make a library print a warning.
TEST(ImageSource, SurvivesMutatedFilesOfEveryTypeSilently) {
    fixtures::TempFolder folder;
    // The fixed seed makes the mutations the same on every run. Each of the eight kinds gets 60
    // rounds: every fourth round truncates the file, and the others overwrite 1 to 8 random bytes.
    std::mt19937 random(42);
    fixtures::ImageRecipe recipe;
    recipe.width = 24;
    recipe.height = 16;
    recipe.gps = true;
    recipe.make = "Maker";
    std::vector<std::string> originals;
    for (Kind kind : {Kind::jpeg, Kind::png, Kind::tiff, Kind::webp, Kind::gif, Kind::bmp,
                      Kind::heic, Kind::avif}) {
        originals.push_back(fixtures::encode(kind, recipe));
    }
    {
        // The inner block makes the destructor restore descriptor 2 before the capture file is
        // read at the end.
        CapturedStderr captured(folder / "stderr.txt");
        for (const std::string& original : originals) {
            for (int round = 0; round < 60; ++round) {
                std::string mutated = original;
                if (round % 4 == 0) {
                    // random() % size ranges from 0 to size - 1, so the file always shrinks and
                    // may become empty.
                    mutated.resize(random() % mutated.size());
                } else {
                    const int flips = 1 + static_cast<int>(random() % 8);
                    for (int i = 0; i < flips; ++i) {
                        mutated[random() % mutated.size()] = static_cast<char>(random());
                    }
                }
                // Any answer will do; a crash, a hang or a message will not.
                (void)ImageSource::open(fixtures::writeBytes(folder / "mutated", mutated));
            }
        }
    }
    // An empty capture file means no library wrote anything to standard error during the opens.
    EXPECT_EQ(fixtures::readBytes(folder / "stderr.txt"), "");
}
