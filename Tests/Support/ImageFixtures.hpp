#pragma once

// Small image files for tests, made in-process with libvips and exiv2: a colour gradient (red
// grows to the right, green downwards) so that orientation and scaling can be checked, with
// optional alpha, noise, pages, Exif camera and date tags, GPS and an orientation tag.

#include "Platform/ImageLibraries.hpp"
#include "TempFolder.hpp"

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fixtures {

namespace fs = std::filesystem;

enum class Kind { jpeg, png, tiff, webp, gif, bmp, heic, avif };

/// What a fixture image holds. Metadata is written for jpeg, png, tiff, webp, heic and avif;
/// gif and bmp have no place for it.
struct ImageRecipe {
    int width = 64;
    int height = 48;
    bool alpha = false;  ///< the right half fully transparent, the left half opaque
    bool noisy = false;  ///< fixed pseudo-random noise, so the image compresses badly
    int pages = 1;       ///< gif, tiff, heic and avif: that many images of the same size
    int orientation = 0; ///< Exif orientation 1...8; 0 writes no orientation tag
    std::optional<std::string> make;             ///< Exif.Image.Make
    std::optional<std::string> model;            ///< Exif.Image.Model
    std::optional<std::string> dateTimeOriginal; ///< "YYYY:MM:DD hh:mm:ss"
    bool gps = false;                            ///< a GPS latitude and longitude (Paris)
    int quality = 90;                            ///< jpeg, webp, heic, avif
};

namespace detail {

inline vips::VImage pixels(const ImageRecipe& recipe) {
    using vips::VImage;
    const VImage xy = VImage::xyz(recipe.width, recipe.height);
    VImage red = xy[0] * (255.0 / std::max(1, recipe.width - 1));
    VImage green = xy[1] * (255.0 / std::max(1, recipe.height - 1));
    VImage blue = VImage::black(recipe.width, recipe.height) + 64;
    VImage rgb = red.bandjoin(green).bandjoin(blue);
    if (recipe.noisy) {
        rgb = rgb + VImage::gaussnoise(recipe.width, recipe.height,
                                       VImage::option()->set("sigma", 60.0)->set("seed", 7));
    }
    rgb = rgb.cast(VIPS_FORMAT_UCHAR)
              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (recipe.alpha) {
        const VImage alpha = (xy[0] < recipe.width / 2).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
        rgb = rgb.bandjoin(alpha);
    }
    if (recipe.pages <= 1) {
        return rgb;
    }
    std::vector<VImage> pages(static_cast<size_t>(recipe.pages), rgb);
    VImage stacked = VImage::arrayjoin(pages, VImage::option()->set("across", 1)).copy();
    stacked.set("page-height", recipe.height);
    return stacked;
}

inline bool hasExif(const ImageRecipe& recipe) {
    return recipe.orientation != 0 || recipe.make || recipe.model || recipe.dateTimeOriginal ||
           recipe.gps;
}

inline Exiv2::ExifData exifData(const ImageRecipe& recipe) {
    Exiv2::ExifData exif;
    if (recipe.make) {
        exif["Exif.Image.Make"] = *recipe.make;
    }
    if (recipe.model) {
        exif["Exif.Image.Model"] = *recipe.model;
    }
    if (recipe.orientation != 0) {
        exif["Exif.Image.Orientation"] = static_cast<uint16_t>(recipe.orientation);
    }
    if (recipe.dateTimeOriginal) {
        exif["Exif.Photo.DateTimeOriginal"] = *recipe.dateTimeOriginal;
    }
    if (recipe.gps) {
        exif["Exif.GPSInfo.GPSVersionID"] = "2 3 0 0";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 2964/100";
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
        exif["Exif.GPSInfo.GPSLongitude"] = "2/1 17/1 402/10";
    }
    return exif;
}

/// The Exif as libvips carries it: "Exif\0\0" and a TIFF structure.
inline std::string exifBlob(const ImageRecipe& recipe) {
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exifData(recipe));
    std::string bytes("Exif\0\0", 6);
    bytes.append(blob.begin(), blob.end());
    return bytes;
}

inline std::string toString(void* buffer, size_t size) {
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

/// Writes Exif with exiv2 into an encoded file (for TIFF, whose libvips saver leaves it out).
inline std::string withExiv2Metadata(const std::string& encoded, const ImageRecipe& recipe) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.data()),
                                           static_cast<long>(encoded.size()));
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    for (const auto& datum : exifData(recipe)) {
        exif[datum.key()] = datum.value();
    }
    image->setExifData(exif);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    return std::string(reinterpret_cast<const char*>(data.pData_), static_cast<size_t>(data.size_));
}

inline void put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

inline void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

/// libvips has no BMP saver of its own, and the one of ImageMagick is not worth a dependency
/// for a few header fields: a bottom-up 24-bit BMP (alpha is dropped).
inline std::string bmp(const vips::VImage& image) {
    const vips::VImage rgb =
        image.bands() > 3 ? image.extract_band(0, vips::VImage::option()->set("n", 3)) : image;
    size_t size = 0;
    void* memory = rgb.write_to_memory(&size);
    const std::string raw = toString(memory, size);
    const uint32_t width = static_cast<uint32_t>(rgb.width());
    const uint32_t height = static_cast<uint32_t>(rgb.height());
    const uint32_t stride = (width * 3 + 3) & ~3u;
    std::string out = "BM";
    put32(out, 54 + stride * height);
    put32(out, 0);
    put32(out, 54);
    put32(out, 40);
    put32(out, width);
    put32(out, height);
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);
    put32(out, stride * height);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    for (uint32_t row = height; row-- > 0;) {
        std::string line;
        for (uint32_t x = 0; x < width; ++x) {
            const char* pixel = raw.data() + (static_cast<size_t>(row) * width + x) * 3;
            line.push_back(pixel[2]);
            line.push_back(pixel[1]);
            line.push_back(pixel[0]);
        }
        line.resize(stride, '\0');
        out += line;
    }
    return out;
}

} // namespace detail

