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
struct ImageProperties {
    int64_t pixelWidth = 0;  ///< as stored, before orientation
    int64_t pixelHeight = 0; ///< as stored, before orientation
    int orientation = 1;     ///< Exif orientation 1...8 (1 when absent)
    bool hasLocation = false; ///< a GPS latitude tag exists

    bool operator==(const ImageProperties&) const = default;
};

/// An image file opened for reading its type, image count and the properties of image 0.
/// Opening reads headers and metadata only; pixels are never decoded here.
class ImageSource {
public:
    /// None when the file cannot be read or is not an image of a known type.
    static std::optional<ImageSource> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const noexcept { return path_; }
    ImageType type() const noexcept { return type_; }
    /// Number of images (pages, frames, top-level HEIF images); at least 1 for a readable file.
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
