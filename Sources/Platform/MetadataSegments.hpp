#pragma once

#include <string>
#include <string_view>

namespace platform {

// Metadata placed into encoded files byte for byte. libvips would pass an Exif block through
// libexif, which adds tags of its own (Exif version, colour space, pixel dimensions); these put
// in exactly the bytes they are given.

/// `jpeg` with an APP1 Exif segment ("Exif\0\0" + `exif`) and, when `photoshopIptc` is not
/// empty, an APP13 segment holding it, both right after SOI and any JFIF APP0 segment. Exif and
/// APP13 segments the encoder wrote are dropped.
/// Throws ImageError(encode) when a block is larger than a JPEG segment can hold.
std::string withJpegMetadata(std::string_view jpeg, std::string_view exif,
                             std::string_view photoshopIptc);

/// `png` with an eXIf chunk holding `exif`, before the first IDAT chunk.
/// Throws ImageError(encode) when `png` has no IDAT chunk.
std::string withPngExif(std::string_view png, std::string_view exif);

} // namespace platform
