#include "Platform/LocationRemoval.hpp"

#include "Platform/HeifMetadataPatch.hpp"
#include "Platform/ImageLibraries.hpp"
#include "Platform/SystemError.hpp"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

namespace {

using Kind = LocationRemovalError::Kind;

[[noreturn]] void fail(const std::string& message) {
    throw LocationRemovalError(Kind::failed, message);
}

// Collects a rewritten file as new bytes and ranges of the original, joining neighbouring
// ranges.
class PieceList {
public:
    explicit PieceList(std::string_view source) : source_(source) {}

    void original(std::string_view part) {
        if (part.empty()) {
            return;
        }
        const auto offset = static_cast<uint64_t>(part.data() - source_.data());
        if (!pieces_.empty() && pieces_.back().length > 0 &&
            pieces_.back().offset + pieces_.back().length == offset) {
            pieces_.back().length += part.size();
            return;
        }
        pieces_.push_back(FilePiece{{}, offset, part.size()});
    }

    void originalRange(uint64_t offset, uint64_t length) {
        if (length > 0) {
            pieces_.push_back(FilePiece{{}, offset, length});
        }
    }

    void add(std::string bytes) {
        if (!bytes.empty()) {
            pieces_.push_back(FilePiece{std::move(bytes), 0, 0});
        }
    }

    std::vector<FilePiece> take() { return std::move(pieces_); }

private:
    std::string_view source_;
    std::vector<FilePiece> pieces_;
};

std::vector<FilePiece> whole(std::string_view bytes) {
    PieceList pieces(bytes);
    pieces.original(bytes);
    return pieces.take();
}

const Exiv2::byte* asBytes(std::string_view bytes) {
    return reinterpret_cast<const Exiv2::byte*>(bytes.data());
}

long exivSize(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(LONG_MAX) || bytes.size() > UINT32_MAX) {
        fail("The file is too large.");
    }
    return static_cast<long>(bytes.size());
}

