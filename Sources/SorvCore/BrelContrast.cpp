/*
 * Checks brand and status colours against the WCAG contrast minimums and reports the results.
 * audit walks each brand's light and dark palette and then each status kind, making one Check per
 * colour pair with its computed ratio and the text minimum. glaring separately lists brand colours
 * that are too loud. markdownReport runs both over the same brand list and formats them as a table
 * with a tally line. The overloads without parameters use BrelBrands::all().
 */
#include "SorvCore/BrelContrast.hpp"

#include <fmt/format.h>

namespace sorv::BrelContrast {

namespace {

// The share of the status colour in a status banner's fill.
constexpr double kBannerTint = 0.12;

} // namespace

const std::vector<BrelRGB>& lightBackgrounds() {
    // Function-local static: the hex texts are parsed on the first call only, and every later
    // audit reads the same vector by reference.
    static const std::vector<BrelRGB> colours{BrelRGB("#FFFFFF"), BrelRGB("#F5F5F5"),
                                              BrelRGB("#ECECEC")};
    return colours;
}

const std::vector<BrelRGB>& darkBackgrounds() {
    static const std::vector<BrelRGB> colours{BrelRGB("#1E1E1E"), BrelRGB("#2A2A2A"),
                                              BrelRGB("#323232")};
    return colours;
}

BrelRGB mix(const BrelRGB& a, const BrelRGB& b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

std::vector<Check> audit() {
    return audit(BrelBrands::all());
}

// Checks come in a fixed order: for each brand, light before dark, with two fills then the tint on
// three backgrounds (5 per appearance), then every status kind on three banners. For six brands
// that is 6 × 2 × 5 = 60 plus 4 × 2 × 3 = 24, or 84 checks.
std::vector<Check> audit(const std::vector<BrelBrand>& brands) {
    std::vector<Check> checks;
    for (const BrelBrand& brand : brands) {
        for (bool dark : {false, true}) {
            const BrelPalette& palette = brand.palette(dark);
            std::string subject = brand.name + (dark ? " dark" : " light");
            // The fills are held to textMin, not uiMin, because white text is drawn on them.
            for (auto [field, fill] : {std::pair{"fillStart", palette.fillStart},
                                       std::pair{"fillEnd", palette.fillEnd}}) {
                checks.push_back({subject, fmt::format("white text on {} {}", field, fill.hex()),
                                  BrelRGB::white().contrast(fill), textMin});
            }
            for (const BrelRGB& background : dark ? darkBackgrounds() : lightBackgrounds()) {
                checks.push_back(
                    {subject, fmt::format("tint {} on {}", palette.tint.hex(), background.hex()),
                     palette.tint.contrast(background), textMin});
            }
        }
    }
    for (BrelStatusKind kind : allStatusKinds) {
        for (bool isDark : {false, true}) {
            BrelRGB colour = isDark ? dark(kind) : light(kind);
            std::string subject = "status." + rawValue(kind) + (isDark ? " dark" : " light");
            for (const BrelRGB& background : isDark ? darkBackgrounds() : lightBackgrounds()) {
                // The banner is the background moved 12% toward the status colour, so the colour
                // is measured against that tinted fill rather than the bare background.
                BrelRGB banner = mix(background, colour, kBannerTint);
                checks.push_back({subject,
                                  fmt::format("{} on banner {}", colour.hex(), banner.hex()),
                                  colour.contrast(banner), textMin});
            }
        }
    }
    return checks;
}

std::vector<std::string> glaring() {
    return glaring(BrelBrands::all());
}

// Nothing is de-duplicated. A colour used twice in a palette, or in both appearances, is listed
// once per use, in the order light then dark, fillStart, fillEnd, tint.
std::vector<std::string> glaring(const std::vector<BrelBrand>& brands) {
    std::vector<std::string> names;
    for (const BrelBrand& brand : brands) {
        for (const BrelPalette* palette : {&brand.light, &brand.dark}) {
            for (const BrelRGB& colour : {palette->fillStart, palette->fillEnd, palette->tint}) {
                if (colour.isGlaring()) {
                    names.push_back(brand.name + " " + colour.hex());
                }
            }
        }
    }
    return names;
}

std::string markdownReport() {
    return markdownReport(BrelBrands::all());
}

std::string markdownReport(const std::vector<BrelBrand>& brands) {
    std::string report = "| Đối tượng | Cặp màu | Tỉ lệ | Tối thiểu | Kết quả |\n"
                         "|---|---|---|---|---|\n";
    std::vector<Check> checks = audit(brands);
    size_t passing = 0;
    for (const Check& check : checks) {
        passing += check.passes() ? 1 : 0;
        // "{}" of a double is the shortest text that reads back as the same number.
        report += fmt::format("| {} | {} | {:.2f}:1 | {}:1 | {} |\n", check.subject, check.pair,
                              check.ratio, check.minimum, check.passes() ? "đạt" : "TRƯỢT");
    }
    std::vector<std::string> loud = glaring(brands);
    // An empty glaring list prints fixed words instead of an empty join.
    report += fmt::format("\n**{}/{} cặp đạt.** Màu chói: {}\n", passing, checks.size(),
                          loud.empty() ? std::string("không có")
                                       : fmt::format("{}", fmt::join(loud, ", ")));
    return report;
}

} // namespace sorv::BrelContrast
