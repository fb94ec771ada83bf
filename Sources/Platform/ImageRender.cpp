#include "Platform/ImageRender.hpp"

#include "Platform/HeifEncoder.hpp"
#include "Platform/ImageCompleteness.hpp"
#include "Platform/ImageLibraries.hpp"
#include "Platform/MetadataSegments.hpp"
#include "Platform/UniqueFd.hpp"

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

struct DecodedImage::Pixels {
    vips::VImage image; ///< in memory, 8-bit, upright, only the ICC profile as metadata
};

namespace {

using vips::VImage;

constexpr const char* kIccField = "icc-profile-data";

[[noreturn]] void fail(ImageError::Stage stage, const std::string& what) {
    std::string reason = vips_error_buffer();
    vips_error_clear();
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    throw ImageError(stage, reason.empty() ? what : what + ": " + reason);
}

[[noreturn]] void failDecode(const std::string& what) {
    fail(ImageError::Stage::decode, what);
}

UniqueFd openForReading(const std::filesystem::path& source) {
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        throw ImageError(ImageError::Stage::decode,
                         "Could not open " + source.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw ImageError(ImageError::Stage::decode, source.string() + " is not a regular file");
    }
    return fd;
}

std::string readAll(int fd) {
    std::string bytes;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw ImageError(ImageError::Stage::decode,
                             std::string("Could not read the image: ") + std::strerror(errno));
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

vips::VOption* decodeOptions(int64_t maxPixelSize) {
    const int edge = static_cast<int>(std::clamp<int64_t>(maxPixelSize, 1, 10'000'000));
    return VImage::option()
        ->set("height", edge)
        ->set("size", VIPS_SIZE_DOWN)
        // Only as a loader option does this reach the loader; "truncated" is the level every
        // loader here honours (libpng ignores "error" for cut-off data).
        ->set("option_string", "fail_on=truncated");
}

void checkPixelCount(const VImage& header) {
    const int64_t pixels = static_cast<int64_t>(header.width()) * header.height();
    if (pixels > kMaxDecodePixels) {
        throw ImageError(ImageError::Stage::decode,
                         "The image claims " + std::to_string(header.width()) + " x " +
                             std::to_string(header.height()) + " pixels, more than is decoded.");
    }
}

// libvips also reads documents, vector graphics and scientific formats, several of them through
// libraries it marks untrusted; only the loaders of the photo formats we accept may run.
bool isPhotoLoader(std::string_view loader) {
    for (std::string_view family :
         {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
          "VipsForeignLoadTiff", "VipsForeignLoadWebp", "VipsForeignLoadHeif"}) {
        if (loader.substr(0, family.size()) == family) {
            return true;
        }
    }
    return false;
}

// The file-name form of libvips parses "[options]" out of names, so the file is handed over as
// an open descriptor instead. BMP has no descriptor loader (only ImageMagick reads it), so its
// bytes go through memory, and ImageMagick is never asked to guess any other format.
VImage thumbnail(const std::filesystem::path& source, int64_t maxPixelSize) {
    UniqueFd fd = openForReading(source);
    if (!looksComplete(fd.get())) {
        throw ImageError(ImageError::Stage::decode, "The image data ends too early.");
    }
    vips::VSource input = vips::VSource::new_from_descriptor(fd.get());
    const char* loader = vips_foreign_find_load_source(input.get_source());
    if (loader != nullptr && !isPhotoLoader(loader)) {
        throw ImageError(ImageError::Stage::decode, "Not an image type that is converted.");
    }
    if (loader != nullptr) {
        vips_error_clear();
        checkPixelCount(VImage::new_from_source(
            input, "", VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)));
        return VImage::thumbnail_source(
            input, static_cast<int>(std::clamp<int64_t>(maxPixelSize, 1, 10'000'000)),
            decodeOptions(maxPixelSize));
    }
    vips_error_clear();
    const std::string bytes = readAll(fd.get());
    if (bytes.size() < 2 || bytes.compare(0, 2, "BM") != 0) {
        throw ImageError(ImageError::Stage::decode, "Not a readable image.");
    }
    loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (loader == nullptr || std::string_view(loader).find("Magick") == std::string_view::npos) {
        failDecode("Not a readable image");
    }
    // A copy: the thumbnail decodes lazily, after this function has returned.
    VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
    std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> owner(
        blob, [](VipsBlob* b) { vips_area_unref(reinterpret_cast<VipsArea*>(b)); });
    checkPixelCount(VImage::new_from_buffer(bytes, ""));
    return VImage::thumbnail_buffer(
        blob, static_cast<int>(std::clamp<int64_t>(maxPixelSize, 1, 10'000'000)),
        decodeOptions(maxPixelSize));
}

bool hasIcc(const VImage& image) {
    return image.get_typeof(kIccField) != 0;
}

// Everything the loader attached (Exif, XMP, IPTC, page layout, orientation...) goes; the
// encoder adds back exactly the metadata it is given. Only the colour profile stays, because it
// defines what the pixel values mean.
void keepOnlyColourProfile(VImage& image) {
    gchar** fields = vips_image_get_fields(image.get_image());
    std::vector<std::string> names;
    for (gchar** field = fields; field != nullptr && *field != nullptr; ++field) {
        names.emplace_back(*field);
    }
    g_strfreev(fields);
    for (const std::string& name : names) {
        if (name != kIccField) {
            image.remove(name.c_str());
        }
    }
}

// 8 bits per sample in a model every encoder takes: sRGB or grey, with or without alpha.
VImage eightBit(VImage image) {
    VipsInterpretation interpretation = image.interpretation();
    const bool unlabelled =
        interpretation == VIPS_INTERPRETATION_MULTIBAND ||
        (image.format() == VIPS_FORMAT_USHORT &&
         (interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_B_W));
    if (unlabelled && image.bands() <= 4) {
        // Samples whose meaning the loader did not state are read as grey or RGB of their depth.
        const bool wide = image.format() == VIPS_FORMAT_USHORT;
        interpretation = image.bands() <= 2
                             ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                             : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
        image = image.copy(VImage::option()->set("interpretation", interpretation));
    }
    if (interpretation == VIPS_INTERPRETATION_CMYK) {
        // Without an embedded profile libvips falls back to a generic CMYK profile.
        return image.icc_transform(
            "srgb",
            VImage::option()->set("embedded", true)->set("input_profile", "cmyk")->set("depth", 8));
    }
    if (image.format() == VIPS_FORMAT_UCHAR &&
        (interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_B_W ||
         interpretation == VIPS_INTERPRETATION_RGB)) {
        return image;
    }
    const bool grey = interpretation == VIPS_INTERPRETATION_B_W ||
                      interpretation == VIPS_INTERPRETATION_GREY16 || image.bands() <= 2;
    VImage converted = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (converted.format() != VIPS_FORMAT_UCHAR) {
        converted = converted.cast(VIPS_FORMAT_UCHAR);
    }
    return converted;
}

std::shared_ptr<const DecodedImage::Pixels> materialise(VImage image) {
    auto pixels = std::make_shared<DecodedImage::Pixels>();
    pixels->image = image.copy_memory();
    // The HEIF loader of libvips 8.14 keeps its metadata blobs in memory owned by the loaded
    // image; once that image is gone the copy's blobs would dangle. Give the copy its own.
    for (const char* name : {"exif-data", "xmp-data", "iptc-data", "icc-profile-data"}) {
        if (pixels->image.get_typeof(name) == 0) {
            continue;
        }
        size_t size = 0;
        const void* data = pixels->image.get_blob(name, &size);
        vips_image_set_blob_copy(pixels->image.get_image(), name, data, size);
    }
    return pixels;
}

std::string takeBuffer(void* buffer, size_t size) {
    std::unique_ptr<void, void (*)(void*)> owner(buffer, g_free);
    return std::string(static_cast<const char*>(buffer), size);
}

int qualityPercent(double quality) {
    const double clamped = std::isnan(quality) ? 0.85 : std::clamp(quality, 0.01, 1.0);
    return std::clamp(static_cast<int>(std::lround(clamped * 100.0)), 1, 100);
}

// JPEG keeps IPTC in a Photoshop resource block inside APP13.
std::string photoshopIptcBlock(const std::string& iim) {
    Exiv2::IptcData iptc;
    if (Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(iim.data()),
                                  static_cast<uint32_t>(iim.size())) != 0 ||
        iptc.empty()) {
        return {};
    }
    const Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, iptc);
    if (irb.size_ <= 0) {
        return {};
    }
    return std::string("Photoshop 3.0\0", 14) +
           std::string(reinterpret_cast<const char*>(irb.pData_), static_cast<size_t>(irb.size_));
}

