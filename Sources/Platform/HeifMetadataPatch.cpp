#include "Platform/HeifMetadataPatch.hpp"

#include "Platform/LocationRemoval.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

namespace {

using Kind = LocationRemovalError::Kind;

[[noreturn]] void damaged() {
    throw LocationRemovalError(Kind::failed, "The HEIF box structure is damaged.");
}

[[noreturn]] void unsupported(const std::string& why) {
    throw LocationRemovalError(Kind::unsupported, why);
}

// Half-open byte range [begin, end) of the file.
struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;

    uint64_t size() const { return end - begin; }
    bool overlaps(const Range& other) const { return begin < other.end && other.begin < end; }
    bool contains(const Range& other) const { return begin <= other.begin && other.end <= end; }
};

uint64_t checkedAdd(uint64_t a, uint64_t b) {
    if (a > std::numeric_limits<uint64_t>::max() - b) {
        damaged();
    }
    return a + b;
}

// Big-endian fields of a box, each read checked against the range it may use.
class FieldReader {
public:
    FieldReader(std::string_view bytes, Range range)
        : bytes_(bytes), position_(range.begin), end_(range.end) {}

    uint64_t read(unsigned size) {
        if (end_ - position_ < size) {
            damaged();
        }
        uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value = (value << 8) | static_cast<unsigned char>(bytes_[position_ + i]);
        }
        position_ += size;
        return value;
    }

    std::string_view fourCC() {
        if (end_ - position_ < 4) {
            damaged();
        }
        position_ += 4;
        return bytes_.substr(position_ - 4, 4);
    }

    void skip(uint64_t size) {
        if (end_ - position_ < size) {
            damaged();
        }
        position_ += size;
    }

    /// A NUL-terminated string; one that runs to the end of the range without its NUL ends there.
    std::string_view text() {
        const std::string_view rest = bytes_.substr(position_, end_ - position_);
        const size_t length = std::min(rest.find('\0'), rest.size());
        position_ += std::min<uint64_t>(length + 1, rest.size());
        return rest.substr(0, length);
    }

    uint64_t position() const { return position_; }
    bool atEnd() const { return position_ >= end_; }

private:
    std::string_view bytes_;
    uint64_t position_;
    uint64_t end_;
};

struct Box {
    std::string_view type;
    Range whole;
    Range payload;
};

std::vector<Box> boxesIn(std::string_view bytes, Range range) {
    std::vector<Box> boxes;
    uint64_t position = range.begin;
    while (position < range.end) {
        FieldReader reader(bytes, Range{position, range.end});
        uint64_t size = reader.read(4);
        const std::string_view type = reader.fourCC();
        if (size == 1) {
            size = reader.read(8);
        } else if (size == 0) {
            size = range.end - position;
        }
        if (type == "uuid") {
            reader.skip(16);
        }
        const uint64_t header = reader.position() - position;
        if (size < header || size > range.end - position) {
            damaged();
        }
        boxes.push_back(
            Box{type, Range{position, position + size}, Range{position + header, position + size}});
        position += size;
    }
    return boxes;
}

std::optional<Box> onlyBox(const std::vector<Box>& boxes, std::string_view type) {
    std::optional<Box> found;
    for (const Box& box : boxes) {
        if (box.type == type) {
            if (found) {
                damaged();
            }
            found = box;
        }
    }
    return found;
}

// The payload of a full box, after its version and flags.
Range fullBoxPayload(const Box& box, uint64_t& version, std::string_view bytes) {
    FieldReader reader(bytes, box.payload);
    version = reader.read(1);
    reader.read(3);
    return Range{reader.position(), box.payload.end};
}

enum class MetadataKind { exif, xmp };

struct MetadataItem {
    uint64_t id = 0;
    MetadataKind kind = MetadataKind::exif;
    uint64_t protection = 0;
    std::string_view contentEncoding;
};

struct ItemLocation {
    uint64_t constructionMethod = 0;
    uint64_t dataReference = 0;
    uint64_t baseOffset = 0;
    std::vector<std::pair<uint64_t, uint64_t>> extents; // offset, length
};

// Item ids with the types we rewrite; every other item only needs its place (iloc).
std::vector<MetadataItem> metadataItems(std::string_view bytes, const Box& iinf) {
    uint64_t version = 0;
    Range payload = fullBoxPayload(iinf, version, bytes);
    FieldReader header(bytes, payload);
    header.read(version == 0 ? 2 : 4); // the entry count; the boxes themselves are the truth
    std::vector<MetadataItem> items;
    std::map<uint64_t, bool> seen;
    for (const Box& entry : boxesIn(bytes, Range{header.position(), payload.end})) {
        if (entry.type != "infe") {
            continue;
        }
        uint64_t entryVersion = 0;
        FieldReader reader(bytes, fullBoxPayload(entry, entryVersion, bytes));
        if (entryVersion < 2) {
            continue; // no item type before version 2, so neither Exif nor XMP
        }
        if (entryVersion > 3) {
            damaged();
        }
        const uint64_t id = reader.read(entryVersion == 2 ? 2 : 4);
        if (!seen.emplace(id, true).second) {
            damaged();
        }
        const uint64_t protection = reader.read(2);
        const std::string_view type = reader.fourCC();
        reader.text(); // item name
        if (type == "Exif") {
            items.push_back(MetadataItem{id, MetadataKind::exif, protection, {}});
        } else if (type == "mime") {
            const std::string_view contentType = reader.text();
            const std::string_view encoding = reader.atEnd() ? std::string_view() : reader.text();
            if (contentType == "application/rdf+xml") {
                items.push_back(MetadataItem{id, MetadataKind::xmp, protection, encoding});
            }
        }
    }
    return items;
}

