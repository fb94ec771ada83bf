/*
 * Splices metadata blocks into already encoded JPEG and PNG files byte for byte. withJpegMetadata
 * walks the application segments after SOI and puts a new APP1 Exif segment, plus an optional
 * APP13, before the first one that is not APP0. withPngExif adds one eXIf chunk with its CRC
 * before the first IDAT. The helpers write big-endian lengths, frame JPEG segments and compute the
 * CRC-32 that PNG chunks carry.
 */
#include "Platform/MetadataSegments.hpp"

#include "Platform/ImageRender.hpp"

#include <array>
#include <cstdint>

namespace platform {

namespace {

// The two-byte length field tops out at 65535 and includes itself, so at most 65533 payload bytes
// fit in one segment.
constexpr size_t kMaxSegmentPayload = 65533; // a JPEG segment length counts its own two bytes

// Only the low 16 bits of `value` are written, high byte first; callers keep it within 0xFFFF.
void putBigEndian16(std::string& out, size_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

void putBigEndian32(std::string& out, uint32_t value) {
    putBigEndian16(out, value >> 16);
    putBigEndian16(out, value & 0xFFFF);
}

// Writes FF, the marker, a length of payload + 2 and the payload; for example, a 100-byte payload
// gets the length bytes 00 66. Throws instead of splitting an oversized payload.
void appendSegment(std::string& out, unsigned char marker, std::string_view payload) {
    if (payload.size() > kMaxSegmentPayload) {
        throw ImageError(ImageError::Stage::encode, "The metadata is too large for a JPEG file.");
    }
    out.push_back('\xFF');
    out.push_back(static_cast<char>(marker));
    putBigEndian16(out, payload.size() + 2);
    out.append(payload);
}

// The CRC-32 used by PNG chunks, table driven; the 256-entry table is built once, on first use,
// and shared by later calls.
uint32_t crc32(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            entries[n] = c;
        }
        return entries;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Does no bounds check: the caller must make sure that bytes [at, at + 4) exist.
uint32_t readBigEndian32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

} // namespace

std::string withJpegMetadata(std::string_view jpeg, std::string_view exif,
                             std::string_view photoshopIptc) {
    // Four bytes is the least that can hold SOI and the header of one more marker; anything not
    // starting with SOI is refused.
    if (jpeg.size() < 4 || jpeg.substr(0, 2) != "\xFF\xD8") {
        throw ImageError(ImageError::Stage::encode, "The JPEG encoder gave no JPEG.");
    }
    std::string out(jpeg.substr(0, 2));
    // The extra 16 bytes cover the two new markers, their length fields and the six-byte
    // "Exif\0\0" header.
    out.reserve(jpeg.size() + exif.size() + photoshopIptc.size() + 16);
    size_t at = 2;
    bool inserted = false;
    // APP1 holds the six-byte header plus `exif`, so `exif` can be at most 65527 bytes before
    // appendSegment throws.
    const auto insertOurs = [&] {
        std::string app1("Exif\0\0", 6);
        app1.append(exif);
        appendSegment(out, 0xE1, app1);
        if (!photoshopIptc.empty()) {
            appendSegment(out, 0xED, photoshopIptc);
        }
        inserted = true;
    };
    // The header segments up to the first one that is not an application segment: the encoder's
    // own Exif (APP1) and Photoshop (APP13) blocks give way to ours, the rest stays in order.
    while (at + 4 <= jpeg.size() && jpeg[at] == '\xFF') {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        // The walk stops at the first marker outside APP0..APPF, such as DQT or SOF, leaving
        // everything from there on untouched.
        if (marker < 0xE0 || marker > 0xEF) {
            break;
        }
        const size_t length = (static_cast<size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8) |
                              static_cast<unsigned char>(jpeg[at + 3]);
        // A length below 2 or one running past the end stops the walk; the rest is then copied as
        // it is.
        if (length < 2 || at + 2 + length > jpeg.size()) {
            break;
        }
        const std::string_view segment = jpeg.substr(at, 2 + length);
        const bool exifSegment =
            marker == 0xE1 && segment.substr(4, 6) == std::string_view("Exif\0\0", 6);
        // Ours go just before the first application segment other than APP0, so a leading JFIF
        // APP0 stays first.
        if (marker != 0xE0 && !inserted) {
            insertOurs();
        }
        // Only APP1 segments with the Exif header are dropped, so an XMP APP1 is kept; every APP13
        // is dropped.
        if (!exifSegment && marker != 0xED) {
            out.append(segment);
        }
        at += 2 + length;
    }
    // When the header held only APP0 segments, or none, ours follow them here.
    if (!inserted) {
        insertOurs();
    }
    out.append(jpeg.substr(at));
    return out;
}

// The 8-byte PNG signature is skipped without being checked.
std::string withPngExif(std::string_view png, std::string_view exif) {
    constexpr size_t kSignature = 8;
    size_t at = kSignature;
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC.
    while (at + 8 <= png.size()) {
        const uint32_t length = readBigEndian32(png, at);
        if (png.substr(at + 4, 4) == "IDAT") {
            std::string chunk = "eXIf";
            chunk.append(exif);
            std::string out;
            out.reserve(png.size() + chunk.size() + 8);
            out.append(png.substr(0, at));
            // The length field counts only the data, while the CRC covers the type and the data.
            putBigEndian32(out, static_cast<uint32_t>(exif.size()));
            out.append(chunk);
            putBigEndian32(out, crc32(chunk));
            out.append(png.substr(at));
            return out;
        }
        // Skips 12 framing bytes plus the data; for example, a 13-byte IHDR moves `at` from 8 to
        // 33.
        at += 12 + static_cast<size_t>(length);
    }
    throw ImageError(ImageError::Stage::encode, "The PNG encoder gave no image data.");
}

} // namespace platform
