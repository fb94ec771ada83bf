#pragma once

#include "Platform/ImageMetadata.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

/// The formats the layer encodes.
enum class EncodedFormat { jpeg, png, heic, tiff };

/// A failed decode, flatten or encode. `stage` tells the caller which of its messages applies;
/// `what()` is a readable English description for logs and tests.
class ImageError : public std::runtime_error {
public:
    enum class Stage { decode, flatten, encoderMissing, encode };

    ImageError(Stage stage, const std::string& message)
        : std::runtime_error(message), stage_(stage) {}
    Stage stage() const noexcept { return stage_; }

private:
    Stage stage_;
};

/// Images whose stored width × height exceeds this are refused before any pixel is decoded, so a
/// small file that claims a huge size cannot exhaust memory.
inline constexpr int64_t kMaxDecodePixels = 500'000'000;

/// The pixels of image 0 of a file, decoded once into memory: upright, 8 bits per sample, with
/// the source's ICC profile when it has one (CMYK and other colour models are converted to sRGB
/// and tagged). Decode once, then encode as often as needed: encoding never changes it, and
/// copies share the pixels.
class DecodedImage {
public:
    /// Decodes image 0 of `source` with its longest side scaled down to at most `maxPixelSize`
    /// (never enlarged; shrink-on-load where the format allows). Truncated or corrupt data, an
    /// image over kMaxDecodePixels and anything that is not a readable image throw
    /// ImageError(decode).
    static DecodedImage decode(const std::filesystem::path& source, int64_t maxPixelSize);

    int64_t width() const noexcept;
    int64_t height() const noexcept;
    int64_t longestEdge() const noexcept { return width() > height() ? width() : height(); }
    bool hasAlpha() const noexcept;

    /// The same image scaled down so that its longest side is at most `maxPixelSize`.
    /// Throws ImageError(decode).
    DecodedImage shrunk(int64_t maxPixelSize) const;
    /// The image drawn over opaque white, without alpha. Throws ImageError(flatten).
    DecodedImage flattenedOnWhite() const;

    /// The image encoded in memory with `metadata` and nothing else of the source (no XMP).
    /// `quality` (0.01...1) applies to JPEG and HEIC only; alpha is kept by PNG, TIFF and HEIC
    /// (JPEG callers flatten first). Throws ImageError(encoderMissing) when no encoder exists
    /// and ImageError(encode) when encoding fails.
    std::string encode(EncodedFormat format, double quality, const OutputMetadata& metadata) const;

    struct Pixels; ///< the decoded image; defined by the implementation

private:
    explicit DecodedImage(std::shared_ptr<const Pixels> pixels) : pixels_(std::move(pixels)) {}

    std::shared_ptr<const Pixels> pixels_;
};

} // namespace platform
