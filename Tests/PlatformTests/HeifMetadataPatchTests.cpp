/*
 * Tests for removeHeifLocation, which blanks location data in the Exif and XMP items of a HEIF
 * file in place while keeping its size. The helpers build a small container box by box: ftyp, a
 * meta box with hdlr, iinf, iloc and an optional idat, then mdat holding each item's data in
 * order. Layout lets a test place items in idat, split or resize extents, or shift offsets, so one
 * structural field can be broken at a time. The tests check that only the two metadata items
 * change, that files without location come back identical, that malformed structures throw
 * LocationRemovalError of the expected kind with the bytes untouched, and that truncation and
 * corruption sweeps end in success or that error.
 */
#include "Platform/HeifMetadataPatch.hpp"
#include "Platform/LocationRemoval.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using platform::LocationRemovalError;
using Kind = platform::LocationRemovalError::Kind;

namespace {

// A HEIF container built field by field, so that each test can bend one part of it.

std::string be(uint64_t value, int bytes) {
    // Writes value big-endian in `bytes` bytes, high byte first; be(258, 4) gives 00 00 01 02, and
    // bits above 8 × bytes are dropped.
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

std::string box(std::string_view type, std::string_view payload) {
    // The 4-byte size counts the 8-byte header too, so a 16-byte payload gives a box of size 24.
    return be(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}

std::string fullBox(std::string_view type, int version, std::string_view payload) {
    // A full box puts a version byte and three zero flag bytes ahead of the payload.
    return box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') +
                         std::string(payload));
}

struct Extent {
    uint64_t offset = 0; ///< relative to the item's data in mdat (or idat)
    uint64_t length = 0;
};

// One item as written into iinf and iloc; inIdat stores its data in idat and marks construction
// method 1 instead of pointing into mdat.
struct Item {
    uint16_t id = 0;
    std::string type;        ///< "Exif", "mime", "hvc1"
    std::string contentType; ///< for mime
    std::string contentEncoding;
    std::string data;
    std::vector<Extent> extents; ///< empty: one extent over all of `data`
    bool inIdat = false;
};

struct Layout {
    std::vector<Item> items;
    // Byte width of every extent offset and length in iloc; it is written into both nibbles of the
    // iloc size byte.
    int offsetSize = 4;
    // Applied to every absolute extent offset, to point items where they do not belong.
    std::function<uint64_t(const Item&, uint64_t)> moveOffset;
};

std::string infe(const Item& item) {
    // infe version 2: item id, protection index 0, the type and a NUL; mime items add a
    // NUL-terminated content type and, when set, a NUL-terminated content encoding.
    std::string payload = be(item.id, 2) + be(0, 2) + item.type + std::string(1, '\0');
    if (item.type == "mime") {
        payload += item.contentType + std::string(1, '\0');
        if (!item.contentEncoding.empty()) {
            payload += item.contentEncoding + std::string(1, '\0');
        }
    }
    return fullBox("infe", 2, payload);
}

std::string iloc(const Layout& layout, const std::vector<uint64_t>& dataStart) {
    const int size = layout.offsetSize;
    // Offset size in the high nibble and length size in the low, so 4 gives 0x44; the zero second
    // byte sets base offset and index sizes of zero, so neither field appears.
    std::string payload =
        std::string(1, static_cast<char>((size << 4) | size)) + std::string(1, '\0');
    payload += be(layout.items.size(), 2);
    for (size_t i = 0; i < layout.items.size(); ++i) {
        const Item& item = layout.items[i];
        // Version 1: id, construction method (1 = idat), data reference, extent count.
        payload += be(item.id, 2) + be(item.inIdat ? 1 : 0, 2) + be(0, 2);
        std::vector<Extent> extents = item.extents;
        if (extents.empty()) {
            // An item with no extents is described by one extent over all of its data.
            extents.push_back(Extent{0, item.data.size()});
        }
        payload += be(extents.size(), 2);
        for (const Extent& extent : extents) {
            // dataStart is an absolute file offset for mdat items and an offset into the idat data
            // for idat items; each extent's own offset is added to it.
            uint64_t offset = dataStart[i] + extent.offset;
            if (layout.moveOffset) {
                offset = layout.moveOffset(item, offset);
            }
            payload += be(offset, size) + be(extent.length, size);
        }
    }
    return fullBox("iloc", 1, payload);
}

// ftyp, meta (hdlr, iinf, iloc, idat) and mdat with each item's data in order.
std::string build(const Layout& layout) {
    const std::string ftyp = box("ftyp", std::string("heic") + be(0, 4) + "mif1heic");
    const std::string hdlr = fullBox("hdlr", 0, be(0, 4) + "pict" + std::string(12, '\0') + '\0');
    std::string entries;
    for (const Item& item : layout.items) {
        entries += infe(item);
    }
    const std::string iinf = fullBox("iinf", 0, be(layout.items.size(), 2) + entries);
    std::string idatData;
    std::string mdatData;
    std::vector<uint64_t> relative;
    for (const Item& item : layout.items) {
        std::string& area = item.inIdat ? idatData : mdatData;
        // Records where each item begins within its own area before its data is appended.
        relative.push_back(area.size());
        area += item.data;
    }
    // The idat box is written only when some item lives there.
    const std::string idat = idatData.empty() ? "" : box("idat", idatData);
    // The iloc's size does not depend on the offsets it holds, so a first pass fixes it.
    const std::string firstIloc = iloc(layout, std::vector<uint64_t>(layout.items.size(), 0));
    const std::string meta0 = fullBox("meta", 0, hdlr + iinf + firstIloc + idat);
    // The mdat data starts after ftyp, meta and the 8-byte mdat header; meta0 already has the
    // final meta size because the offsets are fixed-width.
    const uint64_t mdatStart = ftyp.size() + meta0.size() + 8;
    std::vector<uint64_t> starts;
    for (size_t i = 0; i < layout.items.size(); ++i) {
        // idat items keep offsets relative to the idat data, while mdat items become absolute file
        // offsets.
        starts.push_back(layout.items[i].inIdat ? relative[i] : mdatStart + relative[i]);
    }
    const std::string meta = fullBox("meta", 0, hdlr + iinf + iloc(layout, starts) + idat);
    return ftyp + meta + box("mdat", mdatData);
}

std::string exifItem(bool gps) {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "Quenor";
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
    // Make and DateTimeOriginal are always present so a test can show that non-location data
    // survives the patch.
    if (gps) {
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        exif["Exif.GPSInfo.GPSLatitude"] = "48/1 51/1 2964/100";
    }
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    // A 4-byte big-endian value of 6, the six-byte Exif header, then the encoded TIFF data;
    // decodeExifItem skips these 4 + 6 = 10 bytes.
    return be(6, 4) + std::string("Exif\0\0", 6) + std::string(blob.begin(), blob.end());
}

// An XMP packet with location attributes, a title and a toolkit attribute; the patch must blank
// the location and keep the rest at the same length.
const std::string kXmp =
    R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>)"
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Camera 1.0"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
    R"(<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:exif="http://ns.adobe.com/exif/1.0/")"
    R"( exif:GPSLatitude="10,30.0N" exif:GPSLongitude="20,15.0E"><dc:title><rdf:Alt>)"
    R"(<rdf:li xml:lang="x-default">Harbour</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>)"
    R"(<?xpacket end="w"?>)";

// Unique content that lets a test confirm the coded image survives the patch.
const std::string kCoded = "CODED-IMAGE-DATA-THAT-MUST-NEVER-CHANGE";

// Items in mdat order: coded image 1, Exif with GPS 2, XMP as mime 3, so the Exif data lies
// directly after the coded image.
Layout photoLayout() {
    Layout layout;
    layout.items.push_back(Item{1, "hvc1", "", "", kCoded, {}, false});
    layout.items.push_back(Item{2, "Exif", "", "", exifItem(true), {}, false});
    layout.items.push_back(Item{3, "mime", "application/rdf+xml", "", kXmp, {}, false});
    return layout;
}

// Where an item's data sits in a file made by build(): found by its unique content.
size_t find(const std::string& file, const std::string& data) {
    // A miss is recorded as a test failure, but npos is still returned to the caller.
    const size_t at = file.find(data);
    EXPECT_NE(at, std::string::npos);
    return at;
}

Exiv2::ExifData decodeExifItem(std::string_view item) {
    Exiv2::ExifData exif;
    // Skips the 10-byte prefix that exifItem writes before the TIFF data.
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(item.data()) + 10,
                              static_cast<uint32_t>(item.size() - 10));
    return exif;
}

