/*
 * Tests TextPaging::page, which returns up to a given number of user-perceived characters from an
 * offset. A shortened or offset page gets a footer: a Part footer naming the next offset through
 * the hint, or an End footer. An offset at or past the end throws ActionError. The tests pin how
 * characters are counted and when a page ends early after a line feed.
 */
#include "SorvCore/TextPaging.hpp"

#include "SorvCore/AgentAction.hpp"

#include <gtest/gtest.h>

namespace TextPaging = sorv::TextPaging;

namespace {

// page calls this with the next offset to build the sentence inside a Part footer.
std::string hint(int64_t next) {
    return "call again with offset " + std::to_string(next);
}

std::string repeat(std::string_view unit, size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// Gives the ActionError text, or "(no error)" when page returns normally, so tests can compare
// messages.
std::string pastEndMessage(const std::string& text, int64_t offset) {
    try {
        TextPaging::page(text, offset, 50000, hint);
    } catch (const sorv::ActionError& error) {
        return error.what();
    }
    return "(no error)";
}

} // namespace

TEST(TextPaging, PagesALongTextWithPartAndEndFooters) {
    std::string text = repeat("0123456789", 12000); // 120,000 characters, no line feed
    // With no line feed the page is cut exactly at the limit; the footer shows maxChars is 50000.
    std::string first = TextPaging::page(text, 0, TextPaging::maxChars, hint);
    EXPECT_EQ(first, text.substr(0, 50000) +
                         "\n\n[Part: characters 0–50000 of 120000. To continue, call again with "
                         "offset 50000.]");

    // The last page runs to the end and gets an End footer with no continuation hint.
    std::string last = TextPaging::page(text, 100000, 50000, hint);
    EXPECT_EQ(last, text.substr(100000) + "\n\n[End: characters 100000–120000 of 120000.]");
}

TEST(TextPaging, AShortTextComesBackUnchangedUnlessAnOffsetIsGiven) {
    const std::string text = "abcdefghij";
    EXPECT_EQ(TextPaging::page(text, 0, 50000, hint), text);
    // A negative offset counts as 0: the whole text fits within 10, so no footer is added.
    EXPECT_EQ(TextPaging::page(text, -7, 10, hint), text);
    // A positive offset always adds a footer, even when the rest fits.
    EXPECT_EQ(TextPaging::page(text, 3, 50000, hint), "defghij\n\n[End: characters 3–10 of 10.]");
    EXPECT_EQ(TextPaging::page(text, -1, 4, hint),
              "abcd\n\n[Part: characters 0–4 of 10. To continue, call again with offset 4.]");
    // Empty text at offset 0 is not past the end and comes back empty.
    EXPECT_EQ(TextPaging::page("", 0, 10, hint), "");
}

TEST(TextPaging, AnOffsetAtOrPastTheEndIsRefused) {
    EXPECT_EQ(pastEndMessage("abcdefghij", 10),
              "offset 10 is past the end — the text has 10 characters.");
    EXPECT_EQ(pastEndMessage("abcdefghij", 1234567),
              "offset 1234567 is past the end — the text has 10 characters.");
    EXPECT_EQ(pastEndMessage("", 1), "offset 1 is past the end — the text has 0 characters.");
    // "e" with its combining accent is one character, so offset 1 is already past the end.
    EXPECT_THROW(TextPaging::page("e\xCC\x81", 1, 5, hint), sorv::ActionError);
}

TEST(TextPaging, CutsAfterALineFeedOnlyInTheSecondHalfOfThePage) {
    struct Case {
        size_t lineFeedAt; // position of the line feed in the window
        int64_t expectedEnd;
    };
    // The page ends just after a line feed only when it lies past half the page (25000): 30000
    // ends at 30001 and 25001 at 25002. Line feeds at 20000 and 25000 leave the cut at 50000, and
    // 49999 also gives 50000.
    const Case cases[] = {
        {30000, 30001}, {20000, 50000}, {25000, 50000}, {25001, 25002}, {49999, 50000}};
    for (const Case& c : cases) {
        std::string text = repeat("x", 120000);
        text[c.lineFeedAt] = '\n';
        std::string page = TextPaging::page(text, 0, 50000, hint);
        std::string footer = "[Part: characters 0–" + std::to_string(c.expectedEnd) +
                             " of 120000. To continue, call again with offset " +
                             std::to_string(c.expectedEnd) + ".]";
        EXPECT_EQ(page, text.substr(0, static_cast<size_t>(c.expectedEnd)) + "\n\n" + footer)
            << c.lineFeedAt;
    }
    // Half the page is measured from the page's own start: 130 is only 30 into this window.
    std::string text = repeat("y", 300);
    // Position 130 is only 30 into the window, under half of 100, so the page keeps all 100
    // characters.
    text[130] = '\n';
    EXPECT_EQ(
        TextPaging::page(text, 100, 100, hint),
        text.substr(100, 100) +
            "\n\n[Part: characters 100–200 of 300. To continue, call again with offset 200.]");
}

TEST(TextPaging, ACarriageReturnLineFeedPairIsOneCharacterAndNeverACut) {
    std::string text = repeat("abcdefgh\r\n", 20); // 9 characters per line, 180 in all
    std::string page = TextPaging::page(text, 0, 50, hint);
    // The pairs at characters 9, 18 … 45 lie past half of 50, yet the page still runs to 50, so no
    // pair is taken as a cut point.
    EXPECT_EQ(page,
              text.substr(0, 50 + 5) + // 5 lines before the cut hold 5 extra bytes
                  "\n\n[Part: characters 0–50 of 180. To continue, call again with offset 50.]");
    EXPECT_EQ(TextPaging::characterCount(text), 180);
}

TEST(TextPaging, CombiningAccentsAndEmojiFlagsCountAsOneCharacter) {
    const std::string accented = "e\xCC\x81";                    // e + combining acute accent
    const std::string stacked = "a\xCC\x81\xCC\xA3";             // a + two combining marks
    const std::string flag = "\xF0\x9F\x87\xBB\xF0\x9F\x87\xB3"; // regional indicators V N
    const std::string family =                                   // man ZWJ woman ZWJ girl
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string text = accented + flag + flag + stacked + family + "z" + flag + accented;
    // The eight are accented, flag, flag, stacked, family, z, flag, accented; the ZWJ family
    // counts as one.
    ASSERT_EQ(TextPaging::characterCount(text), 8);

    EXPECT_EQ(TextPaging::page(text, 0, 3, hint),
              accented + flag + flag +
                  "\n\n[Part: characters 0–3 of 8. To continue, call again with offset 3.]");
    EXPECT_EQ(TextPaging::page(text, 3, 3, hint),
              stacked + family + "z" +
                  "\n\n[Part: characters 3–6 of 8. To continue, call again with offset 6.]");
    EXPECT_EQ(TextPaging::page(text, 6, 3, hint),
              flag + accented + "\n\n[End: characters 6–8 of 8.]");
    // A limit equal to the count at offset 0 returns the text unchanged, with no footer.
    EXPECT_EQ(TextPaging::page(text, 0, 8, hint), text);
    EXPECT_EQ(pastEndMessage(text, 8), "offset 8 is past the end — the text has 8 characters.");
}

TEST(TextPaging, BytesThatAreNotUTF8CountOneEach) {
    const std::string text = "a\xFF\xFE"
                             "b";
    // a, b and each of the two bytes that are not valid UTF-8 count as one character apiece.
    EXPECT_EQ(TextPaging::characterCount(text), 4);
    EXPECT_EQ(TextPaging::page(text, 1, 2, hint),
              "\xFF\xFE\n\n[Part: characters 1–3 of 4. To continue, call again with offset 3.]");
}