// A hostile iloc can declare millions of zero-width extents without using a byte for them.
constexpr size_t kMaxExtents = 1 << 20;

std::map<uint64_t, ItemLocation> itemLocations(std::string_view bytes, const Box& iloc) {
    uint64_t version = 0;
    FieldReader reader(bytes, fullBoxPayload(iloc, version, bytes));
    if (version > 2) {
        unsupported("The HEIF item locations use a version we do not know.");
    }
    const uint64_t sizes = reader.read(1);
    const uint64_t moreSizes = reader.read(1);
    const unsigned offsetSize = static_cast<unsigned>(sizes >> 4);
    const unsigned lengthSize = static_cast<unsigned>(sizes & 0xF);
    const unsigned baseOffsetSize = static_cast<unsigned>(moreSizes >> 4);
    const unsigned indexSize = version >= 1 ? static_cast<unsigned>(moreSizes & 0xF) : 0;
    for (unsigned size : {offsetSize, lengthSize, baseOffsetSize, indexSize}) {
        if (size != 0 && size != 4 && size != 8) {
            damaged();
        }
    }
    const uint64_t count = reader.read(version < 2 ? 2 : 4);
    std::map<uint64_t, ItemLocation> locations;
    size_t extentsSeen = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t id = reader.read(version < 2 ? 2 : 4);
        ItemLocation location;
        location.constructionMethod = version >= 1 ? (reader.read(2) & 0xF) : 0;
        location.dataReference = reader.read(2);
        location.baseOffset = reader.read(baseOffsetSize);
        const uint64_t extentCount = reader.read(2);
        for (uint64_t e = 0; e < extentCount; ++e) {
            if (++extentsSeen > kMaxExtents) {
                damaged();
            }
            reader.read(indexSize);
            const uint64_t offset = reader.read(offsetSize);
            const uint64_t length = reader.read(lengthSize);
            location.extents.emplace_back(offset, length);
        }
        if (!locations.emplace(id, std::move(location)).second) {
            damaged();
        }
    }
    return locations;
}

// Where an extent's bytes are in the file; none for data that lives in another file or is
// built from other items.
std::optional<Range> resolve(const ItemLocation& location, std::pair<uint64_t, uint64_t> extent,
                             uint64_t fileSize, const std::optional<Box>& idat) {
    if (location.dataReference != 0 || location.constructionMethod > 1) {
        return std::nullopt;
    }
    Range container{0, fileSize};
    if (location.constructionMethod == 1) {
        if (!idat) {
            damaged();
        }
        container = idat->payload;
    }
    const uint64_t begin =
        checkedAdd(container.begin, checkedAdd(location.baseOffset, extent.first));
    // A length of 0 means "the rest of the data".
    const uint64_t end = extent.second == 0 ? container.end : checkedAdd(begin, extent.second);
    if (begin > end || end > container.end) {
        damaged();
    }
    return Range{begin, end};
}