// Takes the bytes by value and compares them afterwards, so a refusal that still wrote into the
// buffer fails; an exception of any other type escapes and fails the test.
void expectRefused(std::string bytes, Kind kind, const std::string& name) {
    const std::string before = bytes;
    try {
        platform::removeHeifLocation(bytes);
        ADD_FAILURE() << name << ": no error";
    } catch (const LocationRemovalError& error) {
        EXPECT_EQ(error.kind(), kind) << name << ": " << error.what();
    }
    EXPECT_EQ(bytes, before) << name << ": changed although refused";
}

} // namespace

TEST(HeifMetadataPatch, BlanksLocationInExifAndXmpItemsAtTheSameLength) {
    platform::initImageLibraries();
    const std::string original = build(photoLayout());
    std::string patched = original;

    platform::removeHeifLocation(patched);

    // Blanking in place must never change the file's length.
    ASSERT_EQ(patched.size(), original.size());
    const size_t exifAt = find(original, exifItem(true));
    const size_t xmpAt = find(original, kXmp);
    // Everything outside the two metadata items is byte for byte the same.
    EXPECT_EQ(patched.substr(0, exifAt), original.substr(0, exifAt));
    EXPECT_EQ(
        patched.substr(exifAt + exifItem(true).size(), xmpAt - exifAt - exifItem(true).size()),
        original.substr(exifAt + exifItem(true).size(), xmpAt - exifAt - exifItem(true).size()));
    EXPECT_EQ(patched.substr(xmpAt + kXmp.size()), original.substr(xmpAt + kXmp.size()));
    EXPECT_NE(patched.find(kCoded), std::string::npos);

    const Exiv2::ExifData exif =
        decodeExifItem(std::string_view(patched).substr(exifAt, exifItem(true).size()));
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")), exif.end());
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.GPSTag")), exif.end());
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Make"))->toString(), "Quenor");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"))->toString(),
              "2024:05:06 07:08:09");

    const std::string xmp = patched.substr(xmpAt, kXmp.size());
    // Every "GPS" attribute is gone while the title and toolkit attribute remain.
    EXPECT_EQ(xmp.find("GPS"), std::string::npos);
    EXPECT_NE(xmp.find("Harbour"), std::string::npos);
    EXPECT_NE(xmp.find(R"(x:xmptk="Camera 1.0")"), std::string::npos);
    // 19 is the length of the trailer string, so the packet still ends exactly where it did: the
    // blanked text kept its size.
    EXPECT_EQ(xmp.rfind(R"(<?xpacket end="w"?>)"), xmp.size() - 19);
    Exiv2::XmpData decoded;
    // A return of 0 means the patched packet still parses as XMP.
    EXPECT_EQ(Exiv2::XmpParser::decode(decoded, xmp), 0);
    EXPECT_EQ(decoded["Xmp.dc.title"].toString(), "lang=\"x-default\" Harbour");
}

