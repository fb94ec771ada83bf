/*
 * Reports whether an encoder for an image type is available: it starts the image libraries, then
 * asks libvips whether the matching buffer saver is registered, or libheif whether it has an HEVC
 * or AV1 encoder.
 */
#include "Platform/ImageCapabilities.hpp"

#include "Platform/ImageLibraries.hpp"

#include <libheif/heif.h>
#include <vips/vips.h>

namespace platform {

namespace {

// vips_type_find gives 0 when no operation has this nickname.
bool hasOperation(const char* nickname) {
    return vips_type_find("VipsOperation", nickname) != 0;
}

} // namespace

bool canEncode(ImageType type) {
    try {
        initImageLibraries();
    } catch (...) {
        return false;
    }
    switch (type) {
    case ImageType::jpeg:
        return hasOperation("jpegsave_buffer");
    case ImageType::png:
        return hasOperation("pngsave_buffer");
    case ImageType::tiff:
        return hasOperation("tiffsave_buffer");
    case ImageType::webp:
        return hasOperation("webpsave_buffer");
    case ImageType::gif:
        return hasOperation("gifsave_buffer");
    case ImageType::bmp:
        return hasOperation("magicksave_buffer");
    case ImageType::heic:
    case ImageType::heif:
        return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
    case ImageType::avif:
        return heif_have_encoder_for_format(heif_compression_AV1) != 0;
    }
    // Reached only by a value outside the listed enumerators.
    return false;
}

} // namespace platform
