/*
 * Encodes 8-bit YCbCr 4:2:0 planes, with optional alpha, as an HEVC-compressed HEIF file in memory
 * using libheif. encodeHeic checks the planes and gets an encoder. It builds a libheif image by
 * copying each plane and tagging its colour description, encodes it, attaches optional Exif data
 * and writes the container into a string. Each libheif object is held by a unique_ptr with its
 * matching release function, so a thrown ImageError frees whatever was made so far.
 */
#include "Platform/HeifEncoder.hpp"

#include "Platform/ImageRender.hpp"

#include <libheif/heif.h>

#include <cstring>
#include <limits>
#include <memory>

namespace platform {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const noexcept { heif_context_free(context); }
};
struct EncoderRelease {
    void operator()(heif_encoder* encoder) const noexcept { heif_encoder_release(encoder); }
};
struct ImageRelease {
    void operator()(heif_image* image) const noexcept { heif_image_release(image); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const noexcept { heif_image_handle_release(handle); }
};
struct OptionsFree {
    void operator()(heif_encoding_options* options) const noexcept {
        heif_encoding_options_free(options);
    }
};

// Turns any libheif error into an ImageError of the encode stage. The message names the step, plus
// the library's message, or unknown error when there is none.
void check(const heif_error& error, const char* step) {
    if (error.code != heif_error_Ok) {
        throw ImageError(ImageError::Stage::encode,
                         std::string("HEIC encoding failed (") + step +
                             "): " + (error.message != nullptr ? error.message : "unknown error"));
    }
}

// Writer callback for heif_context_write: userdata is the output string, and each chunk is
// appended as it comes.
heif_error appendToString(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

std::unique_ptr<heif_encoder, EncoderRelease> hevcEncoder(heif_context* context) {
    heif_encoder* encoder = nullptr;
    const heif_error error =
        heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    // A missing encoder is reported as its own stage, encoderMissing, rather than as an encode
    // failure.
    if (error.code != heif_error_Ok || encoder == nullptr) {
        throw ImageError(ImageError::Stage::encoderMissing, "No HEVC encoder is available.");
    }
    return std::unique_ptr<heif_encoder, EncoderRelease>(encoder);
}

struct NclxFree {
    void operator()(heif_color_profile_nclx* nclx) const noexcept {
        heif_nclx_color_profile_free(nclx);
    }
};

void addPlane(heif_image* image, heif_channel channel, const Plane& plane) {
    check(heif_image_add_plane(image, channel, plane.width, plane.height, 8), "plane");
    int stride = 0;
    uint8_t* target = heif_image_get_plane(image, channel, &stride);
    const auto rowBytes = static_cast<size_t>(plane.width);
    // Strides may differ between the source and libheif. With width 1000, a source stride of 1008
    // and a library stride of 1024, each row copies 1000 bytes and skips the padding on both
    // sides. Both strides must hold a full row.
    if (target == nullptr || stride < plane.width || plane.stride < rowBytes) {
        throw ImageError(ImageError::Stage::encode, "HEIC encoding failed (plane layout).");
    }
    for (int y = 0; y < plane.height; ++y) {
        std::memcpy(target + static_cast<size_t>(y) * static_cast<size_t>(stride),
                    plane.data + static_cast<size_t>(y) * plane.stride, rowBytes);
    }
}

std::unique_ptr<heif_image, ImageRelease> heifImage(const YCbCrPlanes& planes) {
    heif_image* raw = nullptr;
    check(heif_image_create(planes.y.width, planes.y.height, heif_colorspace_YCbCr, heif_chroma_420,
                            &raw),
          "image");
    std::unique_ptr<heif_image, ImageRelease> image(raw);
    addPlane(image.get(), heif_channel_Y, planes.y);
    addPlane(image.get(), heif_channel_Cb, planes.cb);
    addPlane(image.get(), heif_channel_Cr, planes.cr);
    // An alpha plane is added only when the source has one; encodeHeic sets save_alpha_channel
    // from the same test.
    if (planes.alpha.data != nullptr) {
        addPlane(image.get(), heif_channel_Alpha, planes.alpha);
    }
    // Say how the planes were made, so that every decoder turns them back into the same RGB.
    std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(heif_nclx_color_profile_alloc());
    if (!nclx) {
        throw ImageError(ImageError::Stage::encode, "HEIC encoding failed (colour profile).");
    }
    // BT.709 primaries with the sRGB transfer curve, the BT.601 matrix and full-range values.
    nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
    nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = 1;
    check(heif_image_set_nclx_color_profile(image.get(), nclx.get()), "colour profile");
    return image;
}

} // namespace

std::string encodeHeic(const YCbCrPlanes& planes, int quality, std::string_view iccProfile,
                       std::string_view exif) {
    // A luma plane of at least 1 by 1 and all three colour planes are required; alpha is optional.
    if (planes.y.data == nullptr || planes.cb.data == nullptr || planes.cr.data == nullptr ||
        planes.y.width < 1 || planes.y.height < 1) {
        throw ImageError(ImageError::Stage::encode, "HEIC encoding failed (no pixels).");
    }
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) {
        throw ImageError(ImageError::Stage::encoderMissing, "Could not create a HEIF context.");
    }
    auto encoder = hevcEncoder(context.get());
    // Both encoder settings must succeed, or encoding stops with an ImageError naming the step.
    check(heif_encoder_set_lossy_quality(encoder.get(), quality), "quality");
    check(heif_encoder_set_parameter(encoder.get(), "preset", kHeicPreset), "preset");

    auto image = heifImage(planes);
    // An ICC profile, when given, is attached to the image as a raw profile.
    if (!iccProfile.empty()) {
        check(heif_image_set_raw_color_profile(image.get(), "prof", iccProfile.data(),
                                               iccProfile.size()),
              "colour profile");
    }
    std::unique_ptr<heif_encoding_options, OptionsFree> options(heif_encoding_options_alloc());
    if (!options) {
        throw ImageError(ImageError::Stage::encode, "HEIC encoding failed (options).");
    }
    options->save_alpha_channel = planes.alpha.data != nullptr ? 1 : 0;

    heif_image_handle* rawHandle = nullptr;
    check(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(),
                                    &rawHandle),
          "encode");
    std::unique_ptr<heif_image_handle, HandleRelease> handle(rawHandle);
    // heif_context_add_exif_metadata takes an int size, so Exif blocks larger than INT_MAX bytes
    // are refused before the cast.
    if (exif.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        throw ImageError(ImageError::Stage::encode, "The metadata is too large for a HEIC file.");
    }
    // Exif is attached to the encoded image handle, so it has to follow heif_context_encode_image.
    if (!exif.empty()) {
        check(heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(),
                                             static_cast<int>(exif.size())),
              "Exif");
    }
    std::string bytes;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = appendToString;
    // The file is assembled only now, after the image and metadata are in the context, and reaches
    // bytes through appendToString.
    check(heif_context_write(context.get(), &writer, &bytes), "write");
    return bytes;
}

} // namespace platform