/// The encoded bytes of an image as `recipe` describes it.
inline std::string encode(Kind kind, const ImageRecipe& recipe = {}) {
    platform::initImageLibraries();
    vips::VImage image = detail::pixels(recipe);
    if (detail::hasExif(recipe) && kind != Kind::tiff) {
        const std::string blob = detail::exifBlob(recipe);
        vips_image_set_blob_copy(image.get_image(), "exif-data", blob.data(), blob.size());
    }
    if (recipe.orientation != 0) {
        image.set("orientation", recipe.orientation);
    }
    void* buffer = nullptr;
    size_t size = 0;
    switch (kind) {
    case Kind::jpeg:
        image.write_to_buffer(".jpg", &buffer, &size,
                              vips::VImage::option()->set("Q", recipe.quality));
        break;
    case Kind::png:
        image.write_to_buffer(".png", &buffer, &size);
        break;
    case Kind::tiff: {
        image.write_to_buffer(".tif", &buffer, &size);
        std::string bytes = detail::toString(buffer, size);
        return detail::hasExif(recipe) ? detail::withExiv2Metadata(bytes, recipe) : bytes;
    }
    case Kind::webp:
        image.write_to_buffer(".webp", &buffer, &size,
                              vips::VImage::option()->set("Q", recipe.quality));
        break;
    case Kind::gif:
        image.write_to_buffer(".gif", &buffer, &size);
        break;
    case Kind::bmp:
        return detail::bmp(image);
    case Kind::heic:
    case Kind::avif:
        image.write_to_buffer(".heic", &buffer, &size,
                              vips::VImage::option()
                                  ->set("Q", recipe.quality)
                                  ->set("compression", kind == Kind::heic
                                                           ? VIPS_FOREIGN_HEIF_COMPRESSION_HEVC
                                                           : VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                                  ->set("effort", 0));
        break;
    }
    return detail::toString(buffer, size);
}

/// Writes `bytes` to `file` (replacing it) and returns `file`.
inline fs::path writeBytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("could not write " + file.string());
    }
    return file;
}

inline std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Writes an image of `kind` to `file` and returns `file`.
inline fs::path write(const fs::path& file, Kind kind, const ImageRecipe& recipe = {}) {
    return writeBytes(file, encode(kind, recipe));
}

/// The decoded image of a file, for checking pixels (libvips picks the loader by content).
inline vips::VImage load(const fs::path& file) {
    platform::initImageLibraries();
    const std::string bytes = readBytes(file);
    // libvips reads a buffer lazily and does not copy it: decode while the bytes live.
    const vips::VImage loaded = vips::VImage::new_from_buffer(bytes, "");
    vips::VImage image = loaded.copy_memory();
    // The HEIF loader of libvips 8.14 keeps its metadata blobs in memory owned by the loaded
    // image, which is gone once this function returns: give the copy blobs of its own.
    for (const char* name : {"exif-data", "xmp-data", "iptc-data", "icc-profile-data"}) {
        if (image.get_typeof(name) == 0) {
            continue;
        }
        size_t size = 0;
        const void* data = image.get_blob(name, &size);
        vips_image_set_blob_copy(image.get_image(), name, data, size);
    }
    return image;
}

/// Standard output of `exiftool <arguments> <file>`, an independent judge of metadata.
/// Example: exiftool(out, "-s3 -n -GPS:GPSLatitude") gives "48.8582333333333\n".
inline std::string exiftool(const fs::path& file, const std::string& arguments) {
    std::string quoted = "'";
    for (char c : file.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    const std::string command = "exiftool " + arguments + " " + quoted + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("could not run exiftool");
    }
    std::string output;
    char chunk[4096];
    size_t n = 0;
    while ((n = ::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    ::pclose(pipe);
    return output;
}

/// The Exif, IPTC and XMP tags of a file as exiftool reads them, keyed "Group:Name" (family 1
/// groups: IFD0, ExifIFD, GPS, IPTC, XMP-...), values as numbers where exiftool has them.
inline std::map<std::string, std::string> tags(const fs::path& file) {
    std::map<std::string, std::string> result;
    std::istringstream lines(exiftool(file, "-args -G1 -n -a -EXIF:all -IPTC:all -XMP:all"));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (line.size() > 1 && line[0] == '-' && equals != std::string::npos) {
            result[line.substr(1, equals - 1)] = line.substr(equals + 1);
        }
    }
    return result;
}

/// Whether any tag of `group` (a family-1 group name or its prefix, such as "XMP") is present.
inline bool hasGroup(const std::map<std::string, std::string>& tags, const std::string& group) {
    return std::any_of(tags.begin(), tags.end(),
                       [&](const auto& tag) { return tag.first.rfind(group, 0) == 0; });
}

} // namespace fixtures
