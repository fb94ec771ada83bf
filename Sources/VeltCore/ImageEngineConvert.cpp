/*
 * Converts one image file to a chosen format and writes the result under a free name, next to the
 * source or in a given folder, optionally capped in longest edge and in kilobytes. convertImpl
 * checks the file, decodes it once at the target edge with prepared and encodes it. When a
 * kilobyte limit is set, it hands the same decoded pixels to sizeTargetSearch, which lowers
 * quality first and then the edge. Platform failures become EngineError messages through
 * throwStepError and then failure results. convert catches everything that is left.
 */
#include "VeltCore/ImageEngine.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/ImageSource.hpp"
#include "Platform/SystemError.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace velt::ImageEngine {

namespace fs = std::filesystem;

namespace {

// Lower end of the quality bisection; requested qualities at or below it skip the quality search.
constexpr double kLowQuality = 0.05;
constexpr int kQualitySteps = 7;
// At most six smaller edges are tried, even if the last one still does not fit.
constexpr int kMaxDownscales = 6;
// The downscale never goes below a 64-pixel longest edge.
constexpr int64_t kSmallestEdge = 64;
constexpr double kDownscaleQuality = 0.7;

platform::EncodedFormat encodedFormat(OutputFormat format) {
    switch (format) {
    case OutputFormat::jpg:
        return platform::EncodedFormat::jpeg;
    case OutputFormat::png:
        return platform::EncodedFormat::png;
    case OutputFormat::heic:
        return platform::EncodedFormat::heic;
    case OutputFormat::tiff:
        return platform::EncodedFormat::tiff;
    }
    // Reached only for a value outside the enum's named cases.
    return platform::EncodedFormat::jpeg;
}

/// Whether a source of `type` is already in the family of `format`.
bool conforms(platform::ImageType type, OutputFormat format) {
    switch (format) {
    case OutputFormat::jpg:
        return type == platform::ImageType::jpeg;
    case OutputFormat::png:
        return type == platform::ImageType::png;
    case OutputFormat::heic:
        return type == platform::ImageType::heic;
    case OutputFormat::tiff:
        return type == platform::ImageType::tiff;
    }
    return false;
}

// An encode-stage failure, or a stage not listed, ends in the generic "Encoding … failed."
// message.
[[noreturn]] void throwStepError(const platform::ImageError& error, OutputFormat format) {
    switch (error.stage()) {
    case platform::ImageError::Stage::decode:
        throw EngineError("Could not decode image.");
    case platform::ImageError::Stage::flatten:
        throw EngineError("Could not flatten transparency.");
    case platform::ImageError::Stage::encoderMissing:
        throw EngineError("Cannot create " + label(format) + " encoder.");
    case platform::ImageError::Stage::encode:
        break;
    }
    throw EngineError("Encoding " + label(format) + " failed.");
}

// std::clamp passes NaN through unchanged, so NaN is caught first; 1.5 becomes 1.0 and 0 becomes
// 0.01.
double clampedQuality(double quality) {
    if (std::isnan(quality)) {
        return 0.01;
    }
    return std::clamp(quality, 0.01, 1.0);
}

/// Decoded once at `edge` and made ready for `format`: every encoding of the size search at
/// this edge reuses these pixels.
platform::DecodedImage prepared(const fs::path& source, int64_t edge, OutputFormat format) {
    // Held in an optional so the try block can fill it; throwStepError never returns, so it is
    // always set below.
    std::optional<platform::DecodedImage> image;
    try {
        image = platform::DecodedImage::decode(source, edge);
    } catch (const platform::ImageError& error) {
        throwStepError(error, format);
    }
    // JPEG cannot store transparency, so alpha pixels are flattened onto white first; other
    // formats keep their alpha.
    if (format == OutputFormat::jpg && image->hasAlpha()) {
        return flattenOnWhite(*image);
    }
    return *image;
}

std::string encoded(const platform::DecodedImage& image, OutputFormat format, double quality,
                    const platform::OutputMetadata& metadata) {
    // Every quality is clamped before encoding, the search midpoints included.
    try {
        return image.encode(encodedFormat(format), clampedQuality(quality), metadata);
    } catch (const platform::ImageError& error) {
        throwStepError(error, format);
    }
}

// A failed shrink is reported as a decode failure.
platform::DecodedImage shrunk(const platform::DecodedImage& image, int64_t edge) {
    try {
        return image.shrunk(edge);
    } catch (const platform::ImageError&) {
        throw EngineError("Could not decode image.");
    }
}

/// maxKB × 1024 without overflow.
int64_t limitBytes(int64_t maxKB) {
    // 500 KB gives 512000 bytes; values above max/1024 saturate to the int64 maximum, which every
    // encoding fits.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    return maxKB > kMax / 1024 ? kMax : maxKB * 1024;
}

// Encoded bytes together with the longest edge they were made at; convertImpl compares that edge
// with the source's.
struct Rendition {
    std::string bytes;
    int64_t edge = 0;
};

/// Looks for a rendition within `limit` bytes: first lower qualities at the same edge (lossy
/// formats), then smaller edges. Keeps what it has when nothing fits.
Rendition sizeTargetSearch(const platform::DecodedImage& image, Rendition first,
                           const ConvertOptions& options, const platform::OutputMetadata& meta,
                           int64_t limit) {
    const auto fits = [limit](const std::string& bytes) {
        return static_cast<int64_t>(bytes.size()) <= limit;
    };
    Rendition current = std::move(first);
    const bool lossy = isLossy(options.format);
    // Bisection between 0.05 and the requested quality: a fitting encoding raises the low end, a
    // too-large one lowers the high end. Because low only grows, best ends as the highest fitting
    // quality tried. From 0.8 the first try is 0.425; if it fits, the next is 0.6125.
    if (lossy && !fits(current.bytes) && options.quality > kLowQuality) {
        double low = kLowQuality;
        double high = options.quality;
        std::optional<std::string> best;
        for (int step = 0; step < kQualitySteps; ++step) {
            const double quality = (low + high) / 2;
            std::string bytes = encoded(image, options.format, quality, meta);
            if (fits(bytes)) {
                best = std::move(bytes);
                low = quality;
            } else {
                high = quality;
            }
        }
        // When no quality fits, the first encoding stays, and the downscale loop starts from its
        // size.
        if (best) {
            current.bytes = std::move(*best);
        }
    }
    // Lossy downscale steps encode at no more than 0.7; lossless formats keep the requested
    // quality.
    const double stepQuality =
        lossy ? std::min(kDownscaleQuality, options.quality) : options.quality;
    for (int step = 0; step < kMaxDownscales; ++step) {
        if (fits(current.bytes) || current.edge <= kSmallestEdge) {
            break;
        }
        // Bytes grow roughly with the pixel area, so the square root of the byte ratio estimates
        // the edge scale. The 0.95 adds a margin, and 0.5 caps a step at halving. Limit 200000
        // against 800000 bytes gives sqrt 0.5, then 0.475, raised to 0.5, so 4000 becomes 2000.
        const double ratio = static_cast<double>(limit) / static_cast<double>(current.bytes.size());
        const double factor = std::max(0.95 * std::sqrt(ratio), 0.5);
        const int64_t edge =
            std::max(static_cast<int64_t>(std::floor(static_cast<double>(current.edge) * factor)),
                     kSmallestEdge);
        // Every smaller edge is scaled from the pixels decoded at the target edge, never from
        // an earlier downscale, so no step adds blur to the next.
        current.bytes = encoded(shrunk(image, edge), options.format, stepQuality, meta);
        current.edge = edge;
    }
    // The result can still exceed the limit once the steps or the 64-pixel floor run out.
    return current;
}

} // namespace

