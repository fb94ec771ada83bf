/*
 * Exercises JSONValue end to end: the one-line and pretty printed forms, parsing with its
 * refusals, the typed accessors, subscripting and equality. Most tests are table-driven. A local
 * Case struct pairs an input with its expected result, and a loop checks each row, streaming the
 * input into the failure message so a failing row can be found. Printing and parsing are checked
 * against each other, so any printed form must read back as an equal value.
 */
#include "SorvCore/JSONValue.hpp"

#include "PrintJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using sorv::JSONParseError;
using sorv::JSONValue;

namespace {

// These are built at runtime because JSON text has no NaN or infinity. They feed the cases that
// must print as null or fail to convert.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

} // namespace

// The cutoff is a magnitude of 10^15: 999999999999999 prints as an integer while 1e15 switches to
// exponent form. Other values print with the fewest digits that read back exactly, such as 0.1 and
// sixteen 3s for one third. 9007199254740993 cannot be held in a double and rounds to
// 9007199254740992 before printing, so its expected text ends in 2. Negative zero prints as 0.
TEST(JSONValue, PrintsNumbersAsIntegersOnlyBelowTenToTheFifteen) {
    struct Case {
        double value;
        const char* printed;
    };
    const Case cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {999999999999999.0, "999999999999999"},
        {-999999999999999.0, "-999999999999999"},
        {1e15, "1e+15"},
        {-1e15, "-1e+15"},
        {1234567890123456.0, "1.234567890123456e+15"},
        {9007199254740993.0, "9.007199254740992e+15"},
        {1e20, "1e+20"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.5, "123456789.5"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        // The streamed text labels which case failed.
        EXPECT_EQ(JSONValue(c.value).jsonLine(), c.printed) << c.printed;
        // Whatever form is chosen must read back as the same double.
        EXPECT_EQ(JSONValue::parse(c.printed).doubleValue(), c.value == 0 ? 0.0 : c.value);
    }
}

// One unprintable leaf anywhere makes the whole document print as null, in both forms, rather than
// a document with one null member. The leaf can be NaN inside an array, infinity two objects deep,
// or bad text in a string or a key.
TEST(JSONValue, UnprintableValuesPrintAsNullAsAWhole) {
    const JSONValue values[] = {
        JSONValue::array({1, kNaN}),
        JSONValue::object({{"a", JSONValue::object({{"b", kInfinity}})}}),
        JSONValue(-kInfinity),
        JSONValue(std::string("bad \xff byte")),
        JSONValue::object({{std::string("\xc0\xaf"), 1}}),
        JSONValue(std::string("lone surrogate \xed\xa0\x80")),
    };
    for (const auto& value : values) {
        EXPECT_EQ(value.jsonLine(), "null");
        EXPECT_EQ(value.prettyJSON(), "null");
    }
}

TEST(JSONValue, PrintsSortedKeysUnescapedSlashesAndUTF8) {
    auto value = JSONValue::object({
        {"text", "a/b \"q\" \\ é 日本 \n\t\x01"},
        {"data", nullptr},
        {"b", JSONValue::array({true, false, JSONValue::array({}), JSONValue::object({})})},
    });
    EXPECT_EQ(value.jsonLine(),
              R"({"b":[true,false,[],{}],"data":null,"text":"a/b \"q\" \\ é 日本 \n\t\u0001"})");
}

// Each member goes on its own line, indented two spaces per level, as "key" : value with a blank
// on each side of the colon. Empty containers stay as [] on one line, and a bare scalar prints
// with no newline.
TEST(JSONValue, PrettyFormIndentsByTwoWithBlanksAroundTheColon) {
    auto value = JSONValue::object({
        {"text", "done"},
        {"data", JSONValue::object({{"count", 3}, {"paths", JSONValue::array({"/a", "/b"})}})},
        {"empty", JSONValue::array({})},
    });
    EXPECT_EQ(value.prettyJSON(), "{\n"
                                  "  \"data\" : {\n"
                                  "    \"count\" : 3,\n"
                                  "    \"paths\" : [\n"
                                  "      \"/a\",\n"
                                  "      \"/b\"\n"
                                  "    ]\n"
                                  "  },\n"
                                  "  \"empty\" : [],\n"
                                  "  \"text\" : \"done\"\n"
                                  "}");
    EXPECT_EQ(JSONValue("x").prettyJSON(), "\"x\"");
}