uint32_t bigEndian32(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// The Exif item: a 4-byte offset to the TIFF header, then (after any "Exif\0\0") the TIFF
// structure, which goes back re-encoded and zero-padded to its old length.
std::optional<HeifPatch> exifPatch(std::string_view bytes, Range range) {
    const std::string_view item = bytes.substr(range.begin, range.size());
    if (item.size() < 4 || bigEndian32(item) > item.size() - 4) {
        throw LocationRemovalError(Kind::failed, "The Exif data cannot be read.");
    }
    const size_t tiffStart = 4 + size_t{bigEndian32(item)};
    const std::string_view tiff = item.substr(tiffStart);
    std::optional<std::string> cleaned = exifWithoutLocation(tiff);
    if (!cleaned) {
        return std::nullopt;
    }
    if (cleaned->size() > tiff.size()) {
        unsupported("The Exif data without location would not fit in place.");
    }
    cleaned->resize(tiff.size(), '\0');
    return HeifPatch{range.begin + tiffStart, std::move(*cleaned)};
}

// The XMP item keeps its xpacket header and trailer; the blanks between the new body and the
// trailer are the packet's own padding, so readers take the packet as it is meant to be.
std::optional<HeifPatch> xmpPatch(std::string_view bytes, Range range) {
    const std::string_view packet = bytes.substr(range.begin, range.size());
    std::optional<std::string> body = xmpWithoutLocation(packet, false);
    if (!body) {
        return std::nullopt;
    }
    size_t headerEnd = 0;
    const size_t begin = packet.find("<?xpacket begin");
    if (begin != std::string_view::npos && begin < 16) {
        const size_t close = packet.find("?>", begin);
        headerEnd = close == std::string_view::npos ? 0 : close + 2;
    }
    size_t trailerStart = packet.rfind("<?xpacket end");
    if (trailerStart == std::string_view::npos || trailerStart < headerEnd) {
        trailerStart = packet.find_last_not_of('\0') + 1; // keep a terminating NUL, if any
    }
    std::string fitted(packet.substr(0, headerEnd));
    if (headerEnd > 0) {
        fitted += '\n';
    }
    fitted += *body;
    if (fitted.size() + 1 > trailerStart) {
        unsupported("The XMP data without location would not fit in place.");
    }
    fitted.append(trailerStart - fitted.size() - 1, ' ');
    fitted += '\n';
    fitted.append(packet.substr(trailerStart));
    return HeifPatch{range.begin, std::move(fitted)};
}

} // namespace

std::vector<HeifPatch> heifLocationPatches(std::string_view file) {
    const uint64_t fileSize = file.size();
    const std::vector<Box> top = boxesIn(file, Range{0, fileSize});
    if (top.empty() || top.front().type != "ftyp") {
        damaged();
    }
    const std::optional<Box> meta = onlyBox(top, "meta");
    if (!meta) {
        return {}; // no items, so no metadata items
    }
    uint64_t metaVersion = 0;
    const std::vector<Box> children = boxesIn(file, fullBoxPayload(*meta, metaVersion, file));
    if (metaVersion != 0) {
        damaged();
    }
    const std::optional<Box> iinf = onlyBox(children, "iinf");
    const std::optional<Box> iloc = onlyBox(children, "iloc");
    const std::optional<Box> idat = onlyBox(children, "idat");
    if (!iinf) {
        return {};
    }
    const std::vector<MetadataItem> items = metadataItems(file, *iinf);
    if (items.empty()) {
        return {};
    }
    if (!iloc) {
        damaged();
    }
    const std::map<uint64_t, ItemLocation> locations = itemLocations(file, *iloc);

    // Every byte that belongs to an item, to prove that a metadata item shares none of them.
    std::vector<std::pair<uint64_t, Range>> itemRanges;
    for (const auto& [id, location] : locations) {
        for (const auto& extent : location.extents) {
            if (auto range = resolve(location, extent, fileSize, idat)) {
                itemRanges.emplace_back(id, *range);
            }
        }
    }
    // Metadata stored by file offset must lie inside the data of one top-level box (mdat and
    // the like) or in idat, never over the boxes that describe the file.
    std::vector<Range> dataAreas;
    for (const Box& box : top) {
        if (box.type != "ftyp" && box.type != "meta") {
            dataAreas.push_back(box.payload);
        }
    }
    if (idat) {
        dataAreas.push_back(idat->payload);
    }

    std::vector<HeifPatch> patches;
    for (const MetadataItem& item : items) {
        const auto found = locations.find(item.id);
        if (found == locations.end() || found->second.extents.empty()) {
            continue; // an item without data holds no location
        }
        const ItemLocation& location = found->second;
        if (location.dataReference != 0 || location.constructionMethod > 1 ||
            location.extents.size() != 1 || item.protection != 0 ||
            (item.kind == MetadataKind::xmp && !item.contentEncoding.empty())) {
            unsupported("The HEIF metadata is stored in a way we do not rewrite.");
        }
        const std::optional<Range> range =
            resolve(location, location.extents.front(), fileSize, idat);
        if (!range) {
            damaged();
        }
        bool inData = false;
        for (const Range& area : dataAreas) {
            inData = inData || area.contains(*range);
        }
        if (!inData) {
            damaged();
        }
        for (const auto& [otherId, otherRange] : itemRanges) {
            if (otherId != item.id && otherRange.overlaps(*range)) {
                damaged();
            }
        }
        std::optional<HeifPatch> patch =
            item.kind == MetadataKind::exif ? exifPatch(file, *range) : xmpPatch(file, *range);
        if (patch) {
            patches.push_back(std::move(*patch));
        }
    }
    std::sort(patches.begin(), patches.end(),
              [](const HeifPatch& a, const HeifPatch& b) { return a.offset < b.offset; });
    return patches;
}

void removeHeifLocation(std::string& bytes) {
    // Only once every item is known to fit does anything change.
    for (const HeifPatch& patch : heifLocationPatches(bytes)) {
        bytes.replace(patch.offset, patch.bytes.size(), patch.bytes);
    }
}

} // namespace platform
