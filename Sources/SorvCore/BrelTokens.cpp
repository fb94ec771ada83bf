/*
 * Implements the colour value type, the fixed brand and status colour tables, and hashing for
 * these types. Colours arrive as hex text, which is parsed strictly into a 32-bit number whose low
 * three bytes become channels scaled to 0...1. Luminance, contrast, HSB and the glaring test all
 * work on those doubles, and hex() turns them back into text. Brands and the status table sit in
 * function-local statics, so the parsing happens on the first call and later calls copy the
 * results. The three hash specialisations chain through one mixing step, so a brand's hash covers
 * its id, its name and every channel of both palettes.
 */
#include "SorvCore/BrelTokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace sorv {

namespace {

// Gives 0–15 for a digit in either case, and -1 for any other character, which parseHex32 treats
// as a rejection.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An unsigned 32-bit number in base 16 with an optional sign; none for anything else,
// including a value that does not fit.
std::optional<uint32_t> parseHex32(std::string_view text) {
    // One leading sign is accepted. "-0" yields 0 but "-1" is refused, so no negative value wraps
    // around into a large unsigned one.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit = hexDigit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
        // The check runs after every digit, so the uint64_t can never overflow: at most 0xFFFFFFFF
        // × 16 + 15 is ever computed. A nine-digit number such as "100000000" fails at its last
        // digit.
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

double linearChannel(double c) {
    // WCAG linearisation: a straight line up to 0.03928, a power curve above it. For example, 0.5
    // gives (0.555 / 1.055)^2.4 ≈ 0.214.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Channels are expected in 0...1; anything else is clamped so the text stays six digits.
unsigned hexByte(double channel) {
    // NaN and infinities give "00". For example, 0.5 × 255 = 127.5 rounds to 128 ("80"), and 1.2
    // gives 306, which is clamped to 255.
    if (!std::isfinite(channel)) {
        return 0;
    }
    return static_cast<unsigned>(std::clamp(std::lround(channel * 255), 0L, 255L));
}

void combine(size_t& seed, size_t value) {
    // The seed's own shifted bits feed each step, so the result depends on order: swapping two
    // channels normally changes the hash.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

BrelRGB::BrelRGB(std::string_view hexText) {
    // Only runs of '#' at the two ends are stripped. For example, "##ABC#" leaves "ABC" =
    // 0x000ABC, giving r 0, g 0x0A/255 and b 0xBC/255. Text made only of '#', or empty text,
    // leaves no digits, and parseHex32 refuses that, which gives black.
    size_t first = hexText.find_first_not_of('#');
    size_t last = hexText.find_last_not_of('#');
    std::string_view digits = first == std::string_view::npos
                                  ? std::string_view()
                                  : hexText.substr(first, last - first + 1);
    // The masks keep the low 24 bits, so "12345678" becomes 0x345678; any parse failure becomes 0,
    // which is black.
    uint32_t value = parseHex32(digits).value_or(0);
    r = static_cast<double>((value >> 16) & 0xFF) / 255;
    g = static_cast<double>((value >> 8) & 0xFF) / 255;
    b = static_cast<double>(value & 0xFF) / 255;
}

std::string BrelRGB::hex() const {
    return fmt::format("#{:02X}{:02X}{:02X}", hexByte(r), hexByte(g), hexByte(b));
}

double BrelRGB::luminance() const {
    return 0.2126 * linearChannel(r) + 0.7152 * linearChannel(g) + 0.0722 * linearChannel(b);
}

double BrelRGB::contrast(const BrelRGB& other) const {
    double mine = luminance();
    double theirs = other.luminance();
    double lighter = std::max(mine, theirs);
    double darker = std::min(mine, theirs);
    // The added 0.05 keeps black from dividing by zero. White against black gives 1.05 / 0.05 =
    // 21, and equal colours give 1. Picking the lighter and darker values first makes the argument
    // order irrelevant.
    return (lighter + 0.05) / (darker + 0.05);
}

BrelRGB::HSB BrelRGB::hsb() const {
    double high = std::max({r, g, b});
    double low = std::min({r, g, b});
    double d = high - low;
    double h = 0;
    // A grey (d = 0) keeps hue 0. Red is tested first, so a tie for the highest channel picks
    // red's sector. For magenta (1, 0, 1), fmod(−1, 6) = −1, divided by 6 is ≈ −0.167, and adding
    // 1 gives ≈ 0.833.
    if (d > 0) {
        if (high == r) {
            h = std::fmod((g - b) / d, 6);
        } else if (high == g) {
            h = (b - r) / d + 2;
        } else {
            h = (r - g) / d + 4;
        }
        h /= 6;
        if (h < 0) {
            h += 1;
        }
    }
    // Black gets saturation 0 instead of a division by zero.
    return {h, high == 0 ? 0 : d / high, high};
}

bool BrelRGB::isGlaring() const {
    double high = std::max({r, g, b});
    double low = std::min({r, g, b});
    // Uses the same saturation and value as hsb(), and high != 0 guards the division. Pure red (1,
    // 0, 0) is glaring; (1, 0.2, 0.2) has saturation 0.8 and is not.
    return high != 0 && (high - low) / high > 0.85 && high > 0.9;
}

namespace BrelBrands {

BrelBrand quenor() {
    static const BrelBrand brand{
        "quenor", "Quenor", {"#1C7F76", "#2F62B8", "#176A63"}, {"#1A6B64", "#2C559A", "#4CC9BC"}};
    return brand;
}

BrelBrand rastaro() {
    static const BrelBrand brand{
        "rastaro", "Rastaro", {"#2160D0", "#1B47A6", "#2160D0"}, {"#2457B3", "#1E4290", "#6E9EF0"}};
    return brand;
}

BrelBrand dovimar() {
    static const BrelBrand brand{
        "dovimar", "Dovimar", {"#7A3FC4", "#4936B0", "#7A3FC4"}, {"#6B3FA8", "#43369A", "#B08AF0"}};
    return brand;
}

BrelBrand kestrune() {
    static const BrelBrand brand{"kestrune",
                                 "Kestrune",
                                 {"#C2452D", "#A83E68", "#B23F28"},
                                 {"#A84634", "#913F60", "#F0957F"}};
    return brand;
}

BrelBrand ulvaring() {
    static const BrelBrand brand{"ulvaring",
                                 "Ulvaring",
                                 {"#A35F00", "#9A4A0A", "#95570A"},
                                 {"#8C5508", "#83440E", "#F0B34A"}};
    return brand;
}

BrelBrand corvada() {
    static const BrelBrand brand{
        "corvada", "Corvada", {"#2B7A3A", "#1C7268", "#2B7A3A"}, {"#2A6B37", "#1E625A", "#6FD08A"}};
    return brand;
}

std::vector<BrelBrand> all() {
    // The six brand statics are copied into this vector once; every call then returns another copy
    // of all six.
    static const std::vector<BrelBrand> brands{quenor(),   rastaro(),  dovimar(),
                                               kestrune(), ulvaring(), corvada()};
    return brands;
}

} // namespace BrelBrands

namespace {

struct StatusEntry {
    std::string_view raw;
    std::string_view light;
    std::string_view dark;
    std::string_view symbol;
};

const StatusEntry& entry(BrelStatusKind kind) {
    // Rows are indexed by the enum's underlying value, so their order must stay info, warning,
    // error, success, and a new kind needs its row at the matching position.
    static constexpr StatusEntry entries[] = {
        {"info", "#0A55B0", "#7DB9FF", "info.circle.fill"},
        {"warning", "#7A4F00", "#F2C14E", "exclamationmark.triangle.fill"},
        {"error", "#A3200F", "#FF968B", "xmark.octagon.fill"},
        {"success", "#186A2C", "#5FD07A", "checkmark.circle.fill"},
    };
    return entries[static_cast<size_t>(kind)];
}

} // namespace

std::string rawValue(BrelStatusKind kind) {
    return std::string(entry(kind).raw);
}

std::optional<BrelStatusKind> statusKindFromRawValue(std::string_view text) {
    // A linear search over the four kinds; the raw value must match exactly.
    for (BrelStatusKind kind : allStatusKinds) {
        if (entry(kind).raw == text) {
            return kind;
        }
    }
    return std::nullopt;
}

BrelRGB light(BrelStatusKind kind) {
    return BrelRGB(entry(kind).light);
}

BrelRGB dark(BrelStatusKind kind) {
    return BrelRGB(entry(kind).dark);
}

std::string symbol(BrelStatusKind kind) {
    return std::string(entry(kind).symbol);
}

} // namespace sorv

size_t std::hash<sorv::BrelRGB>::operator()(const sorv::BrelRGB& colour) const noexcept {
    size_t seed = 0;
    for (double channel : {colour.r, colour.g, colour.b}) {
        sorv::combine(seed, std::hash<double>{}(channel));
    }
    return seed;
}

size_t std::hash<sorv::BrelPalette>::operator()(const sorv::BrelPalette& palette) const noexcept {
    size_t seed = 0;
    for (const sorv::BrelRGB& colour : {palette.fillStart, palette.fillEnd, palette.tint}) {
        sorv::combine(seed, std::hash<sorv::BrelRGB>{}(colour));
    }
    return seed;
}

size_t std::hash<sorv::BrelBrand>::operator()(const sorv::BrelBrand& brand) const noexcept {
    // Starts from the id's hash, then folds in the name, the light palette and the dark palette in
    // that fixed order.
    size_t seed = std::hash<std::string>{}(brand.id);
    sorv::combine(seed, std::hash<std::string>{}(brand.name));
    sorv::combine(seed, std::hash<sorv::BrelPalette>{}(brand.light));
    sorv::combine(seed, std::hash<sorv::BrelPalette>{}(brand.dark));
    return seed;
}
