#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

/// One 8-bit sample plane as it lies in memory.
struct Plane {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0; ///< bytes from one row to the next
};

/// Full-range BT.601 YCbCr 4:2:0 (chroma planes of (width + 1) / 2 x (height + 1) / 2) with an
/// optional alpha plane: what HEVC codes, so libheif has no colour conversion left to do.
struct YCbCrPlanes {
    Plane y;
    Plane cb;
    Plane cr;
    Plane alpha; ///< data is null when the image is opaque
};

/// The x265 speed preset of HEIC output, chosen by measurement on 4000 x 3000 photos at quality
/// 85: against the encoder's default ("medium") it needs less than half the processor time and
/// writes a smaller file, at a PSNR within 0.1-0.5 dB of it. The presets in between cost nearly
/// as much as "medium" here.
inline constexpr const char* kHeicPreset = "ultrafast";

/// HEIC with HEVC at `quality` (0...100), the ICC profile and the Exif block (TIFF structure)
/// when given. Throws ImageError(encoderMissing) or ImageError(encode).
std::string encodeHeic(const YCbCrPlanes& planes, int quality, std::string_view iccProfile,
                       std::string_view exif);

} // namespace platform
