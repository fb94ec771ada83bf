#include "Platform/ImageMetadata.hpp"

#include "Platform/ImageLibraries.hpp"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform {

namespace {

// IFD0 tags that say something about the photo rather than about how the source file stored
// its pixels; strip layout, compression, colour model, embedded ICC, XMP and IPTC blocks of a
// TIFF source all live in IFD0 too and would be wrong or duplicated in the output.
constexpr std::array<uint16_t, 12> kTiffTags = {
    0x010d, // DocumentName
    0x010e, // ImageDescription
    0x010f, // Make
    0x0110, // Model
    0x011a, // XResolution
    0x011b, // YResolution
    0x0128, // ResolutionUnit
    0x0131, // Software
    0x0132, // DateTime
    0x013b, // Artist
    0x013c, // HostComputer
    0x8298, // Copyright
};

// Lens and body tags of the Exif IFD, the Exif-auxiliary group.
constexpr std::array<uint16_t, 6> kExifAuxTags = {
    0xa430, // CameraOwnerName
    0xa431, // BodySerialNumber
    0xa432, // LensSpecification
    0xa433, // LensMake
    0xa434, // LensModel
    0xa435, // LensSerialNumber
};

// Exif IFD tags never carried: the maker note is a private structure with offsets into the
// source file, the pixel dimensions describe the source's size, the interoperability pointer
// is rebuilt by the writer.
constexpr std::array<uint16_t, 4> kExifDroppedTags = {
    0x927c, // MakerNote
    0xa002, // PixelXDimension
    0xa003, // PixelYDimension
    0xa005, // InteroperabilityTag
};

template <size_t N> bool contains(const std::array<uint16_t, N>& tags, uint16_t tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool wanted(const Exiv2::Exifdatum& datum, const MetadataSelection& selection) {
    const std::string group = datum.groupName();
    const uint16_t tag = datum.tag();
    if (group == "Image") {
        return selection.tiff && contains(kTiffTags, tag);
    }
    if (group == "Photo") {
        if (contains(kExifDroppedTags, tag)) {
            return false;
        }
        return contains(kExifAuxTags, tag) ? selection.exifAux : selection.exif;
    }
    if (group == "GPSInfo") {
        return selection.gps;
    }
    return false;
}

std::string encodeExif(const Exiv2::ExifData& data) {
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
    return std::string(blob.begin(), blob.end());
}

std::string encodeIptc(const Exiv2::IptcData& data) {
    if (data.empty()) {
        return {};
    }
    const Exiv2::DataBuf buffer = Exiv2::IptcParser::encode(data);
    return std::string(reinterpret_cast<const char*>(buffer.pData_),
                       static_cast<size_t>(std::max(buffer.size_, 0L)));
}

} // namespace

OutputMetadata orientationOnlyMetadata() {
    Exiv2::ExifData exif;
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
    return OutputMetadata{encodeExif(exif), {}};
}

OutputMetadata outputMetadata(const std::filesystem::path& source,
                              const MetadataSelection& selection) {
    if (selection == MetadataSelection{}) {
        return orientationOnlyMetadata();
    }
    initImageLibraries();
    try {
        auto image = Exiv2::ImageFactory::open(source.string());
        image->readMetadata();
        Exiv2::ExifData exif;
        for (const auto& datum : image->exifData()) {
            if (wanted(datum, selection)) {
                exif.add(datum);
            }
        }
        exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
        OutputMetadata metadata;
        metadata.exif = encodeExif(exif);
        if (selection.iptc) {
            metadata.iptc = encodeIptc(image->iptcData());
        }
        return metadata;
    } catch (const std::exception&) {
        // Damaged or unsupported metadata is not a reason to refuse the pixels.
        return orientationOnlyMetadata();
    }
}

} // namespace platform