bool eraseLocation(Exiv2::ExifData& exif) {
    bool erased = false;
    for (auto it = exif.begin(); it != exif.end();) {
        if (it->groupName() == "GPSInfo" || it->key() == "Exif.Image.GPSTag") {
            it = exif.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    return erased;
}

bool eraseLocation(Exiv2::XmpData& xmp) {
    bool erased = false;
    for (auto it = xmp.begin(); it != xmp.end();) {
        if (it->key().rfind("Xmp.exif.GPS", 0) == 0) {
            it = xmp.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    return erased;
}

std::string encodeExif(const Exiv2::ExifData& exif, Exiv2::ByteOrder byteOrder) {
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, byteOrder, exif);
    if (!blob.empty()) {
        return std::string(blob.begin(), blob.end());
    }
    // Nothing left but the location: an empty IFD0 keeps the block a valid TIFF structure for
    // readers that expect one where the container says there is Exif.
    std::string empty = byteOrder == Exiv2::bigEndian ? std::string("MM\0*\0\0\0\x08", 8)
                                                      : std::string("II*\0\x08\0\0\0", 8);
    empty.append(6, '\0');
    return empty;
}

// Where the toolkit attribute of the packet's root element sits: its leading blanks, the
// name and the quoted value.
std::optional<std::pair<size_t, size_t>> toolkitAttribute(std::string_view xml) {
    const size_t tag = xml.find("<x:xmpmeta");
    const size_t tagEnd = xml.find('>', tag);
    const size_t name = xml.find("x:xmptk=", tag);
    if (tag == std::string_view::npos || tagEnd == std::string_view::npos || name > tagEnd) {
        return std::nullopt;
    }
    const size_t quote = name + 8;
    if (quote >= tagEnd || (xml[quote] != '"' && xml[quote] != '\'')) {
        return std::nullopt;
    }
    const size_t close = xml.find(xml[quote], quote + 1);
    if (close == std::string_view::npos || close > tagEnd) {
        return std::nullopt;
    }
    size_t start = name;
    while (start > tag &&
           std::string_view(" \t\r\n").find(xml[start - 1]) != std::string_view::npos) {
        --start;
    }
    return std::pair{start, close + 1 - start};
}

// Serialising stamps exiv2's toolkit name on the packet, but the packet still comes from the
// software that wrote it: its own toolkit attribute, or none, is what stays.
std::string keepToolkit(std::string_view original, std::string encoded) {
    const auto ours = toolkitAttribute(encoded);
    if (!ours) {
        return encoded;
    }
    const auto theirs = toolkitAttribute(original);
    encoded.replace(ours->first, ours->second,
                    theirs ? original.substr(theirs->first, theirs->second) : std::string_view());
    return encoded;
}

std::string xmpPacketOf(const Exiv2::XmpData& xmp, bool withPacketWrapper) {
    std::string packet;
    uint16_t flags = Exiv2::XmpParser::useCompactFormat;
    if (!withPacketWrapper) {
        flags |= Exiv2::XmpParser::omitPacketWrapper;
    }
    if (Exiv2::XmpParser::encode(packet, xmp, flags) != 0) {
        fail("The XMP data cannot be written.");
    }
    // The toolkit pads a wrapped packet for in-place editing; removing something should not
    // make the file grow, so the padding goes.
    const size_t bodyEnd = packet.rfind("</x:xmpmeta>");
    const size_t trailer = packet.rfind("<?xpacket end");
    if (withPacketWrapper && bodyEnd != std::string::npos && trailer != std::string::npos &&
        bodyEnd < trailer) {
        packet.replace(bodyEnd + 12, trailer - bodyEnd - 12, "\n");
    }
    return packet;
}

// The rewritten file, copied once out of exiv2's memory buffer.
std::string ioBytes(Exiv2::BasicIo& io) {
    if (io.open() != 0) {
        fail("The rewritten file could not be read back.");
    }
    const size_t size = io.size();
    const Exiv2::byte* data = io.mmap(false);
    std::string bytes =
        size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    io.munmap();
    io.close();
    return bytes;
}

std::unique_ptr<Exiv2::Image> openWithExiv2(std::string_view bytes, int expectedType) {
    const long size = exivSize(bytes);
    // exiv2 picks its handler by content; it must be the one of the type we were told, or the
    // rewrite would follow rules meant for another format.
    if (Exiv2::ImageFactory::getType(asBytes(bytes), size) != expectedType) {
        fail("The file's contents do not match its type.");
    }
    std::unique_ptr<Exiv2::Image> image(Exiv2::ImageFactory::open(asBytes(bytes), size).release());
    if (!image) {
        fail("The file's metadata cannot be read.");
    }
    image->readMetadata();
    // Otherwise xmpPacket() hands out a fresh serialisation instead of the file's own packet.
    image->writeXmpFromPacket(true);
    return image;
}

// TIFF and WebP: exiv2 rewrites the metadata and copies the coded data as is.
std::string rewriteWithExiv2(std::string_view bytes, int expectedType) {
    std::unique_ptr<Exiv2::Image> image = openWithExiv2(bytes, expectedType);
    const bool exifChanged = eraseLocation(image->exifData());
    // The TIFF reader leaves the file's packet with the property list only.
    const std::string original =
        image->xmpPacket().empty() ? image->xmpData().xmpPacket() : image->xmpPacket();
    const std::optional<std::string> packet =
        original.empty() ? std::nullopt : xmpWithoutLocation(original, true);
    if (!exifChanged && !packet) {
        return std::string(bytes);
    }
    // The packet goes back as text: the original one untouched when it has no location, else
    // ours. exiv2 would otherwise serialise it anew, and with no property left some of its
    // writers put the old packet back.
    if (packet) {
        image->setXmpPacket(*packet);
        // The TIFF writer takes the packet that the property list remembers.
        if (Exiv2::XmpParser::decode(image->xmpData(), *packet) != 0) {
            fail("The XMP data cannot be written.");
        }
    }
    image->writeMetadata();
    return ioBytes(image->io());
}

// PNG chunks, done here rather than by exiv2: its PNG writer keeps eXIf chunks as they are
// (GPS included), writes Exif back only as a legacy text chunk that most readers ignore, and
// drops or recompresses unrelated chunks on the way.

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

uint32_t pngCrc(std::string_view typeAndData) {
    static constexpr std::array<uint32_t, 256> kTable = makeCrcTable();
    uint32_t c = 0xFFFFFFFFu;
    for (char byte : typeAndData) {
        c = kTable[(c ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void putBigEndian32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

uint32_t bigEndian32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return value;
}

std::string pngChunk(std::string_view type, std::string_view data) {
    if (data.size() > 0x7FFFFFFFu) {
        fail("The metadata is too large for a PNG chunk.");
    }
    std::string chunk;
    putBigEndian32(chunk, static_cast<uint32_t>(data.size()));
    std::string typeAndData(type);
    typeAndData.append(data);
    chunk += typeAndData;
    putBigEndian32(chunk, pngCrc(typeAndData));
    return chunk;
}

struct PngChunk {
    std::string_view type;
    std::string_view data;
    std::string_view whole; ///< length, type, data and CRC
};

std::vector<PngChunk> pngChunks(std::string_view bytes) {
    if (bytes.substr(0, kPngSignature.size()) != kPngSignature) {
        fail("The PNG signature is missing.");
    }
    std::vector<PngChunk> chunks;
    size_t offset = kPngSignature.size();
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 12) {
            fail("The PNG chunk structure is damaged.");
        }
        const uint32_t length = bigEndian32(bytes, offset);
        if (length > 0x7FFFFFFFu || bytes.size() - offset - 12 < length) {
            fail("The PNG chunk structure is damaged.");
        }
        chunks.push_back(PngChunk{bytes.substr(offset + 4, 4), bytes.substr(offset + 8, length),
                                  bytes.substr(offset, 12 + size_t{length})});
        offset += 12 + size_t{length};
        if (chunks.back().type == "IEND") {
            break;
        }
    }
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.back().type != "IEND") {
        fail("The PNG chunk structure is damaged.");
    }
    return chunks;
}

std::string_view textKeyword(const PngChunk& chunk) {
    return chunk.data.substr(0, std::min(chunk.data.find('\0'), chunk.data.size()));
}

bool isTextChunk(const PngChunk& chunk) {
    return chunk.type == "tEXt" || chunk.type == "zTXt" || chunk.type == "iTXt";
}

bool isLegacyExifChunk(const PngChunk& chunk) {
    const std::string_view keyword = textKeyword(chunk);
    return isTextChunk(chunk) &&
           (keyword == "Raw profile type exif" || keyword == "Raw profile type APP1");
}

bool isXmpChunk(const PngChunk& chunk) {
    const std::string_view keyword = textKeyword(chunk);
    return isTextChunk(chunk) &&
           (keyword == "XML:com.adobe.xmp" || keyword == "Raw profile type xmp");
}

// Text chunks hold their metadata hex-encoded, often compressed; exiv2 knows all the
// variants, so it reads a minimal PNG made of the header and this one chunk.
std::unique_ptr<Exiv2::Image> readTextChunk(const PngChunk& header, const PngChunk& chunk) {
    std::string png(kPngSignature);
    png.append(header.whole);
    png.append(chunk.whole);
    png.append(pngChunk("IEND", ""));
    return openWithExiv2(png, Exiv2::ImageType::png);
}

std::string itxtChunk(std::string_view keyword, std::string_view text) {
    std::string data(keyword);
    data.push_back('\0');
    data.append(
        std::string_view("\0\0\0\0", 4)); // uncompressed, method 0, no language, no translation
    data.append(text);
    return pngChunk("iTXt", data);
}

std::vector<FilePiece> rewritePng(std::string_view bytes) {
    const std::vector<PngChunk> chunks = pngChunks(bytes);
    bool hasStandardExif = false;
    for (const PngChunk& chunk : chunks) {
        hasStandardExif = hasStandardExif || chunk.type == "eXIf";
    }
    PieceList pieces(bytes);
    pieces.original(bytes.substr(0, kPngSignature.size()));
    bool changed = false;
    for (const PngChunk& chunk : chunks) {
        if (chunk.type == "eXIf") {
            if (auto cleaned = exifWithoutLocation(chunk.data)) {
                pieces.add(pngChunk("eXIf", *cleaned));
                changed = true;
                continue;
            }
        } else if (isLegacyExifChunk(chunk)) {
            std::unique_ptr<Exiv2::Image> image = readTextChunk(chunks.front(), chunk);
            if (eraseLocation(image->exifData())) {
                // The legacy chunk goes; its remaining Exif moves to the standard chunk, unless
                // the file already has one, which readers prefer anyway.
                if (!hasStandardExif) {
                    const Exiv2::ByteOrder order = image->byteOrder() == Exiv2::bigEndian
                                                       ? Exiv2::bigEndian
                                                       : Exiv2::littleEndian;
                    pieces.add(pngChunk("eXIf", encodeExif(image->exifData(), order)));
                }
                changed = true;
                continue;
            }
        } else if (isXmpChunk(chunk)) {
            std::unique_ptr<Exiv2::Image> image = readTextChunk(chunks.front(), chunk);
            if (auto cleaned = xmpWithoutLocation(image->xmpPacket(), true)) {
                if (!cleaned->empty()) {
                    pieces.add(itxtChunk("XML:com.adobe.xmp", *cleaned));
                }
                changed = true;
                continue;
            }
        }
        pieces.original(chunk.whole);
    }
    if (!changed) {
        return whole(bytes);
    }
    // Whatever follows IEND is not ours to drop.
    const auto end =
        static_cast<size_t>(chunks.back().whole.data() + chunks.back().whole.size() - bytes.data());
    pieces.original(bytes.substr(end));
    return pieces.take();
}

// JPEG segments, done here as well: only the Exif and XMP segments before the scan change,
// and the rest of the file (most of its bytes) is copied once, as it is.

constexpr std::string_view kExifHeader("Exif\0\0", 6);
constexpr std::string_view kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);

[[noreturn]] void damagedJpeg() {
    fail("The JPEG structure is damaged.");
}

std::string jpegSegment(unsigned char marker, std::string_view header, std::string_view data) {
    const size_t length = 2 + header.size() + data.size();
    if (length > 0xFFFF) {
        throw LocationRemovalError(Kind::unsupported,
                                   "The metadata is too large for a JPEG segment.");
    }
    std::string segment{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                        static_cast<char>(length & 0xFF)};
    segment.append(header);
    segment.append(data);
    return segment;
}

// The head of a large JPEG ended before its scan; the walk needs the whole file.
struct NeedWholeFile {};

// `bytes` may be only the head of a file of `fileSize` bytes: the scan that follows the
// metadata is never read, only copied.
std::vector<FilePiece> rewriteJpeg(std::string_view bytes, uint64_t fileSize) {
    const bool partial = bytes.size() < fileSize;
    auto damaged = [partial] {
        if (partial) {
            throw NeedWholeFile{};
        }
        damagedJpeg();
    };
    auto byteAt = [&](size_t offset) { return static_cast<unsigned char>(bytes[offset]); };
    if (bytes.size() < 4 || byteAt(0) != 0xFF || byteAt(1) != 0xD8) {
        damaged();
    }
    PieceList pieces(bytes);
    pieces.original(bytes.substr(0, 2));
    bool changed = false;
    size_t position = 2;
    for (;;) {
        const size_t start = position;
        if (bytes.size() - position < 2 || byteAt(position) != 0xFF) {
            damaged();
        }
        while (bytes.size() - position >= 2 && byteAt(position + 1) == 0xFF) {
            ++position; // fill bytes before a marker
        }
        if (bytes.size() - position < 2) {
            damaged();
        }
        const unsigned char marker = byteAt(position + 1);
        if (marker == 0xDA || marker == 0xD9) {
            position = start;
            break; // the scan (or the end): no metadata from here on
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            position += 2;
            pieces.original(bytes.substr(start, position - start));
            continue;
        }
        if (bytes.size() - position < 4) {
            damaged();
        }
        const size_t length = (size_t{byteAt(position + 2)} << 8) | byteAt(position + 3);
        if (length < 2 || bytes.size() - position - 2 < length) {
            damaged();
        }
        const std::string_view data = bytes.substr(position + 4, length - 2);
        position += 2 + length;
        if (marker == 0xE1 && data.substr(0, kExifHeader.size()) == kExifHeader) {
            if (auto cleaned = exifWithoutLocation(data.substr(kExifHeader.size()))) {
                pieces.add(jpegSegment(marker, kExifHeader, *cleaned));
                changed = true;
                continue;
            }
        } else if (marker == 0xE1 && data.substr(0, kXmpHeader.size()) == kXmpHeader) {
            if (auto cleaned = xmpWithoutLocation(data.substr(kXmpHeader.size()), true)) {
                if (!cleaned->empty()) {
                    pieces.add(jpegSegment(marker, kXmpHeader, *cleaned));
                }
                changed = true;
                continue;
            }
        }
        pieces.original(bytes.substr(start, position - start));
    }
    if (!changed) {
        PieceList unchanged(bytes);
        unchanged.originalRange(0, fileSize);
        return unchanged.take();
    }
    pieces.originalRange(position, fileSize - position);
    return pieces.take();
}

std::vector<FilePiece> patchHeif(std::string_view bytes) {
    PieceList pieces(bytes);
    uint64_t position = 0;
    for (HeifPatch& patch : heifLocationPatches(bytes)) {
        pieces.original(bytes.substr(position, patch.offset - position));
        position = patch.offset + patch.bytes.size();
        pieces.add(std::move(patch.bytes));
    }
    pieces.original(bytes.substr(position));
    return pieces.take();
}

} // namespace

bool canRemoveLocation(ImageType type) {
    switch (type) {
    case ImageType::jpeg:
    case ImageType::png:
    case ImageType::tiff:
    case ImageType::webp:
    case ImageType::heic:
    case ImageType::heif:
    case ImageType::avif:
        return true;
    case ImageType::gif:
    case ImageType::bmp:
        return false;
    }
    return false;
}

std::optional<std::string> exifWithoutLocation(std::string_view tiff) {
    initImageLibraries();
    try {
        const long size = exivSize(tiff);
        Exiv2::ExifData exif;
        const Exiv2::ByteOrder order =
            tiff.size() < 8
                ? Exiv2::invalidByteOrder
                : Exiv2::ExifParser::decode(exif, asBytes(tiff), static_cast<uint32_t>(size));
        // An Exif block exiv2 reads as empty may still hold GPS that it could not see.
        if (order == Exiv2::invalidByteOrder || exif.empty()) {
            fail("The Exif data cannot be read.");
        }
        if (!eraseLocation(exif)) {
            return std::nullopt;
        }
        return encodeExif(exif, order);
    } catch (const LocationRemovalError&) {
        throw;
    } catch (const std::exception&) {
        fail("The Exif data cannot be read.");
    }
}

std::optional<std::string> xmpWithoutLocation(std::string_view packet, bool withPacketWrapper) {
    initImageLibraries();
    try {
        // Some writers end the packet with NUL bytes, which the XML parser refuses.
        const std::string_view text = packet.substr(0, packet.find_last_not_of('\0') + 1);
        Exiv2::XmpData xmp;
        if (text.empty() || Exiv2::XmpParser::decode(xmp, std::string(text)) != 0) {
            fail("The XMP data cannot be read.");
        }
        if (!eraseLocation(xmp)) {
            return std::nullopt;
        }
        return keepToolkit(text, xmpPacketOf(xmp, withPacketWrapper));
    } catch (const LocationRemovalError&) {
        throw;
    } catch (const std::exception&) {
        fail("The XMP data cannot be read.");
    }
}

std::vector<FilePiece> removeLocationPieces(std::string_view bytes, ImageType type) {
    initImageLibraries();
    try {
        switch (type) {
        case ImageType::jpeg:
            return rewriteJpeg(bytes, bytes.size());
        case ImageType::png:
            return rewritePng(bytes);
        case ImageType::tiff:
        case ImageType::webp: {
            std::string rewritten = rewriteWithExiv2(
                bytes, type == ImageType::tiff ? Exiv2::ImageType::tiff : Exiv2::ImageType::webp);
            if (rewritten == bytes) {
                return whole(bytes);
            }
            std::vector<FilePiece> pieces;
            pieces.push_back(FilePiece{std::move(rewritten), 0, 0});
            return pieces;
        }
        case ImageType::heic:
        case ImageType::heif:
        case ImageType::avif:
            return patchHeif(bytes);
        case ImageType::gif:
        case ImageType::bmp:
            break;
        }
    } catch (const LocationRemovalError&) {
        throw;
    } catch (const std::exception& error) {
        fail(error.what());
    }
    throw LocationRemovalError(Kind::unsupported, "This type cannot be rewritten.");
}

std::string removeLocation(std::string_view bytes, ImageType type) {
    std::string out;
    for (const FilePiece& piece : removeLocationPieces(bytes, type)) {
        if (piece.length > 0) {
            out.append(bytes.substr(piece.offset, piece.length));
        } else {
            out.append(piece.bytes);
        }
    }
    return out;
}

namespace {

// Enough for the metadata of nearly every JPEG; the scan after it is copied, never read.
constexpr size_t kHeadBytes = 1 << 20;

bool readAt(int fd, char* data, size_t size, uint64_t offset) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t n =
            ::pread(fd, data + filled, size - filled, static_cast<off_t>(offset + filled));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // unreadable, or shrunk while being read
        }
        filled += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::optional<OriginalFile> OriginalFile::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    OriginalFile file(std::move(fd), static_cast<uint64_t>(info.st_size));
    if (!file.read(std::min<uint64_t>(file.size_, kHeadBytes))) {
        return std::nullopt;
    }
    return file;
}