// create_directories reports no error when the folder already exists.
fs::path outputFolder(const fs::path& source, const std::optional<fs::path>& outputDir) {
    fs::path folder = outputDir ? *outputDir : source.parent_path() / outputFolderName;
    std::error_code failure;
    fs::create_directories(folder, failure);
    if (failure) {
        throw EngineError("Could not create the folder " + folder.string() + ": " +
                          failure.message());
    }
    return folder;
}

bool isCloudOnly(const fs::path&) {
    return false;
}

// GPS metadata is dropped only when stripLocation is set; every other group is kept.
platform::OutputMetadata metadata(const fs::path& source, const ConvertOptions& options) {
    if (options.stripAllMetadata) {
        return platform::orientationOnlyMetadata();
    }
    platform::MetadataSelection selection;
    selection.exif = true;
    selection.tiff = true;
    selection.iptc = true;
    selection.gps = !options.stripLocation;
    selection.exifAux = true;
    return platform::outputMetadata(source, selection);
}

platform::DecodedImage flattenOnWhite(const platform::DecodedImage& image) {
    try {
        return image.flattenedOnWhite();
    } catch (const platform::ImageError&) {
        throw EngineError("Could not flatten transparency.");
    }
}

std::string render(const fs::path& source, int64_t maxPixel, OutputFormat format, double quality,
                   const platform::OutputMetadata& metadata) {
    return encoded(prepared(source, maxPixel, format), format, quality, metadata);
}

// A source that cannot be stat'ed leaves the dates alone, and the utimensat result is ignored, so
// copying dates never fails a conversion.
void copyFileDates(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) {
        return;
    }
    // The access time is left alone; the birth time cannot be set on Linux.
    const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

