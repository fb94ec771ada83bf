#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The image types Rastaro reads, judged by content.
enum class ImageType { jpeg, png, heic, heif, tiff, gif, bmp, webp, avif };

/// "JPEG", "PNG", "HEIC", "HEIF", "TIFF", "GIF", "BMP", "WEBP", "AVIF".
std::string preferredExtension(ImageType type);

/// The type that the first bytes of a file (at least 32 of them when the file has them) show:
/// magic numbers, and for HEIF-family files the major and compatible brands of `ftyp`.
std::optional<ImageType> imageTypeFromHeader(std::string_view header);

/// The facts about image 0 of a file that the engine needs before decoding it.
/// For the HEIF family the container's own rotation and mirroring are part of the stored image
/// (libheif applies them), so the size is the one after them and the orientation is always 1.
struct ImageProperties {
    int64_t pixelWidth = 0;   ///< as stored, before orientation
    int64_t pixelHeight = 0;  ///< as stored, before orientation
    int orientation = 1;      ///< Exif orientation 1...8 (1 when absent)
    bool hasLocation = false; ///< a GPS latitude tag exists (Exif GPS IFD or XMP exif:GPSLatitude)

    bool operator==(const ImageProperties&) const = default;
};

/// The metadata items of image 0 as the decoders see them, undecoded.
struct EmbeddedMetadata {
    std::string exif; ///< a TIFF structure (no "Exif\0\0" prefix); empty when there is none
    std::string xmp;  ///< the XMP packet; empty when there is none

    bool operator==(const EmbeddedMetadata&) const = default;
};

/// The Exif and XMP of image 0, read from headers only (None when the file is not a readable
/// image). For the HEIF family this is the dependable source: exiv2 0.27 finds no Exif in files
/// whose primary image is a grid stored in `idat` (the small images that libheif writes, for
/// one; phone photos are grids too), while libheif hands over the items attached to the
/// primary image. Decode them with Exiv2::ExifParser::decode / Exiv2::XmpParser::decode.
std::optional<EmbeddedMetadata> readEmbeddedMetadata(const std::filesystem::path& path);

/// An image file opened for reading its type, image count and the properties of image 0.
/// Opening reads headers and metadata only; pixels are never decoded here.
class ImageSource {
public:
    /// None when the file cannot be read, is not a regular file, is not one of the nine types
    /// by content, or its header cannot be read. Never throws.
    /// `readLocation` false skips the metadata read behind `hasLocation` (which then stays
    /// false), for callers that only need the type, count and size.
    static std::optional<ImageSource> open(const std::filesystem::path& path,
                                           bool readLocation = true);

    const std::filesystem::path& path() const noexcept { return path_; }
    ImageType type() const noexcept { return type_; }
    /// Number of images: TIFF pages, GIF and animated WebP frames, top-level HEIF images; 1 for
    /// the other types. At least 1 for a readable file.
    int64_t count() const noexcept { return count_; }
    /// Properties of image 0; none when the image's header cannot be read.
    const std::optional<ImageProperties>& properties() const noexcept { return properties_; }

private:
    ImageSource() = default;

    std::filesystem::path path_;
    ImageType type_ = ImageType::jpeg;
    int64_t count_ = 0;
    std::optional<ImageProperties> properties_;
};

} // namespace platform
