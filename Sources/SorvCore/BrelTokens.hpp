#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv {

/// One sRGB colour. Channels are stored as given; nothing clamps them.
struct BrelRGB {
    double r = 0;
    double g = 0;
    double b = 0;

    struct HSB {
        double h = 0; ///< fraction of a full turn, 0...1 (1 excluded)
        double s = 0;
        double v = 0;
        bool operator==(const HSB&) const = default;
    };

    BrelRGB() = default;
    BrelRGB(double r, double g, double b) : r(r), g(g), b(b) {}
    /// Six hex digits, with or without number signs around them. Any text that is not a
    /// 32-bit hex number gives black; longer numbers keep their last six digits.
    explicit BrelRGB(std::string_view hexText);

    /// "#" and six upper-case hex digits.
    std::string hex() const;
    /// WCAG 2.0 relative luminance, 0...1.
    double luminance() const;
    /// WCAG contrast ratio, 1...21, symmetric.
    double contrast(const BrelRGB& other) const;
    HSB hsb() const;
    /// Saturation above 0.85 and value above 0.9: too loud for a brand colour.
    bool isGlaring() const;

    static BrelRGB white() { return {1, 1, 1}; }

    bool operator==(const BrelRGB&) const = default;
};

/// The colours that tint one appearance of a brand.
struct BrelPalette {
    BrelRGB fillStart;
    BrelRGB fillEnd; ///< also the solid fill in increased contrast
    BrelRGB tint;

    BrelPalette() = default;
    BrelPalette(BrelRGB fillStart, BrelRGB fillEnd, BrelRGB tint)
        : fillStart(fillStart), fillEnd(fillEnd), tint(tint) {}
    BrelPalette(std::string_view fillStart, std::string_view fillEnd, std::string_view tint)
        : fillStart(fillStart), fillEnd(fillEnd), tint(tint) {}

    bool operator==(const BrelPalette&) const = default;
};

struct BrelBrand {
    std::string id;
    std::string name;
    BrelPalette light;
    BrelPalette dark;

    const BrelPalette& palette(bool dark) const { return dark ? this->dark : light; }

    bool operator==(const BrelBrand&) const = default;
};

/// The maker's six brands. Each is built once per process and handed out as a copy.
namespace BrelBrands {
BrelBrand quenor();
BrelBrand rastaro();
BrelBrand dovimar();
BrelBrand kestrune();
BrelBrand ulvaring();
BrelBrand corvada();
/// The six brands in the order above.
std::vector<BrelBrand> all();
} // namespace BrelBrands

enum class BrelStatusKind { info, warning, error, success };

inline constexpr std::array<BrelStatusKind, 4> allStatusKinds = {
    BrelStatusKind::info, BrelStatusKind::warning, BrelStatusKind::error, BrelStatusKind::success};

std::string rawValue(BrelStatusKind kind);
/// Exact, case-sensitive match of the raw value.
std::optional<BrelStatusKind> statusKindFromRawValue(std::string_view text);
/// The colour for light backgrounds.
BrelRGB light(BrelStatusKind kind);
/// The colour for dark backgrounds.
BrelRGB dark(BrelStatusKind kind);
/// The symbol name (platform symbol catalogue naming).
std::string symbol(BrelStatusKind kind);

} // namespace sorv

template <> struct std::hash<sorv::BrelRGB> {
    size_t operator()(const sorv::BrelRGB& colour) const noexcept;
};

template <> struct std::hash<sorv::BrelPalette> {
    size_t operator()(const sorv::BrelPalette& palette) const noexcept;
};

template <> struct std::hash<sorv::BrelBrand> {
    size_t operator()(const sorv::BrelBrand& brand) const noexcept;
};
