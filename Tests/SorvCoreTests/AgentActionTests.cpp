/*
 * Tests the action layer: forgiving and strict number reading, the typed readers of Arguments, the
 * Schema builders, ActionRegistry lookup and run, and ActionError's message. Most tests are tables
 * of cases run through one loop, with the case streamed into each failure message. errorOf turns a
 * thrown ActionError into its message so expected errors compare as plain strings.
 */
#include "SorvCore/AgentAction.hpp"

#include "PrintJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using sorv::ActionError;
using sorv::ActionRegistry;
using sorv::ActionResult;
using sorv::AgentAction;
using sorv::Arguments;
using sorv::JSONValue;
namespace Schema = sorv::Schema;

namespace {

// Builds Arguments holding one member, the usual input for the reader tests.
Arguments with(const std::string& key, JSONValue value) {
    return Arguments(JSONValue::Object{{key, std::move(value)}});
}

// Returns "<no error>" when nothing is thrown, so a missing error shows up as a readable mismatch;
// other exception types escape and fail the test.
template <typename Function> std::string errorOf(Function&& function) {
    try {
        function();
    } catch (const ActionError& error) {
        return error.message;
    }
    return "<no error>";
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

// readNumber trims spaces, tabs and Unicode spaces (no-break, em, ideographic) but not a newline
// at either end. A single comma is a decimal point, so "1,000" is 1.0, not a thousand, while
// "1,2,3" is refused. Hex floats and inf/Infinity are read; "nan(...)" forms are refused.
TEST(AgentActionNumberReading, ReadsForgivingTexts) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {" 2,5 ", 2.5},
        {"1,000", 1.0},
        {"\t42\t", 42.0},
        {"\u00A0\u20037\u3000", 7.0},
        {"+3", 3.0},
        {"-1e3", -1000.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"0x1p3", 8.0},
        {"0X1.8P1", 3.0},
        {"inf", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()},
        {"12px", std::nullopt},
        {"12\n", std::nullopt},
        {"\n12", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1 2", std::nullopt},
        {"0x", std::nullopt},
        {"1,2,3", std::nullopt},
        {"--1", std::nullopt},
        {"infinit", std::nullopt},
        {"nan(12)", std::nullopt},
        {"NAN()", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorv::readNumber(c.text), c.expected) << '"' << c.text << '"';
    }
    // NaN is checked apart from the table because NaN never equals itself, so EXPECT_EQ would
    // always fail on it.
    auto nan = sorv::readNumber("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

// The strict reader refuses any space or comma but still reads hex, e.g. "0x10" is 16.
TEST(AgentActionNumberReading, WholeTextReadingNeitherTrimsNorConvertsCommas) {
    EXPECT_EQ(sorv::readWholeNumber("500"), 500.0);
    EXPECT_EQ(sorv::readWholeNumber("1,5"), std::nullopt);
    EXPECT_EQ(sorv::readWholeNumber(" 5"), std::nullopt);
    EXPECT_EQ(sorv::readWholeNumber("5 "), std::nullopt);
    EXPECT_EQ(sorv::readWholeNumber("0x10"), 16.0);
    EXPECT_EQ(sorv::readWholeNumber("nan(0x1)"), std::nullopt);
}

// An empty string is still a string; any other type counts as missing for string() and gives none
// for optionalString().
TEST(AgentActionArguments, StringReaders) {
    EXPECT_EQ(with("k", "").string("k"), "");
    EXPECT_EQ(with("k", "v").optionalString("k"), "v");
    EXPECT_EQ(with("k", 5).optionalString("k"), std::nullopt);
    EXPECT_EQ(Arguments().optionalString("k"), std::nullopt);
    for (const auto& value : {JSONValue(5), JSONValue(nullptr), JSONValue::array({"a"})}) {
        EXPECT_EQ(errorOf([&] { with("key", value).string("key"); }),
                  "Missing required string argument 'key'.");
    }
    EXPECT_EQ(errorOf([] { Arguments().string("name"); }),
              "Missing required string argument 'name'.");
}

// Strings go through readNumber, so " 2,5 " gives 2.5 everywhere. JSON null acts like an absent
// member except that number() throws. A bad string, a boolean, an array or an object makes
// numberIfPresent throw while optionalNumber quietly gives none.
TEST(AgentActionArguments, NumberReaders) {
    struct Case {
        std::optional<JSONValue> member; // none: absent
        std::optional<double> number;    // none: number() throws
        std::optional<double> optional;
        std::optional<double> ifPresent; // none with ifPresentThrows false: gives none
        bool ifPresentThrows;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {JSONValue(" 2,5 "), 2.5, 2.5, 2.5, false},
        {JSONValue("12px"), std::nullopt, std::nullopt, std::nullopt, true},
        {JSONValue(7), 7.0, 7.0, 7.0, false},
        {JSONValue(true), std::nullopt, std::nullopt, std::nullopt, true},
        {JSONValue(nullptr), std::nullopt, std::nullopt, std::nullopt, false},
        {JSONValue::array({1}), std::nullopt, std::nullopt, std::nullopt, true},
        {JSONValue::object({}), std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Absent cases get the label "absent"; the others are labelled by their one-line JSON so a
        // failure shows which member failed.
        Arguments arguments = c.member ? with("max_kb", *c.member) : Arguments();
        std::string label = c.member ? c.member->jsonLine() : "absent";
        if (c.number) {
            EXPECT_EQ(arguments.number("max_kb"), *c.number) << label;
        } else {
            EXPECT_EQ(errorOf([&] { arguments.number("max_kb"); }),
                      "Missing required number argument 'max_kb'.")
                << label;
        }
        EXPECT_EQ(arguments.optionalNumber("max_kb"), c.optional) << label;
        if (c.ifPresentThrows) {
            EXPECT_EQ(errorOf([&] { arguments.numberIfPresent("max_kb"); }),
                      "'max_kb' must be a number.")
                << label;
        } else {
            EXPECT_EQ(arguments.numberIfPresent("max_kb"), c.ifPresent) << label;
        }
    }
}

// Strings are true only for "YES", "Y", "True" and "1" here, ignoring case and with no trimming,
// so " yes" is false. Numbers are true when nonzero, so NaN is true and -0.0 false. Arrays,
// objects and null fall back to the default, as an absent member does.
TEST(AgentActionArguments, BooleanReader) {
    struct Case {
        std::optional<JSONValue> member;
        bool defaultValue;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, true, true},
        {std::nullopt, false, false},
        {JSONValue("YES"), false, true},
        {JSONValue("Y"), false, true},
        {JSONValue("True"), false, true},
        {JSONValue("1"), false, true},
        {JSONValue(" yes"), true, false},
        {JSONValue("no"), true, false},
        {JSONValue(""), true, false},
        {JSONValue(2), false, true},
        {JSONValue(0), true, false},
        {JSONValue(-0.0), true, false},
        {JSONValue(kNaN), false, true},
        {JSONValue(false), true, false},
        {JSONValue(true), false, true},
        {JSONValue::array({true}), true, true},
        {JSONValue::array({true}), false, false},
        {JSONValue::object({}), true, true},
        {JSONValue(nullptr), true, true},
    };
    for (const auto& c : cases) {
        Arguments arguments = c.member ? with("flag", *c.member) : Arguments();
        EXPECT_EQ(arguments.boolean("flag", c.defaultValue), c.expected)
            << (c.member ? c.member->jsonLine() : "absent") << " default " << c.defaultValue;
    }
}

// A non-empty string becomes a one-item list. From an array only non-empty strings are kept, so
// numbers, "", null and nested arrays drop out, and any other type gives an empty list.
TEST(AgentActionArguments, StringListReader) {
    using List = std::vector<std::string>;
    struct Case {
        std::optional<JSONValue> member;
        List expected;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {JSONValue("a"), {"a"}},
        {JSONValue(""), {}},
        {JSONValue(5), {}},
        {JSONValue::array({"a", 5, "", "b", nullptr, JSONValue::array({"c"})}), {"a", "b"}},
        {JSONValue::object({{"a", "b"}}), {}},
    };
    for (const auto& c : cases) {
        Arguments arguments = c.member ? with("paths", *c.member) : Arguments();
        EXPECT_EQ(arguments.stringList("paths"), c.expected);
    }
}

// jsonLine sorts keys but keeps the order of "required"; "b" may be required without being a
// property, and an empty enum is still written.
TEST(AgentActionSchema, Builders) {
    auto object = Schema::object({{"a", Schema::number("A")}}, {"a", "b"});
    EXPECT_EQ(object.jsonLine(), R"({"properties":{"a":{"description":"A","type":"number"}},)"
                                 R"("required":["a","b"],"type":"object"})");
    EXPECT_EQ(Schema::object({}).jsonLine(), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(Schema::string("S").jsonLine(), R"({"description":"S","type":"string"})");
    EXPECT_EQ(Schema::string("S", std::vector<std::string>{}).jsonLine(),
              R"({"description":"S","enum":[],"type":"string"})");
    EXPECT_EQ(Schema::string("S", std::vector<std::string>{"png", "jpg"}).jsonLine(),
              R"({"description":"S","enum":["png","jpg"],"type":"string"})");
    EXPECT_EQ(Schema::integer("I").jsonLine(), R"({"description":"I","type":"integer"})");
    EXPECT_EQ(Schema::boolean("B").jsonLine(), R"({"description":"B","type":"boolean"})");
}

namespace {

// The actions are built to probe edge cases: "odd" has a non-string entry in "required" and an
// array for "properties", "loose" has a string for "required", and a second "convert" follows the
// first. echo returns the raw arguments so a test can see exactly what reached the action.
ActionRegistry sampleRegistry() {
    auto echo = [](const Arguments& arguments) {
        return ActionResult("ran", JSONValue(arguments.raw));
    };
    return ActionRegistry({
        AgentAction{"convert", "Convert", "Converts.",
                    Schema::object({{"paths", JSONValue::object({{"type", "array"}})},
                                    {"format", Schema::string("F")}},
                                   {"paths"}),
                    false, false, echo},
        AgentAction{"odd", "Odd", "Odd schema.",
                    JSONValue::object({{"required", JSONValue::array({5, "x"})},
                                       {"properties", JSONValue::array({})}}),
                    true, false, echo},
        AgentAction{"loose", "Loose", "No required list.",
                    JSONValue::object(
                        {{"required", "x"}, {"properties", JSONValue::object({{"bare", 1}})}}),
                    true, false, echo},
        AgentAction{"convert", "Second", "Shadowed.", Schema::object({}), true, false, echo},
        AgentAction{"fail", "Fail", "Fails.", Schema::object({}), true, false,
                    [](const Arguments&) -> ActionResult { throw ActionError("it broke"); }},
    });
}

} // namespace

// Names match case-sensitively. A required member that is absent or null is missing, but its type
// is not checked, so "paths": 5 runs. Non-string entries in "required" are skipped, a non-array
// "required" checks nothing, and an action's own ActionError comes through unchanged.
TEST(AgentActionRegistry, RunChecksNameAndRequiredArguments) {
    auto registry = sampleRegistry();
    struct Case {
        std::string name;
        JSONValue::Object arguments;
        std::string error; // empty: runs
    };
    const Case cases[] = {
        {"Convert", {{"paths", "a"}}, "Unknown action 'Convert'."},
        {"missing", {}, "Unknown action 'missing'."},
        {"convert", {}, "Missing required argument 'paths' for 'convert'."},
        {"convert", {{"paths", nullptr}}, "Missing required argument 'paths' for 'convert'."},
        {"convert", {{"paths", 5}}, ""},
        {"odd", {}, "Missing required argument 'x' for 'odd'."},
        {"odd", {{"x", false}}, ""},
        {"loose", {}, ""},
        {"fail", {}, "it broke"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            // A case with an empty error must run and hand back the arguments it received.
            auto result = registry.run(c.name, c.arguments);
            EXPECT_EQ(result.text, "ran");
            EXPECT_EQ(result.data, JSONValue(c.arguments)) << c.name;
        } else {
            EXPECT_EQ(errorOf([&] { registry.run(c.name, c.arguments); }), c.error) << c.name;
        }
    }
}

// Lookup returns the first action of a given name. propertyType reads the property's "type",
// giving none for an unknown action or property, a non-object "properties" or a property that is
// not an object.
TEST(AgentActionRegistry, LooksUpTheFirstActionAndPropertyTypes) {
    auto registry = sampleRegistry();
    ASSERT_NE(registry.action("convert"), nullptr);
    EXPECT_EQ(registry.action("convert")->title, "Convert");
    EXPECT_EQ(registry.action("CONVERT"), nullptr);

    EXPECT_EQ(registry.propertyType("convert", "paths"), "array");
    EXPECT_EQ(registry.propertyType("convert", "format"), "string");
    EXPECT_EQ(registry.propertyType("convert", "other"), std::nullopt);
    EXPECT_EQ(registry.propertyType("nothing", "paths"), std::nullopt);
    EXPECT_EQ(registry.propertyType("odd", "x"), std::nullopt);
    EXPECT_EQ(registry.propertyType("loose", "bare"), std::nullopt);
}

// what() matches the message both directly and through the std::exception base.
TEST(AgentActionError, MessageIsTheDescription) {
    ActionError error("Exactly this.");
    EXPECT_STREQ(error.what(), "Exactly this.");
    const std::exception& base = error;
    EXPECT_STREQ(base.what(), "Exactly this.");
}
