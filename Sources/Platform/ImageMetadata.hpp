#pragma once

#include <filesystem>
#include <string>

namespace platform {

/// The metadata groups of a source image that a converted output may carry.
struct MetadataSelection {
    bool tiff = false;    ///< IFD0: camera make and model, software, date, artist, copyright...
    bool exif = false;    ///< the Exif sub-IFD: exposure, capture dates, ...
    bool gps = false;     ///< the GPS IFD
    bool iptc = false;    ///< IPTC records: caption, keywords, credits
    bool exifAux = false; ///< lens and serial-number tags

    bool operator==(const MetadataSelection&) const = default;
};

/// Metadata ready for an encoder. The pixels it goes with are upright, so the orientation is
/// always 1, also when nothing else is carried.
struct OutputMetadata {
    std::string exif; ///< a TIFF-structured Exif block ("II*\0..."), never empty
    std::string iptc; ///< IPTC-IIM records; empty when there are none

    bool operator==(const OutputMetadata&) const = default;
};

/// Builds the output metadata from the chosen groups of image 0 of `source`. Tags that describe
/// the source's own encoding (strip layout, pixel dimensions, colour model, thumbnails, maker
/// notes) and XMP are never carried. Metadata that cannot be read counts as absent. Never throws.
OutputMetadata outputMetadata(const std::filesystem::path& source,
                              const MetadataSelection& selection);

/// The metadata of an output that carries nothing but the orientation.
OutputMetadata orientationOnlyMetadata();

} // namespace platform
