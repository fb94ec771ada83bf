/*
 * Pins down the contrast audit of the brand and status colours. audit() yields an ordered list of
 * checks, markdownReport() renders those same checks as one table row each and then a blank line
 * and a tally, and glaring() lists brand colours judged too loud. The overloads that take a brand
 * list show that all three read the brands they are given, so adding a brand adds rows to the
 * report, can turn some rows to a failing verdict, and changes the tally.
 */
#include "SorvCore/BrelContrast.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace BrelContrast = sorv::BrelContrast;
using sorv::BrelRGB;

namespace {

// getline drops the final line feed without producing an extra empty entry, so a report ending in
// "\n" splits into exactly its visible rows.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

} // namespace

// The indices give the layout: five checks per brand palette (two fills under white text, then the
// tint on three backgrounds), light before dark, so the six brands fill 0–59. The four status
// kinds fill 60–83 with three checks per palette.
TEST(BrelContrast, AuditChecksEveryBrandAndStatusColourInOrder) {
    std::vector<BrelContrast::Check> checks = BrelContrast::audit();
    ASSERT_EQ(checks.size(), 84u);

    EXPECT_EQ(checks[0].subject, "Quenor light");
    EXPECT_EQ(checks[0].pair, "white text on fillStart #1C7F76");
    EXPECT_NEAR(checks[0].ratio, 4.83, 0.005);
    EXPECT_EQ(checks[1].pair, "white text on fillEnd #2F62B8");
    EXPECT_EQ(checks[2].pair, "tint #176A63 on #FFFFFF");
    EXPECT_EQ(checks[4].pair, "tint #176A63 on #ECECEC");
    EXPECT_EQ(checks[5].subject, "Quenor dark");
    EXPECT_EQ(checks[9].pair, "tint #4CC9BC on #323232");
    EXPECT_EQ(checks[59].subject, "Corvada dark");

    EXPECT_EQ(checks[60].subject, "status.info light");
    EXPECT_EQ(checks[60].pair, "#0A55B0 on banner #E2EBF6");
    EXPECT_EQ(checks[63].subject, "status.info dark");
    EXPECT_EQ(checks[83].subject, "status.success dark");

    for (const auto& check : checks) {
        EXPECT_EQ(check.minimum, 4.5);
        EXPECT_TRUE(check.passes()) << check.subject << ": " << check.pair << " " << check.ratio;
    }
    // With no argument, glaring() audits the built-in brands and finds none.
    EXPECT_TRUE(BrelContrast::glaring().empty());
}

TEST(BrelContrast, MixMovesEachChannelTowardTheSecondColour) {
    BrelRGB mixed = BrelContrast::mix(BrelRGB::white(), BrelRGB(1, 0, 0), 0.12);
    EXPECT_DOUBLE_EQ(mixed.r, 1);
    EXPECT_DOUBLE_EQ(mixed.g, 0.88);
    EXPECT_DOUBLE_EQ(mixed.b, 0.88);
    EXPECT_EQ(BrelContrast::mix(BrelRGB(0.2, 0.4, 0.6), BrelRGB(1, 1, 1), 0),
              BrelRGB(0.2, 0.4, 0.6));
    EXPECT_EQ(BrelContrast::mix(BrelRGB(0.2, 0.4, 0.6), BrelRGB(1, 1, 1), 1), BrelRGB(1, 1, 1));
}

TEST(BrelContrast, ReportOpensWithTheTableAndEndsWithTheTally) {
    std::string report = BrelContrast::markdownReport();
    std::vector<std::string> rows = lines(report);
    // Two header rows, one row per check, then a blank line and the tally line.
    ASSERT_EQ(rows.size(), 2u + 84u + 2u);
    EXPECT_EQ(rows[0], "| Đối tượng | Cặp màu | Tỉ lệ | Tối thiểu | Kết quả |");
    EXPECT_EQ(rows[1], "|---|---|---|---|---|");
    EXPECT_EQ(rows[2], "| Quenor light | white text on fillStart #1C7F76 | 4.83:1 | 4.5:1 | đạt |");
    // Fifty characters reach exactly through the pair cell and its trailing " | ", so the ratio
    // cell is left unchecked.
    EXPECT_EQ(rows[62].substr(0, 50), "| status.info light | #0A55B0 on banner #E2EBF6 | ");
    EXPECT_EQ(rows[86], "");
    EXPECT_EQ(rows[87], "**84/84 cặp đạt.** Màu chói: không có");
    EXPECT_TRUE(report.ends_with("không có\n"));
}

// The extra brand comes after the built-in ones, so its first check lands at index 60 (report row
// 62), ahead of the status checks. Its ten checks raise the total to 94. The red fill and the
// yellow tint on three light backgrounds fail, which leaves 90 passing.
TEST(BrelContrast, GlaringAndFailingColoursShowInTheReport) {
    std::vector<sorv::BrelBrand> brands = sorv::BrelBrands::all();
    sorv::BrelBrand loud{
        "loud", "Loud", {"#FF0000", "#1B47A6", "#FFFF00"}, {"#2457B3", "#1E4290", "#6E9EF0"}};
    brands.push_back(loud);

    std::vector<std::string> glaring = BrelContrast::glaring(brands);
    EXPECT_EQ(glaring, (std::vector<std::string>{"Loud #FF0000", "Loud #FFFF00"}));

    std::vector<std::string> rows = lines(BrelContrast::markdownReport(brands));
    // Red fill: 4.00:1 fails; yellow tint on the three light backgrounds fails too.
    EXPECT_EQ(rows[2 + 60],
              "| Loud light | white text on fillStart #FF0000 | 4.00:1 | 4.5:1 | TRƯỢT |");
    EXPECT_EQ(rows.back(), "**90/94 cặp đạt.** Màu chói: Loud #FF0000, Loud #FFFF00");
}