// The Exif IFD, when carried, states the pixel size of the file it sits in, which is the size of
// this rendition and not the source's.
OutputMetadata sizedFor(const VImage& image, const OutputMetadata& metadata) {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(metadata.exif.data()),
                              static_cast<uint32_t>(metadata.exif.size()));
    const bool hasExifIfd = std::any_of(exif.begin(), exif.end(), [](const Exiv2::Exifdatum& d) {
        return d.groupName() == "Photo";
    });
    if (!hasExifIfd) {
        return metadata;
    }
    exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(image.width());
    exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(image.height());
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return OutputMetadata{std::string(blob.begin(), blob.end()), metadata.iptc};
}

std::string encodeJpeg(const VImage& image, int quality, const OutputMetadata& metadata) {
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size, VImage::option()->set("Q", quality));
    const std::string pixels = takeBuffer(buffer, size);
    const std::string iptc =
        metadata.iptc.empty() ? std::string() : photoshopIptcBlock(metadata.iptc);
    return withJpegMetadata(pixels, metadata.exif, iptc);
}

std::string encodePng(const VImage& image, const OutputMetadata& metadata) {
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(".png", &buffer, &size);
    return withPngExif(takeBuffer(buffer, size), metadata.exif);
}

// libvips writes no Exif into TIFF, so exiv2 adds it to the finished file in memory; exiv2
// keeps the tags that lay out the pixels and merges ours into IFD0.
std::string addTiffMetadata(const std::string& encoded, const OutputMetadata& metadata) {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(metadata.exif.data()),
                              static_cast<uint32_t>(metadata.exif.size()));
    auto file = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.data()),
                                          static_cast<long>(encoded.size()));
    file->readMetadata();
    Exiv2::ExifData merged = file->exifData();
    for (const auto& datum : exif) {
        merged[datum.key()] = datum.value();
    }
    file->setExifData(merged);
    if (!metadata.iptc.empty()) {
        Exiv2::IptcData iptc;
        Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(metadata.iptc.data()),
                                  static_cast<uint32_t>(metadata.iptc.size()));
        file->setIptcData(iptc);
    }
    file->writeMetadata();
    Exiv2::BasicIo& io = file->io();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(data.pData_),
                       static_cast<size_t>(std::max(data.size_, 0L)));
}

