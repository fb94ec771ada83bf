#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// New bytes for the range [offset, offset + bytes.size()) of a file.
struct HeifPatch {
    uint64_t offset = 0;
    std::string bytes;
};

/// The patches that `removeHeifLocation` applies, in file order, without applying them.
/// Throws LocationRemovalError.
std::vector<HeifPatch> heifLocationPatches(std::string_view bytes);

/// Removes the GPS location from a HEIC, HEIF or AVIF file held in `bytes`, in place and at
/// the same length, so that every offset of the container stays valid: the Exif items are
/// encoded again without GPS and zero-padded, the XMP items without exif:GPS properties and
/// padded with blanks. Items are found through the item table (meta, iinf, iloc), never by
/// searching the bytes; coded image data is never touched. Every size and offset read from
/// the file is checked against the bytes at hand. Throws LocationRemovalError; `bytes` is
/// only changed when every item could be patched.
void removeHeifLocation(std::string& bytes);

} // namespace platform