TEST(HeifMetadataPatch, ExifStoredInIdatIsPatchedToo) {
    platform::initImageLibraries();
    Layout layout = photoLayout();
    // The Exif item now lives in idat with construction method 1, so the patch must resolve
    // offsets relative to idat.
    layout.items[1].inIdat = true;
    std::string patched = build(layout);
    const size_t exifAt = find(patched, exifItem(true));

    platform::removeHeifLocation(patched);

    const Exiv2::ExifData exif =
        decodeExifItem(std::string_view(patched).substr(exifAt, exifItem(true).size()));
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")), exif.end());
    EXPECT_NE(exif.findKey(Exiv2::ExifKey("Exif.Image.Make")), exif.end());
}

TEST(HeifMetadataPatch, FilesWithoutLocationOrItemsStayAsTheyAre) {
    Layout noGps = photoLayout();
    noGps.items[1].data = exifItem(false);
    noGps.items.pop_back();
    Layout imageOnly;
    imageOnly.items.push_back(Item{1, "hvc1", "", "", kCoded, {}, false});
    const std::string noMeta =
        box("ftyp", std::string("heic") + be(0, 4) + "mif1") + box("mdat", kCoded);
    // Three inputs: Exif without GPS and no XMP item, a coded image alone, and a file with no meta
    // box at all; each must come back unchanged.
    for (const std::string& original : {build(noGps), build(imageOnly), noMeta}) {
        std::string bytes = original;
        platform::removeHeifLocation(bytes);
        EXPECT_EQ(bytes, original);
    }
}

