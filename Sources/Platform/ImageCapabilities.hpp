#pragma once

#include "Platform/ImageSource.hpp"

namespace platform {

/// Whether an encoder for `type` is present in this process right now. The libraries are asked
/// on every call (nothing is cached), so the answer follows what is installed; HEIC needs
/// libheif's HEVC encoder, AVIF its AV1 encoder, BMP the ImageMagick saver of libvips.
bool canEncode(ImageType type);

} // namespace platform
