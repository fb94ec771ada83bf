#pragma once

#include "Platform/AtomicFile.hpp"
#include "Platform/ImageSource.hpp"
#include "Platform/UniqueFd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Why a file's location could not be removed.
class LocationRemovalError : public std::runtime_error {
public:
    enum class Kind {
        /// The file is fine, but its type or the way it stores metadata is one we do not
        /// rewrite (GIF, BMP, a HEIF item in several pieces, Exif that would no longer fit).
        unsupported,
        /// The file's metadata or structure cannot be read; what() says what failed.
        failed,
    };

    LocationRemovalError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// A piece of a rewritten file: new bytes, or (when `length` is above 0) the range
/// [offset, offset + length) of the original file, taken as it is.
struct FilePiece {
    std::string bytes;
    uint64_t offset = 0;
    uint64_t length = 0;

    bool operator==(const FilePiece&) const = default;
};

/// An image file opened for location removal and kept open, so that the unchanged bulk of it
/// can be copied by the kernel instead of through memory. Only its head is read at first.
class OriginalFile {
public:
    /// None when `path` is not a regular file that can be read.
    static std::optional<OriginalFile> open(const std::filesystem::path& path);

    /// The bytes read so far: the whole file once `complete()`, else its head.
    std::string_view bytes() const noexcept { return std::string_view(data_.get(), read_); }
    uint64_t size() const noexcept { return size_; }
    bool complete() const noexcept { return read_ == size_; }
    /// Reads the rest; false when the file can no longer be read whole.
    bool readWhole();
    int fd() const noexcept { return fd_.get(); }

private:
    OriginalFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    bool read(uint64_t length);

    UniqueFd fd_;
    uint64_t size_ = 0;
    std::unique_ptr<char[]> data_;
    size_t read_ = 0;
};

/// Writes `pieces` to `file`: new bytes as they are, ranges of `original` copied in the kernel
/// where the file system allows it. Throws SystemError.
void writePieces(TempFile& file, const OriginalFile& original,
                 const std::vector<FilePiece>& pieces);

/// Whether `removeLocation` can rewrite files of this type at all.
bool canRemoveLocation(ImageType type);

/// The bytes of an image file of `type` with its GPS location removed: the Exif GPS directory
/// and its pointer, and the XMP exif:GPS properties. Coded image data and every other piece of
/// metadata stay as they are; a file without location comes back unchanged. JPEG and PNG are
/// rewritten segment by segment (chunk by chunk), TIFF and WebP by exiv2, and HEIC, HEIF and
/// AVIF are patched at the same length. Throws LocationRemovalError; nothing is half-done on
/// failure.
std::string removeLocation(std::string_view bytes, ImageType type);

/// `removeLocation` as pieces of new bytes and ranges of `bytes`, whose total is the cleaned
/// file. Throws LocationRemovalError.
std::vector<FilePiece> removeLocationPieces(std::string_view bytes, ImageType type);

/// The same for a file on disk, whose ranges refer to that file. A JPEG is worked out from its
/// head alone when its metadata ends there; anything else is read whole first.
std::vector<FilePiece> removeLocationPieces(OriginalFile& original, ImageType type);

/// A TIFF-structured Exif block (starting at its byte-order mark) without GPS, in the same
/// byte order; none when it holds no GPS. Throws LocationRemovalError (failed) when exiv2
/// cannot read it.
std::optional<std::string> exifWithoutLocation(std::string_view tiff);

/// An XMP packet without its exif:GPS properties; none when it holds none. The result is the
/// compact serialisation, with the xpacket wrapper when `withPacketWrapper`. Throws
/// LocationRemovalError (failed) when the packet cannot be read.
std::optional<std::string> xmpWithoutLocation(std::string_view packet, bool withPacketWrapper);

} // namespace platform