TEST(HeifMetadataPatch, HostileStructuresAreRefusedWithoutTouchingTheBytes) {
    platform::initImageLibraries();
    const std::string good = build(photoLayout());
    // The first occurrence of each type name, minus 4, is the start of that box's size field.
    const size_t metaAt = good.find("meta") - 4;
    const size_t ilocAt = good.find("iloc") - 4;
    const size_t iinfAt = good.find("iinf") - 4;
    const size_t mdatAt = good.find("mdat") - 4;
    // Overwrites bytes in place without changing the file's length.
    auto withBytes = [&](size_t at, const std::string& bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    auto layoutWith = [](const std::function<void(Layout&)>& change) {
        Layout layout = photoLayout();
        change(layout);
        return build(layout);
    };

    // The Exif item points into idat, then the idat box is renamed to free so its construction
    // method refers to a box that is absent.
    std::string withoutIdat = layoutWith([](Layout& l) { l.items[1].inIdat = true; });
    withoutIdat.replace(withoutIdat.find("idat"), 4, "free");

    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    // ilocAt + 12 is the iloc's size byte (8-byte header plus 4 version and flag bytes), where
    // 0x33 sets field sizes of 3, and ilocAt + 14 is its item count; only the split Exif and
    // compressed XMP cases expect unsupported, all others failed.
    const Case cases[] = {
        {"cut inside meta", good.substr(0, ilocAt + 10), Kind::failed},
        {"cut inside the Exif data", good.substr(0, find(good, exifItem(true)) + 20), Kind::failed},
        {"meta larger than the file", withBytes(metaAt, be(good.size(), 4)), Kind::failed},
        {"child box smaller than its header", withBytes(iinfAt, be(4, 4)), Kind::failed},
        {"child box past its parent", withBytes(iinfAt, be(100000, 4)), Kind::failed},
        {"64-bit size beyond the file",
         withBytes(mdatAt, be(1, 4) + "mdat" + be(uint64_t{1} << 62, 8)), Kind::failed},
        {"not a HEIF file", "RIFF....WEBPVP8 ", Kind::failed},
        {"iloc field size of 3", withBytes(ilocAt + 12, std::string(1, '\x33')), Kind::failed},
        {"iloc counting more items than it holds", withBytes(ilocAt + 14, be(65535, 2)),
         Kind::failed},
        {"Exif pointing past the file", layoutWith([](Layout& l) {
             // Moves the Exif item 100000 bytes further on, past the end of the file.
             l.moveOffset = [](const Item& i, uint64_t o) { return i.id == 2 ? o + 100000 : o; };
         }),
         Kind::failed},
        {"Exif pointing into meta", layoutWith([](Layout& l) {
             // Offset 40 lies inside meta, which starts right after the 24-byte ftyp.
             l.moveOffset = [](const Item& i, uint64_t o) { return i.id == 2 ? 40 : o; };
         }),
         Kind::failed},
        {"Exif overlapping the coded image", layoutWith([](Layout& l) {
             // Ten bytes back overlaps the end of the coded image, which the Exif data directly
             // follows in mdat.
             l.moveOffset = [](const Item& i, uint64_t o) { return i.id == 2 ? o - 10 : o; };
         }),
         Kind::failed},
        {"Exif running to the end over the XMP item", layoutWith([](Layout& l) {
             // A single extent of length 0 stands for all data to the end, which would take in the
             // XMP item too.
             l.items[1].extents = {Extent{0, 0}};
         }),
         Kind::failed},
        {"Exif offset prefix past its item",
         layoutWith([](Layout& l) { l.items[1].data = be(5000, 4) + l.items[1].data.substr(4); }),
         Kind::failed},
        {"Exif that exiv2 cannot read", layoutWith([](Layout& l) {
             // A zero offset followed by bytes that exiv2 does not accept as a TIFF header.
             l.items[1].data = be(0, 4) + "XX*" + std::string(40, '\x01');
         }),
         Kind::failed},
        {"Exif in two pieces", layoutWith([](Layout& l) {
             // Two extents that are contiguous but separate; patching would require joining them,
             // which is refused as unsupported.
             const uint64_t half = l.items[1].data.size() / 2;
             l.items[1].extents = {Extent{0, half}, Extent{half, l.items[1].data.size() - half}};
         }),
         Kind::unsupported},
        {"compressed XMP", layoutWith([](Layout& l) { l.items[2].contentEncoding = "deflate"; }),
         Kind::unsupported},
        {"Exif in idat without idat", withoutIdat, Kind::failed},
    };
    for (const Case& c : cases) {
        expectRefused(c.bytes, c.kind, c.name);
    }
}

// Millions of extents that take no bytes must not keep the patch busy.
TEST(HeifMetadataPatch, ZeroWidthExtentFloodIsRefused) {
    std::string items;
    for (int i = 0; i < 40; ++i) {
        // Each of the 40 entries claims 65535 extents; the zero size byte below makes every extent
        // take no bytes, so 2,621,400 extents fit in an iloc of 336 bytes.
        items += be(100 + i, 2) + be(0, 2) + be(0, 2) + be(65535, 2);
    }
    const std::string flood = fullBox("iloc", 1, std::string("\0\0", 2) + be(40, 2) + items);
    // iinf declares only the Exif item id 2, which none of the flood's entries (ids 100 to 139)
    // describes.
    const std::string iinf =
        fullBox("iinf", 0, be(1, 2) + infe(Item{2, "Exif", "", "", "", {}, false}));
    const std::string file = box("ftyp", std::string("heic") + be(0, 4) + "mif1") +
                             fullBox("meta", 0, iinf + flood) + box("mdat", exifItem(true));
    expectRefused(file, Kind::failed, "extent flood");
}

// Whatever a damaged header says, the patch either succeeds or refuses: it never reads or
// writes outside the bytes (the sanitizer build checks that), and never hangs.
TEST(HeifMetadataPatch, EveryTruncationAndCorruptedHeaderByteIsHandled) {
    platform::initImageLibraries();
    const std::string good = build(photoLayout());
    // Position of the mdat type name, so the corruption sweep covers every byte of ftyp and meta
    // plus the mdat size field.
    const size_t headerEnd = good.find("mdat");
    // Only LocationRemovalError is caught; a crash, a hang or any other exception fails the test.
    auto attempt = [](std::string bytes) {
        try {
            platform::removeHeifLocation(bytes);
        } catch (const LocationRemovalError&) {
        }
    };
    // Every prefix from 0 bytes to one short of the full file.
    for (size_t length = 0; length < good.size(); ++length) {
        attempt(good.substr(0, length));
    }
    for (size_t at = 0; at < headerEnd; ++at) {
        // Zero, one, the largest positive signed byte and all ones are written at each position in
        // turn.
        for (char value : {'\x00', '\x01', '\x7f', '\xff'}) {
            std::string bytes = good;
            bytes[at] = value;
            attempt(bytes);
        }
    }
}

TEST(HeifMetadataPatch, RealHeicAndAvifFromTheEncoderArePatched) {
    fixtures::ImageRecipe recipe;
    recipe.make = "Quenor";
    recipe.gps = true;
    for (fixtures::Kind kind : {fixtures::Kind::heic, fixtures::Kind::avif}) {
        std::string bytes = fixtures::encode(kind, recipe);
        const std::string before = bytes;
        platform::removeHeifLocation(bytes);
        EXPECT_EQ(bytes.size(), before.size());
        EXPECT_NE(bytes, before);
        // A second pass must leave the result unchanged, so patching an already patched file
        // changes nothing.
        std::string again = bytes;
        platform::removeHeifLocation(again);
        EXPECT_EQ(again, bytes);
    }
}
