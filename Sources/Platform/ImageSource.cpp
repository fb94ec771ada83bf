#include "Platform/ImageSource.hpp"

#include "Platform/ImageLibraries.hpp"
#include "Platform/UniqueFd.hpp"

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <vector>

namespace platform {

namespace {

// Enough for every magic number and for the ftyp box of HEIF-family files, whose compatible
// brands can run to a few dozen entries.
constexpr size_t kHeaderLength = 512;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

uint32_t readBigEndian32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return value;
}

uint32_t readLittleEndian32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 4; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return value;
}

// "BM" alone starts too many text files; a real BMP also has zero reserved words and a DIB
// header of one of the sizes the format defines.
bool isBMP(std::string_view header) {
    if (header.size() < 18 || !startsWith(header, "BM")) {
        return false;
    }
    if (readLittleEndian32(header, 6) != 0) {
        return false;
    }
    const uint32_t dibSize = readLittleEndian32(header, 14);
    return dibSize == 12 || dibSize == 16 || dibSize == 40 || dibSize == 52 || dibSize == 56 ||
           dibSize == 64 || dibSize == 108 || dibSize == 124;
}

uint16_t readLittleEndian16(std::string_view bytes, size_t offset) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                 (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

// libvips reads BMP only through ImageMagick, which decodes the whole image even when asked for
// its size; the size is in the first 26 bytes, so it is read here. Nothing else of a BMP is
// needed before decoding: it has one image, no orientation and no metadata.
std::optional<ImageProperties> bmpProperties(std::string_view header) {
    if (header.size() < 30) {
        return std::nullopt;
    }
    int64_t width = 0;
    int64_t height = 0;
    uint16_t planes = 0;
    uint16_t bitCount = 0;
    if (readLittleEndian32(header, 14) == 12) {
        width = readLittleEndian16(header, 18);
        height = readLittleEndian16(header, 20);
        planes = readLittleEndian16(header, 22);
        bitCount = readLittleEndian16(header, 24);
    } else {
        width = static_cast<int32_t>(readLittleEndian32(header, 18));
        height = static_cast<int32_t>(readLittleEndian32(header, 22)); // negative: top-down
        planes = readLittleEndian16(header, 26);
        bitCount = readLittleEndian16(header, 28);
    }
    const bool knownDepth = bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 ||
                            bitCount == 24 || bitCount == 32;
    if (width < 1 || height == 0 || planes != 1 || !knownDepth) {
        return std::nullopt;
    }
    ImageProperties properties;
    properties.pixelWidth = width;
    properties.pixelHeight = height < 0 ? -height : height;
    return properties;
}

// HEIF-family files are told apart by the brands of their leading ftyp box: the major brand
// and the compatible brands that follow the minor version.
std::optional<ImageType> heifFamilyType(std::string_view header) {
    if (header.size() < 16 || header.substr(4, 4) != "ftyp") {
        return std::nullopt;
    }
    size_t boxEnd = readBigEndian32(header, 0);
    if (boxEnd < 16) {
        return std::nullopt;
    }
    boxEnd = std::min(boxEnd, header.size());
    std::vector<std::string_view> brands{header.substr(8, 4)};
    for (size_t offset = 16; offset + 4 <= boxEnd; offset += 4) {
        brands.push_back(header.substr(offset, 4));
    }
    auto isOneOf = [](std::string_view brand, std::initializer_list<std::string_view> family) {
        return std::find(family.begin(), family.end(), brand) != family.end();
    };
    auto familyOf = [&](std::string_view brand) -> std::optional<ImageType> {
        if (isOneOf(brand, {"heic", "heix", "hevc", "heim", "heis", "hevm", "hevs"})) {
            return ImageType::heic;
        }
        if (isOneOf(brand, {"avif", "avis"})) {
            return ImageType::avif;
        }
        return std::nullopt;
    };
    // The major brand speaks first; otherwise HEVC brands make HEIC, AV1 brands AVIF, and the
    // plain image-file brands alone make HEIF.
    if (auto type = familyOf(brands.front())) {
        return type;
    }
    bool avif = false;
    bool heif = false;
    for (std::string_view brand : brands) {
        const auto type = familyOf(brand);
        if (type == ImageType::heic) {
            return type;
        }
        avif = avif || type == ImageType::avif;
        heif = heif || isOneOf(brand, {"mif1", "msf1"});
    }
    if (avif) {
        return ImageType::avif;
    }
    if (heif) {
        return ImageType::heif;
    }
    return std::nullopt;
}

std::optional<std::string> readHeader(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO named like an image must not hang the caller; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string header(kHeaderLength, '\0');
    size_t filled = 0;
    while (filled < header.size()) {
        const ssize_t n = ::read(fd.get(), header.data() + filled, header.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<size_t>(n);
    }
    header.resize(filled);
    return header;
}

// Header-only load with the loader of the type the content shows; other libvips loaders (PDF,
// SVG, ...) are never offered a file. Loaders take the file name as a plain property, so
// names such as "a[1].jpg" are not read as load options.
vips::VImage loadHeader(const std::filesystem::path& path, ImageType type) {
    const char* file = path.c_str();
    auto options = [] { return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL); };
    switch (type) {
    case ImageType::jpeg:
        return vips::VImage::jpegload(file, options());
    case ImageType::png:
        return vips::VImage::pngload(file, options());
    case ImageType::gif:
        return vips::VImage::gifload(file, options());
    case ImageType::tiff:
        return vips::VImage::tiffload(file, options());
    case ImageType::webp:
        return vips::VImage::webpload(file, options());
    case ImageType::bmp:
        return vips::VImage::magickload(file, options());
    case ImageType::heic:
    case ImageType::heif:
    case ImageType::avif:
        return vips::VImage::heifload(file, options());
    }
    throw vips::VError("unknown image type");
}

bool hasLatitude(const Exiv2::ExifData& exif, const Exiv2::XmpData& xmp) {
    return exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")) != exif.end() ||
           xmp.findKey(Exiv2::XmpKey("Xmp.exif.GPSLatitude")) != xmp.end();
}

std::string_view blob(const vips::VImage& image, const char* name) {
    if (vips_image_get_typeof(image.get_image(), name) == 0) {
        return {};
    }
    const void* data = nullptr;
    size_t size = 0;
    if (vips_image_get_blob(image.get_image(), name, &data, &size) != 0) {
        vips_error_clear();
        return {};
    }
    return {static_cast<const char*>(data), size};
}

EmbeddedMetadata embeddedMetadata(const vips::VImage& image) {
    EmbeddedMetadata metadata;
    std::string_view exif = blob(image, VIPS_META_EXIF_NAME);
    if (exif.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
        exif.remove_prefix(6);
    }
    metadata.exif = std::string(exif);
    metadata.xmp = std::string(blob(image, VIPS_META_XMP_NAME));
    return metadata;
}

// exiv2 0.27 misses the Exif of HEIF files whose primary image is a grid, so for the HEIF
// family the metadata comes from the items that libheif attaches to the primary image.
bool heifHasLocation(const vips::VImage& image) {
    const EmbeddedMetadata metadata = embeddedMetadata(image);
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    if (!metadata.exif.empty()) {
        Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(metadata.exif.data()),
                                  static_cast<uint32_t>(metadata.exif.size()));
    }
    if (!metadata.xmp.empty()) {
        Exiv2::XmpParser::decode(xmp, metadata.xmp);
    }
    return hasLatitude(exif, xmp);
}