ConvertResult convertImpl(const fs::path& source, const ConvertOptions& options) {
    // Read before the try so every failure result carries it; a missing or non-regular file reads
    // as 0 and fails as empty.
    const int64_t bytesBefore = fileSize(source);
    const OutputFormat format = options.format;
    try {
        if (!isWritable(format)) {
            return ConvertResult::failure(
                source, bytesBefore, "This computer cannot write " + label(format) + " files.");
        }
        if (bytesBefore == 0) {
            return ConvertResult::failure(source, bytesBefore, "File is empty (0 bytes).");
        }
        if (isCloudOnly(source)) {
            return ConvertResult::failure(
                source, bytesBefore,
                "In iCloud and not downloaded to this computer \u2014 skipped. "
                "Download it in File Manager first.");
        }
        const std::optional<platform::ImageSource> image =
            platform::ImageSource::open(source, false);
        if (!image || image->count() <= 0) {
            return ConvertResult::failure(source, bytesBefore,
                                          "Not an image, or the file is damaged.");
        }
        const platform::ImageProperties properties =
            image->properties().value_or(platform::ImageProperties{});
        const int64_t longest = std::max(properties.pixelWidth, properties.pixelHeight);
        if (longest < 1) {
            return ConvertResult::failure(
                source, bytesBefore, "Image is damaged or incomplete (could not read its size).");
        }
        const platform::OutputMetadata meta = metadata(source, options);

        // A limit below 1 pixel cannot be met and counts as no limit.
        const std::optional<int64_t> maxPixel = options.maxPixelSize && *options.maxPixelSize >= 1
                                                    ? options.maxPixelSize
                                                    : std::nullopt;
        // No upscaling: with a 4000-pixel longest edge, a limit of 2000 gives 2000, and 5000 gives
        // 4000.
        const int64_t targetEdge = !maxPixel || *maxPixel > longest ? longest : *maxPixel;

        const platform::DecodedImage pixels = prepared(source, targetEdge, format);
        Rendition rendition{encoded(pixels, format, options.quality, meta), targetEdge};
        // A kilobyte limit below 1 counts as no limit.
        if (options.maxKB && *options.maxKB >= 1) {
            rendition = sizeTargetSearch(pixels, std::move(rendition), options, meta,
                                         limitBytes(*options.maxKB));
        }
        const auto bytesAfter = static_cast<int64_t>(rendition.bytes.size());

        // The original is kept only when the output is not smaller, was not downscaled and the
        // source already has the target type; nothing is written then, and bytesAfter equals
        // bytesBefore.
        if (options.keepOriginalIfLarger && bytesAfter >= bytesBefore &&
            rendition.edge == longest && conforms(image->type(), format)) {
            ConvertResult kept;
            kept.source = source;
            kept.bytesBefore = bytesBefore;
            kept.bytesAfter = bytesBefore;
            kept.keptOriginal = true;
            return kept;
        }

        const fs::path folder = outputFolder(source, options.outputDir);
        fs::path name = source.filename();
        name.replace_extension(fileExtension(format));
        const fs::path wanted = folder / name;

        // The name is taken only when the whole file is there, and never from anything that
        // exists, the source included, nor from a conversion running at the same moment.
        platform::TempFile file = platform::TempFile::create(folder);
        // Written and synced in full before it gets a visible name.
        file.write(rendition.bytes);
        file.sync();
        if (options.keepFileDates) {
            // Dates are set on the temporary file, so the published file already carries them.
            copyFileDates(source, file.path());
        }
        // Candidates run n = 0, 1, … as freeNameCandidate builds them: "photo.jpg", then "photo
        // (1).jpg".
        const fs::path output = platform::publishUnique(
            file, [&wanted](int n) { return freeNameCandidate(wanted, n); });

        ConvertResult written;
        written.source = source;
        written.output = output;
        written.bytesBefore = bytesBefore;
        written.bytesAfter = bytesAfter;
        return written;
    } catch (const EngineError& error) {
        return ConvertResult::failure(source, bytesBefore, error.message);
    } catch (const platform::SystemError& error) {
        return ConvertResult::failure(source, bytesBefore, error.what());
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported as a decode failure.
        return ConvertResult::failure(source, bytesBefore, "Could not decode image.");
    } catch (const std::exception& error) {
        return ConvertResult::failure(source, bytesBefore, error.what());
    }
}

ConvertResult convert(const fs::path& source, const ConvertOptions& options) {
    // Every image buffer belongs to a value inside convertImpl and is released when it returns.
    try {
        return convertImpl(source, options);
    } catch (...) {
        // An exception not derived from std::exception still becomes a failure, with 0 as its
        // size.
        return ConvertResult::failure(source, 0, "Could not decode image.");
    }
}

} // namespace velt::ImageEngine