std::string encodeTiff(const VImage& image, const OutputMetadata& metadata) {
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(".tif", &buffer, &size,
                          VImage::option()
                              ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
                              ->set("predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL));
    std::string bytes = takeBuffer(buffer, size);
    try {
        return addTiffMetadata(bytes, metadata);
    } catch (const std::exception& error) {
        throw ImageError(ImageError::Stage::encode,
                         std::string("Could not add metadata to the TIFF: ") + error.what());
    }
}

// Full-range BT.601, as libheif would convert itself, but threaded and vectorised by libvips;
// libheif's own conversion runs on one core and cost as much as the HEVC encoding here.
constexpr std::array<double, 9> kRgbToYCbCr = {0.299, 0.587, 0.114,     -0.168736, -0.331264,
                                               0.5,   0.5,   -0.418688, -0.081312};

VImage rgbToYCbCr() {
    std::array<double, 9> matrix = kRgbToYCbCr; // libvips takes a mutable array
    return VImage::new_matrix(3, 3, matrix.data(), static_cast<int>(matrix.size()));
}

Plane planeOf(const VImage& image) {
    Plane plane;
    plane.data = static_cast<const uint8_t*>(VIPS_IMAGE_ADDR(image.get_image(), 0, 0));
    plane.width = image.width();
    plane.height = image.height();
    plane.stride = VIPS_IMAGE_SIZEOF_LINE(image.get_image());
    return plane;
}

VImage roundedToByte(const VImage& image) {
    return (image + 0.5).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

std::string encodeHeif(VImage image, int quality, const OutputMetadata& metadata) {
    if (image.bands() <= 2) {
        // HEVC in HEIF is encoded from RGB here; a grey profile cannot describe RGB pixels.
        image = hasIcc(image) ? image.icc_transform("srgb", VImage::option()->set("embedded", true))
                              : image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.format() != VIPS_FORMAT_UCHAR) {
            image = image.cast(VIPS_FORMAT_UCHAR);
        }
    }
    std::string_view icc;
    const void* iccData = nullptr;
    size_t iccSize = 0;
    if (hasIcc(image) &&
        vips_image_get_blob(image.get_image(), kIccField, &iccData, &iccSize) == 0) {
        icc = std::string_view(static_cast<const char*>(iccData), iccSize);
    }
    const bool alpha = image.bands() == 4;
    const VImage rgb = image.extract_band(0, VImage::option()->set("n", 3));
    const VImage ycc = rgb.recomb(rgbToYCbCr()).linear({1, 1, 1}, {0, 128, 128});
    const VImage luma = roundedToByte(ycc[0]);
    // Chroma at half size: an odd last row or column is repeated so that every sample averages
    // a full 2 x 2 block.
    const VImage even =
        ycc.extract_band(1, VImage::option()->set("n", 2))
            .embed(0, 0, image.width() + image.width() % 2, image.height() + image.height() % 2,
                   VImage::option()->set("extend", VIPS_EXTEND_COPY));
    const VImage chroma = even.shrink(2, 2);
    const VImage cb = roundedToByte(chroma[0]);
    const VImage cr = roundedToByte(chroma[1]);
    VImage opacity;
    YCbCrPlanes planes;
    planes.y = planeOf(luma);
    planes.cb = planeOf(cb);
    planes.cr = planeOf(cr);
    if (alpha) {
        opacity = image[3].copy_memory();
        planes.alpha = planeOf(opacity);
    }
    return encodeHeic(planes, quality, icc, metadata.exif);
}

} // namespace

DecodedImage DecodedImage::decode(const std::filesystem::path& source, int64_t maxPixelSize) {
    initImageLibraries();
    try {
        VImage image = eightBit(thumbnail(source, maxPixelSize));
        keepOnlyColourProfile(image);
        return DecodedImage(materialise(image));
    } catch (const vips::VError&) {
        failDecode("Could not decode " + source.filename().string());
    }
}

int64_t DecodedImage::width() const noexcept {
    return pixels_->image.width();
}

int64_t DecodedImage::height() const noexcept {
    return pixels_->image.height();
}

bool DecodedImage::hasAlpha() const noexcept {
    return pixels_->image.has_alpha();
}

DecodedImage DecodedImage::shrunk(int64_t maxPixelSize) const {
    const int64_t longest = longestEdge();
    if (maxPixelSize < 1 || maxPixelSize >= longest) {
        return *this;
    }
    try {
        const VImage& image = pixels_->image;
        const VImage smaller = image.thumbnail_image(
            static_cast<int>(maxPixelSize), VImage::option()
                                                ->set("height", static_cast<int>(maxPixelSize))
                                                ->set("size", VIPS_SIZE_DOWN)
                                                ->set("no_rotate", true));
        VImage clean = smaller.copy();
        keepOnlyColourProfile(clean);
        return DecodedImage(materialise(clean));
    } catch (const vips::VError&) {
        failDecode("Could not scale the image");
    }
}

DecodedImage DecodedImage::flattenedOnWhite() const {
    if (!hasAlpha()) {
        return *this;
    }
    try {
        const VImage& image = pixels_->image;
        const std::vector<double> white(static_cast<size_t>(image.bands() - 1), 255.0);
        VImage flat = image.flatten(VImage::option()->set("background", white));
        if (flat.format() != VIPS_FORMAT_UCHAR) {
            flat = flat.cast(VIPS_FORMAT_UCHAR);
        }
        keepOnlyColourProfile(flat);
        return DecodedImage(materialise(flat));
    } catch (const vips::VError&) {
        fail(ImageError::Stage::flatten, "Could not flatten transparency");
    }
}

std::string DecodedImage::encode(EncodedFormat format, double quality,
                                 const OutputMetadata& given) const {
    try {
        const VImage& image = pixels_->image;
        const OutputMetadata metadata = sizedFor(image, given);
        switch (format) {
        case EncodedFormat::jpeg:
            if (image.has_alpha()) {
                throw ImageError(ImageError::Stage::encode, "JPEG cannot hold transparency.");
            }
            return encodeJpeg(image, qualityPercent(quality), metadata);
        case EncodedFormat::png:
            return encodePng(image, metadata);
        case EncodedFormat::tiff:
            return encodeTiff(image, metadata);
        case EncodedFormat::heic:
            return encodeHeif(image, qualityPercent(quality), metadata);
        }
    } catch (const ImageError&) {
        throw;
    } catch (const vips::VError&) {
        fail(ImageError::Stage::encode, "Encoding failed");
    } catch (const std::exception& error) {
        throw ImageError(ImageError::Stage::encode,
                         std::string("Encoding failed: ") + error.what());
    }
    throw ImageError(ImageError::Stage::encode, "Unknown output format.");
}

} // namespace platform