bool fileHasLocation(const std::filesystem::path& path) {
    auto file = Exiv2::ImageFactory::open(path.string());
    if (!file.get()) {
        return false;
    }
    file->readMetadata();
    return hasLatitude(file->exifData(), file->xmpData());
}

// A GPS latitude in the Exif GPS IFD or, for files that carry their location only in XMP, in
// the XMP packet. Any failure of exiv2 on a hostile file counts as "no location".
bool readHasLocation(const std::filesystem::path& path, ImageType type, const vips::VImage& image) {
    try {
        switch (type) {
        case ImageType::gif:
        case ImageType::bmp:
            return false;
        case ImageType::heic:
        case ImageType::heif:
        case ImageType::avif:
            return heifHasLocation(image);
        default:
            return fileHasLocation(path);
        }
    } catch (...) {
        return false;
    }
}

int readOrientation(const vips::VImage& image) {
    const int orientation = vips_image_get_orientation(image.get_image());
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

} // namespace

std::string preferredExtension(ImageType type) {
    switch (type) {
    case ImageType::jpeg:
        return "JPEG";
    case ImageType::png:
        return "PNG";
    case ImageType::heic:
        return "HEIC";
    case ImageType::heif:
        return "HEIF";
    case ImageType::tiff:
        return "TIFF";
    case ImageType::gif:
        return "GIF";
    case ImageType::bmp:
        return "BMP";
    case ImageType::webp:
        return "WEBP";
    case ImageType::avif:
        return "AVIF";
    }
    return {};
}

