#include "SorvCore/BrelTokens.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using sorv::BrelRGB;
using sorv::BrelStatusKind;

namespace {

// Compares exactly and tags each failure with the input text so a bad case is identifiable.
void expectChannels(const BrelRGB& colour, double r, double g, double b, const std::string& text) {
    EXPECT_DOUBLE_EQ(colour.r, r) << text;
    EXPECT_DOUBLE_EQ(colour.g, g) << text;
    EXPECT_DOUBLE_EQ(colour.b, b) << text;
}

} // namespace

// The cases imply how parsing works: number signs are stripped from both ends, the rest is read as
// a hex integer, and its low 24 bits become the channels. That is why "#FFF" gives 0x000FFF and
// "#80FF0000" keeps FF0000. Any leftover character, a value past 32 bits, or a negative value
// yields black.
TEST(BrelRGB, ParsesHexTextAndGivesBlackForAnythingElse) {
    struct Case {
        const char* text;
        int r, g, b; // in 255ths
    };
    const Case cases[] = {
        {"#1C7F76", 28, 127, 118},
        {"1C7F76", 28, 127, 118},
        {"##1C7F76##", 28, 127, 118},
        {"#1c7f76", 28, 127, 118},
        {"#FFF", 0, 15, 255},     // no shorthand: the number FFF
        {"#80FF0000", 255, 0, 0}, // eight digits keep the last six
        {"+00FF00", 0, 255, 0},   // the integer reader's optional sign
        {"", 0, 0, 0},
        {"#", 0, 0, 0},
        {"zz", 0, 0, 0},
        {" #FFFFFF", 0, 0, 0},   // only number signs are trimmed
        {"#123456789", 0, 0, 0}, // beyond 32 bits
        {"#12 34 56", 0, 0, 0},
        {"-1", 0, 0, 0},
        {"#\xC3\xA9", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Expected channels are built as n / 255.0 and compared exactly, so the parser must scale
        // by the same division.
        expectChannels(BrelRGB(c.text), c.r / 255.0, c.g / 255.0, c.b / 255.0, c.text);
    }
}

// 0.5 × 255 = 127.5 rounds up to 128, which is 0x80. Lowercase input comes back in uppercase.
TEST(BrelRGB, HexRoundsHalvesAwayFromZero) {
    EXPECT_EQ(BrelRGB::white().hex(), "#FFFFFF");
    EXPECT_EQ(BrelRGB(0.5, 0.5, 0.5).hex(), "#808080");
    EXPECT_EQ(BrelRGB(0, 10 / 255.0, 171 / 255.0).hex(), "#000AAB");
    EXPECT_EQ(BrelRGB("#2160d0").hex(), "#2160D0");
}

// Contrast divides the lighter luminance plus 0.05 by the darker plus 0.05, so argument order
// doesn't matter. White on black gives 1.05 / 0.05 = 21, and any colour against itself gives 1.
TEST(BrelRGB, LuminanceAndContrastFollowWCAG) {
    BrelRGB black;
    EXPECT_DOUBLE_EQ(BrelRGB::white().luminance(), 1);
    EXPECT_DOUBLE_EQ(black.luminance(), 0);
    EXPECT_DOUBLE_EQ(BrelRGB::white().contrast(black), 21);
    EXPECT_DOUBLE_EQ(black.contrast(BrelRGB::white()), 21);
    EXPECT_NEAR(BrelRGB::white().contrast(BrelRGB("#2160D0")), 5.76, 0.005);
    EXPECT_NEAR(BrelRGB("#1C7F76").contrast(BrelRGB::white()), 4.83, 0.005);
    EXPECT_DOUBLE_EQ(BrelRGB("#777777").contrast(BrelRGB("#777777")), 1);
}

// Hue is a fraction of a turn, not degrees. For magenta, red is the maximum and (g − b) / delta =
// −1, so the hue is −1/6, which wraps to 5/6. Greys and black get hue 0 and saturation 0.
TEST(BrelRGB, HueSaturationValue) {
    struct Case {
        BrelRGB colour;
        BrelRGB::HSB expected;
    };
    const Case cases[] = {
        {{1, 0, 0}, {0, 1, 1}},         {{0, 1, 0}, {1.0 / 3, 1, 1}}, {{0, 0, 1}, {2.0 / 3, 1, 1}},
        {{1, 0, 1}, {5.0 / 6, 1, 1}}, // red is max and g − b is negative: wraps into 0...1
        {{0.4, 0.4, 0.4}, {0, 0, 0.4}}, {{0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        BrelRGB::HSB hsb = c.colour.hsb();
        EXPECT_NEAR(hsb.h, c.expected.h, 1e-12) << c.colour.hex();
        EXPECT_NEAR(hsb.s, c.expected.s, 1e-12) << c.colour.hex();
        EXPECT_NEAR(hsb.v, c.expected.v, 1e-12) << c.colour.hex();
    }
}

// Pure primaries qualify. #2160D0 has value 208/255 ≈ 0.816, which is too low. White has no
// saturation and black has no value, so neither qualifies.
TEST(BrelRGB, GlaringNeedsHighSaturationAndValue) {
    EXPECT_TRUE(BrelRGB(1, 0, 0).isGlaring());
    EXPECT_TRUE(BrelRGB(0, 1, 0).isGlaring());
    EXPECT_TRUE(BrelRGB(0, 0, 1).isGlaring());
    EXPECT_FALSE(BrelRGB("#2160D0").isGlaring()); // value 0.816
    EXPECT_FALSE(BrelRGB().isGlaring());
    EXPECT_FALSE(BrelRGB(1, 1, 1).isGlaring());
}

// Hashes must agree with equality: the two spellings of #2160D0 collapse into one entry. Inserting
// rastaro again leaves six brands, so equal brands hash alike too.
TEST(BrelRGB, EqualColoursHashAlike) {
    std::unordered_set<BrelRGB> colours{BrelRGB("#2160D0"), BrelRGB("2160D0"), BrelRGB(1, 0, 0)};
    EXPECT_EQ(colours.size(), 2u);
    std::unordered_set<sorv::BrelBrand> brands;
    for (const auto& brand : sorv::BrelBrands::all()) {
        brands.insert(brand);
    }
    brands.insert(sorv::BrelBrands::rastaro());
    EXPECT_EQ(brands.size(), 6u);
}

// Rows follow the order of all(). That order puts quenor first and corvada last, which the final
// two expectations rely on.
TEST(BrelBrands, TableHoldsTheSixBrandsWithTheirExactColours) {
    struct Row {
        const char* id;
        const char* name;
        const char* colours[6]; // light fillStart, fillEnd, tint; dark the same
    };
    const Row rows[] = {
        {"quenor", "Quenor", {"#1C7F76", "#2F62B8", "#176A63", "#1A6B64", "#2C559A", "#4CC9BC"}},
        {"rastaro", "Rastaro", {"#2160D0", "#1B47A6", "#2160D0", "#2457B3", "#1E4290", "#6E9EF0"}},
        {"dovimar", "Dovimar", {"#7A3FC4", "#4936B0", "#7A3FC4", "#6B3FA8", "#43369A", "#B08AF0"}},
        {"kestrune",
         "Kestrune",
         {"#C2452D", "#A83E68", "#B23F28", "#A84634", "#913F60", "#F0957F"}},
        {"ulvaring",
         "Ulvaring",
         {"#A35F00", "#9A4A0A", "#95570A", "#8C5508", "#83440E", "#F0B34A"}},
        {"corvada", "Corvada", {"#2B7A3A", "#1C7268", "#2B7A3A", "#2A6B37", "#1E625A", "#6FD08A"}},
    };
    std::vector<sorv::BrelBrand> all = sorv::BrelBrands::all();
    ASSERT_EQ(all.size(), std::size(rows));
    for (size_t i = 0; i < all.size(); ++i) {
        const sorv::BrelBrand& brand = all[i];
        const Row& row = rows[i];
        EXPECT_EQ(brand.id, row.id);
        EXPECT_EQ(brand.name, row.name);
        // Pointers let the six palette colours be walked in the same order as the row's strings.
        const BrelRGB* colours[] = {&brand.light.fillStart, &brand.light.fillEnd, &brand.light.tint,
                                    &brand.dark.fillStart,  &brand.dark.fillEnd,  &brand.dark.tint};
        for (size_t c = 0; c < 6; ++c) {
            EXPECT_EQ(colours[c]->hex(), row.colours[c]) << row.id << " colour " << c;
        }
        // palette(true) selects dark and palette(false) selects light.
        EXPECT_EQ(brand.palette(true), brand.dark);
        EXPECT_EQ(brand.palette(false), brand.light);
    }
    EXPECT_EQ(sorv::BrelBrands::quenor(), all.front());
    EXPECT_EQ(sorv::BrelBrands::corvada(), all.back());
}

// The table order must match allStatusKinds, and each raw value must round-trip through
// statusKindFromRawValue.
TEST(BrelStatusKind, RawValuesColoursAndSymbols) {
    struct Row {
        BrelStatusKind kind;
        const char* raw;
        const char* light;
        const char* dark;
        const char* symbol;
    };
    const Row rows[] = {
        {BrelStatusKind::info, "info", "#0A55B0", "#7DB9FF", "info.circle.fill"},
        {BrelStatusKind::warning, "warning", "#7A4F00", "#F2C14E", "exclamationmark.triangle.fill"},
        {BrelStatusKind::error, "error", "#A3200F", "#FF968B", "xmark.octagon.fill"},
        {BrelStatusKind::success, "success", "#186A2C", "#5FD07A", "checkmark.circle.fill"},
    };
    ASSERT_EQ(sorv::allStatusKinds.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(sorv::allStatusKinds[i], row.kind);
        EXPECT_EQ(sorv::rawValue(row.kind), row.raw);
        EXPECT_EQ(sorv::statusKindFromRawValue(row.raw), row.kind);
        EXPECT_EQ(sorv::light(row.kind).hex(), row.light);
        EXPECT_EQ(sorv::dark(row.kind).hex(), row.dark);
        EXPECT_EQ(sorv::symbol(row.kind), row.symbol);
    }
    // Parsing is case-sensitive, and the empty string matches no kind.
    EXPECT_EQ(sorv::statusKindFromRawValue("Info"), std::nullopt);
    EXPECT_EQ(sorv::statusKindFromRawValue(""), std::nullopt);
}