bool OriginalFile::read(uint64_t length) {
    // Not cleared first: it is overwritten whole, and clearing photo-sized buffers costs as
    // much as reading them.
    auto data = std::make_unique_for_overwrite<char[]>(std::max<size_t>(length, 1));
    if (!readAt(fd_.get(), data.get(), static_cast<size_t>(length), 0)) {
        return false;
    }
    data_ = std::move(data);
    read_ = static_cast<size_t>(length);
    return true;
}

bool OriginalFile::readWhole() {
    return complete() || read(size_);
}

std::vector<FilePiece> removeLocationPieces(OriginalFile& original, ImageType type) {
    if (type == ImageType::jpeg && !original.complete()) {
        try {
            return rewriteJpeg(original.bytes(), original.size());
        } catch (const NeedWholeFile&) {
        }
    }
    if (!original.readWhole()) {
        fail("The file could not be read.");
    }
    return removeLocationPieces(original.bytes(), type);
}

void writePieces(TempFile& file, const OriginalFile& original,
                 const std::vector<FilePiece>& pieces) {
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    for (const FilePiece& piece : pieces) {
        if (piece.length == 0) {
            file.write(piece.bytes);
            continue;
        }
        auto offset = static_cast<off_t>(piece.offset);
        uint64_t left = piece.length;
        while (kernelCopy && left > 0) {
            const ssize_t n = ::copy_file_range(original.fd(), &offset, file.fd(), nullptr,
                                                static_cast<size_t>(left), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                kernelCopy = false; // not across these file systems: copy through memory
                break;
            }
            left -= static_cast<uint64_t>(n);
        }
        constexpr size_t kChunk = 1 << 20;
        while (left > 0) {
            if (!buffer) {
                buffer = std::make_unique_for_overwrite<char[]>(kChunk);
            }
            const size_t size = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
            if (!readAt(original.fd(), buffer.get(), size, static_cast<uint64_t>(offset))) {
                throwSystemError("Could not read the original file", EIO);
            }
            file.write(std::string_view(buffer.get(), size));
            offset += static_cast<off_t>(size);
            left -= size;
        }
    }
}

} // namespace platform