TEST(JSONValue, ParsesEachCase) {
    struct Case {
        const char* text;
        JSONValue expected;
    };
    const Case cases[] = {
        {"true", true},
        {"false", false},
        {"1", 1},
        {" -2.5e1 ", -25.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"\"word\"", "word"},
        {"null", nullptr},
        {"\"\\u00e9\\ud83d\\ude00\\/\"", "é😀/"},
        {R"({"a":[1,{"b":null}],"a2":{}})",
         JSONValue::object({{"a", JSONValue::array({1, JSONValue::object({{"b", nullptr}})})},
                            {"a2", JSONValue::object({})}})},
        {R"({"k":1,"k":2})", JSONValue::object({{"k", 2}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONValue::parse(c.text), c.expected) << c.text;
    }
    // The table above compares by equality only, so these lines pin the kind that parsing assigns.
    EXPECT_EQ(JSONValue::parse("true").kind(), JSONValue::Kind::boolean);
    EXPECT_EQ(JSONValue::parse("1").kind(), JSONValue::Kind::number);
}

// Each text must raise JSONParseError rather than yield a value. The rows cover empty or truncated
// input, trailing commas or content, comments, numbers too large for a double, unpaired surrogate
// escapes, a raw invalid byte, a misspelt literal, and nesting deeper than 512 levels. Too-deep
// nesting fails whether or not the brackets close, and a very long run of braces must also just
// throw.
TEST(JSONValue, RefusesMalformedAndUnsafeText) {
    const std::string cases[] = {
        "",
        "{",
        "[1,]",
        "{\"a\":1,}",
        "\"unterminated",
        "1 2",
        "// comment\n1",
        "1e400",
        "-1e400",
        "\"\\ud800\"",
        "\"\\udc00x\"",
        "\"\xff\"",
        "nul",
        std::string(513, '['),
        std::string(513, '[') + std::string(513, ']'),
        std::string(100000, '{'),
    };
    for (const auto& text : cases) {
        // Only the first 20 characters are shown, so the long bracket cases do not flood the
        // failure message.
        EXPECT_THROW(JSONValue::parse(text), JSONParseError) << text.substr(0, 20);
    }
    // Exactly the limit still parses.
    auto deepest = JSONValue::parse(std::string(512, '[') + std::string(512, ']'));
    // 512 nested arrays is the deepest input accepted; 513 levels throws, as the cases above
    // check.
    EXPECT_EQ(deepest.kind(), JSONValue::Kind::array);
}

// The message must begin with "parse error" and must not contain the "[json.exception" tag, so
// callers see the reader's message text without that prefix.
TEST(JSONValue, ParseErrorsCarryTheReadersMessage) {
    try {
        JSONValue::parse("{");
        // This is reached only if parse returned instead of throwing.
        FAIL();
    } catch (const JSONParseError& error) {
        std::string message = error.what();
        // rfind from position 0 returns 0 only when the message starts with the given text, so
        // this is a prefix check.
        EXPECT_EQ(message.rfind("parse error", 0), 0u) << message;
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    }
}

// intValue drops the fraction toward zero (2.9 gives 2, -2.9 gives -2). It returns nullopt for
// results outside int64, for NaN and infinity, and for booleans and strings. The range is
// asymmetric: 2^63 is out of range, but -2^63 is exactly the int64 minimum and converts.
TEST(JSONValue, IntValueTruncatesTowardZeroWithinInt64) {
    struct Case {
        JSONValue value;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {1e20, std::nullopt},
        {-1e20, std::nullopt},
        {kNaN, std::nullopt},
        {kInfinity, std::nullopt},
        {9223372036854775808.0, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
        {true, std::nullopt},
        {"3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.intValue(), c.expected) << c.value.jsonLine();
    }
}

// Each accessor answers only for its own kind. The number 1 and the string "true" are not
// booleans, and true is not a double.
TEST(JSONValue, AccessorsNeverConvertBetweenCases) {
    JSONValue number(1);
    JSONValue text("true");
    JSONValue flag(true);
    EXPECT_EQ(number.boolValue(), std::nullopt);
    EXPECT_EQ(text.boolValue(), std::nullopt);
    EXPECT_EQ(flag.doubleValue(), std::nullopt);
    EXPECT_EQ(number.stringValue(), std::nullopt);
    EXPECT_EQ(text.stringValue(), "true");
    EXPECT_EQ(JSONValue(nullptr).arrayValue(), std::nullopt);
    EXPECT_EQ(JSONValue::array({1}).objectValue(), std::nullopt);
}

// operator[] returns the member's value when the receiver is an object holding the key, including
// a member whose value is null. It returns nullopt for a missing key and for any receiver that is
// not an object, such as an array, a string or a default (null) value.
TEST(JSONValue, SubscriptReadsOnlyObjectMembers) {
    auto object = JSONValue::object({{"a", nullptr}, {"b", 2}});
    EXPECT_EQ(object["a"], JSONValue(nullptr));
    EXPECT_EQ(object["b"], JSONValue(2));
    EXPECT_EQ(object["c"], std::nullopt);
    for (const auto& other : {JSONValue::array({"a"}), JSONValue("a"), JSONValue()}) {
        EXPECT_EQ(other["a"], std::nullopt);
    }
    // A null member is kept and printed.
    EXPECT_EQ(object.jsonLine(), R"({"a":null,"b":2})");
}

// Building an object from a list that repeats a key behaves like parsing: the later entry replaces
// the earlier one.
TEST(JSONValue, LiteralKeyWrittenTwiceKeepsTheLaterValue) {
    auto object = JSONValue::object({{"k", 1}, {"k", "two"}});
    EXPECT_EQ(object["k"], JSONValue("two"));
}

// Numbers compare as doubles, so 0.0 equals -0.0 and NaN equals nothing. A number never equals a
// boolean or a string, and a default value equals null. Arrays compare in order, while objects
// compare by keys and values regardless of insertion order, so an extra null member makes two
// objects differ.
TEST(JSONValue, EqualityFollowsCasesAndPayloads) {
    struct Case {
        JSONValue lhs, rhs;
        bool equal;
    };
    const Case cases[] = {
        {0.0, -0.0, true},
        {kNaN, kNaN, false},
        {1, true, false},
        {"1", 1, false},
        {nullptr, JSONValue(), true},
        {JSONValue::array({1, 2}), JSONValue::array({2, 1}), false},
        {JSONValue::object({{"a", 1}, {"b", 2}}), JSONValue::object({{"b", 2}, {"a", 1}}), true},
        {JSONValue::object({{"a", 1}}), JSONValue::object({{"a", 1}, {"b", nullptr}}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << c.lhs.jsonLine() << " vs " << c.rhs.jsonLine();
    }
    // A value holding NaN is unequal even to itself, so equality does not shortcut on identity.
    JSONValue nan(kNaN);
    EXPECT_FALSE(nan == nan);
}

// This round trip runs through both printed forms. It covers a tiny negative exponent, an escaped
// quote, null, false and a non-ASCII key.
TEST(JSONValue, PrintedTextParsesBackToAnEqualValue) {
    auto value = JSONValue::object({
        {"list", JSONValue::array({1, 2.25, -3e-9, "x\"y", nullptr, false})},
        {"nested", JSONValue::object({{"é", JSONValue::object({})}})},
    });
    EXPECT_EQ(JSONValue::parse(value.jsonLine()), value);
    EXPECT_EQ(JSONValue::parse(value.prettyJSON()), value);
}
