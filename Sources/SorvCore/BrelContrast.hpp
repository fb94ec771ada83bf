#pragma once

#include "SorvCore/BrelTokens.hpp"

#include <string>
#include <vector>

namespace sorv::BrelContrast {

/// "#FFFFFF", "#F5F5F5", "#ECECEC": the plain light surfaces text sits on.
const std::vector<BrelRGB>& lightBackgrounds();
/// "#1E1E1E", "#2A2A2A", "#323232": the plain dark surfaces text sits on.
const std::vector<BrelRGB>& darkBackgrounds();

/// WCAG minimum contrast for text.
inline constexpr double textMin = 4.5;
/// WCAG minimum contrast for other interface parts.
inline constexpr double uiMin = 3.0;

struct Check {
    std::string subject; ///< a brand and appearance, or a status kind and appearance
    std::string pair;    ///< the two colours compared, in words and hex
    double ratio = 0;
    double minimum = textMin;

    bool passes() const { return ratio >= minimum; }

    bool operator==(const Check&) const = default;
};

/// White text on both fills and the tint on each background, per brand and appearance; then
/// each status colour on a banner tinted toward it. 84 checks for the maker's brands.
std::vector<Check> audit();
std::vector<Check> audit(const std::vector<BrelBrand>& brands);

/// a + (b − a) × t, channel by channel.
BrelRGB mix(const BrelRGB& a, const BrelRGB& b, double t);

/// "<brand name> <hex>" for every brand colour that is glaring, in table order.
std::vector<std::string> glaring();
std::vector<std::string> glaring(const std::vector<BrelBrand>& brands);

/// The audit as a Markdown table in Vietnamese, with the tally and the glaring colours below.
std::string markdownReport();
std::string markdownReport(const std::vector<BrelBrand>& brands);

} // namespace sorv::BrelContrast