std::optional<ImageType> imageTypeFromHeader(std::string_view header) {
    if (startsWith(header, "\xFF\xD8\xFF")) {
        return ImageType::jpeg;
    }
    if (startsWith(header, "\x89PNG\r\n\x1A\n")) {
        return ImageType::png;
    }
    if (startsWith(header, "GIF87a") || startsWith(header, "GIF89a")) {
        return ImageType::gif;
    }
    if (startsWith(header, std::string_view("II*\0", 4)) ||
        startsWith(header, std::string_view("MM\0*", 4)) ||
        startsWith(header, std::string_view("II+\0", 4)) ||
        startsWith(header, std::string_view("MM\0+", 4))) {
        return ImageType::tiff;
    }
    if (header.size() >= 12 && startsWith(header, "RIFF") && header.substr(8, 4) == "WEBP") {
        return ImageType::webp;
    }
    if (isBMP(header)) {
        return ImageType::bmp;
    }
    return heifFamilyType(header);
}

std::optional<EmbeddedMetadata> readEmbeddedMetadata(const std::filesystem::path& path) {
    try {
        initImageLibraries();
        const auto header = readHeader(path);
        const auto type = header ? imageTypeFromHeader(*header) : std::nullopt;
        if (!type) {
            return std::nullopt;
        }
        if (*type == ImageType::bmp) {
            return bmpProperties(*header) ? std::optional<EmbeddedMetadata>(EmbeddedMetadata{})
                                          : std::nullopt;
        }
        return embeddedMetadata(loadHeader(path, *type));
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ImageSource> ImageSource::open(const std::filesystem::path& path, bool readLocation) {
    try {
        initImageLibraries();
        const auto header = readHeader(path);
        if (!header) {
            return std::nullopt;
        }
        const auto type = imageTypeFromHeader(*header);
        if (!type) {
            return std::nullopt;
        }
        ImageSource source;
        source.path_ = path;
        source.type_ = *type;
        source.count_ = 1;
        if (*type == ImageType::bmp) {
            source.properties_ = bmpProperties(*header);
            if (!source.properties_) {
                return std::nullopt;
            }
            return source;
        }

        const vips::VImage image = loadHeader(path, *type);
        if (vips_image_get_typeof(image.get_image(), VIPS_META_N_PAGES) != 0) {
            source.count_ = std::max(1, image.get_int(VIPS_META_N_PAGES));
        }
        ImageProperties properties;
        properties.pixelWidth = image.width();
        properties.pixelHeight = image.height();
        properties.orientation = readOrientation(image);
        properties.hasLocation = readLocation && readHasLocation(path, *type, image);
        source.properties_ = properties;
        return source;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace platform
