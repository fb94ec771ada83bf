/*
 * Tests AgentCLI, the command-line front end that turns words into action arguments, runs one
 * action and prints its result or a single error line. runMain drives AgentCLI::main with stdout
 * captured in a string stream and stderr in a pipe, over a registry whose "convert_images" action
 * declares one property of each schema type plus two odd ones. Separate tables cover the usage
 * text, help and version words, output as text or JSON, failures, parseArguments alone and the
 * locale helpers that read the environment. ScopedEnvironment sets variables for one case and
 * restores them when the case's loop iteration ends.
 */
#include "SorvCore/AgentCLI.hpp"

#include "Platform/UniqueFd.hpp"

#include "PrintJSON.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

using sorv::ActionError;
using sorv::ActionRegistry;
using sorv::ActionResult;
using sorv::AgentAction;
using sorv::Arguments;
using sorv::JSONValue;
namespace AgentCLI = sorv::AgentCLI;
namespace Schema = sorv::Schema;

namespace {

// A string-array property, which the CLI fills from one or more words.
JSONValue arrayProperty(const std::string& description) {
    return JSONValue::object({{"type", "array"},
                              {"items", JSONValue::object({{"type", "string"}})},
                              {"description", description}});
}

// convert_images is the only action whose second flag is true and the only one starred in kUsage.
// Its "odd" property is an array rather than a schema object and "untyped" has no "type", so the
// usage text and option parsing meet both shapes. echo reports how many paths arrived and returns
// the raw arguments.
ActionRegistry cliRegistry() {
    auto echo = [](const Arguments& arguments) {
        return ActionResult("Converted " + std::to_string(arguments.stringList("paths").size()),
                            JSONValue(arguments.raw));
    };
    return ActionRegistry({
        AgentAction{"convert_images", "Convert Images", "Converts images.",
                    Schema::object(
                        {
                            {"paths", arrayProperty("Files or folders.")},
                            {"max_kb", Schema::number("Size limit in KB.")},
                            {"max_size_px", Schema::integer("Longest side.")},
                            {"recursive", Schema::boolean("Walk sub-folders.")},
                            {"format", Schema::string("Output format.",
                                                      std::vector<std::string>{"jpg", "png"})},
                            {"options", JSONValue::object({{"type", "object"}})},
                            {"odd", JSONValue::array({})},
                            {"untyped", JSONValue::object({{"description", "No type."}})},
                        },
                        {"paths"}),
                    false, true, echo},
        AgentAction{"list_images", "List Images", "Lists images.",
                    Schema::object({{"folder", Schema::string("A folder.")}}), true, false,
                    [](const Arguments& arguments) {
                        return ActionResult("Listed " +
                                            arguments.optionalString("folder").value_or("nothing"));
                    }},
        AgentAction{"bare", "Bare", "Takes nothing.", JSONValue::object({}), true, false,
                    [](const Arguments&) { return ActionResult("bare done"); }},
        AgentAction{"broken", "Broken", "Always fails.", Schema::object({}), true, false,
                    [](const Arguments&) -> ActionResult { throw ActionError("It broke."); }},
    });
}

// The exit code and everything written to stdout and stderr by one run.
struct Run {
    int code;
    std::string out;
    std::string err;
};

// Errors go to a file descriptor, so they are read from a pipe. The write end must be reset after
// main returns; otherwise read never sees end of file and the loop blocks.
Run runMain(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::ostringstream out;
    AgentCLI::Streams streams;
    streams.output = &out;
    streams.errorFd = writeEnd.get();
    int code =
        AgentCLI::main(arguments, "sample-server", "4.5.6", std::nullopt, cliRegistry(), streams);
    writeEnd.reset();
    std::string err;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) {
        err.append(buffer, static_cast<std::size_t>(count));
    }
    return {code, out.str(), err};
}

// Actions appear in registration order and options sorted by name with their schema type, "value"
// when there is none. An empty description leaves the trailing two spaces, as for --odd and
// --options.
const char* const kUsage = "sample-server \u2014 commands:\n"
                           "  mcp    run as MCP server (stdio)\n"
                           "  list   show actions\n"
                           "\n"
                           "  convert_images *\n"
                           "      Converts images.\n"
                           "      --format <string>  Output format.\n"
                           "      --max_kb <number>  Size limit in KB.\n"
                           "      --max_size_px <integer>  Longest side.\n"
                           "      --odd <value>  \n"
                           "      --options <object>  \n"
                           "      --paths <array>  Files or folders.\n"
                           "      --recursive <boolean>  Walk sub-folders.\n"
                           "      --untyped <value>  No type.\n"
                           "  list_images\n"
                           "      Lists images.\n"
                           "      --folder <string>  A folder.\n"
                           "  bare\n"
                           "      Takes nothing.\n"
                           "  broken\n"
                           "      Always fails.\n"
                           "\n"
                           "  * = changes files. Add --json for JSON output.\n";

} // namespace

// With no actions the two blank separator lines still appear before the closing note.
TEST(AgentCLI, UsageTextIsExact) {
    EXPECT_EQ(AgentCLI::usageText("sample-server", cliRegistry()), kUsage);
    EXPECT_EQ(AgentCLI::usageText("x", ActionRegistry()),
              "x \u2014 commands:\n  mcp    run as MCP server (stdio)\n  list   show actions\n\n\n"
              "  * = changes files. Add --json for JSON output.\n");
}

// Help words print usage and version words print the version, whatever follows them; both exit 0
// and write nothing to stderr.
TEST(AgentCLI, UsageAndVersionWords) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const Case cases[] = {
        {{}, kUsage},
        {{"list"}, kUsage},
        {{"help", "convert_images"}, kUsage},
        {{"--help"}, kUsage},
        {{"-h", "--bogus"}, kUsage},
        {{"version"}, "4.5.6\n"},
        {{"--version", "extra"}, "4.5.6\n"},
    };
    for (const auto& c : cases) {
        auto run = runMain(c.arguments);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

// A result prints as its text plus a newline. --json anywhere switches to a JSON object of data
// and text, and it is dropped even from inside a --paths list, so "x --json y" still gives two
// paths. An action without data prints data as null, and a single JSON object word serves as the
// whole argument set.
TEST(AgentCLI, RunsOneActionAsTextOrJSON) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const Case cases[] = {
        {{"list_images", "--folder", "/p"}, "Listed /p\n"},
        {{"list_images"}, "Listed nothing\n"},
        {{"bare"}, "bare done\n"},
        {{"convert_images", "--json", "--paths", "x"},
         "{\n  \"data\" : {\n    \"paths\" : [\n      \"x\"\n    ]\n  },\n"
         "  \"text\" : \"Converted 1\"\n}\n"},
        {{"convert_images", "--paths", "x", "--json", "y", "--json"},
         "{\n  \"data\" : {\n    \"paths\" : [\n      \"x\",\n      \"y\"\n    ]\n  },\n"
         "  \"text\" : \"Converted 2\"\n}\n"},
        {{"bare", "--json"}, "{\n  \"data\" : null,\n  \"text\" : \"bare done\"\n}\n"},
        {{"convert_images", R"({"paths":["a","b","c"]})"}, "Converted 3\n"},
    };
    for (const auto& c : cases) {
        auto run = runMain(c.arguments);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

// Every failure exits 1 with nothing on stdout and exactly one "error: " line. Options are checked
// before the action name is, so "nope --x 1" reports the option, and --max-kb is reported under
// its underscore name. A malformed JSON word passes on the reader's own message.
TEST(AgentCLI, FailuresPrintOneErrorLineAndExitWithOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"nope"}, "error: Unknown action 'nope'.\n"},
        {{"nope", "--x", "1"}, "error: Unknown option --x for 'nope'. It takes no options.\n"},
        {{"bare", "--x", "1"}, "error: Unknown option --x for 'bare'. It takes no options.\n"},
        {{"broken", "--x"}, "error: Unknown option --x for 'broken'. It takes no options.\n"},
        {{"list_images", "--max-kb", "1"},
         "error: Unknown option --max_kb for 'list_images'. Options: --folder\n"},
        {{"convert_images", "--nope"},
         "error: Unknown option --nope for 'convert_images'. Options: --format, --max_kb, "
         "--max_size_px, --odd, --options, --paths, --recursive, --untyped\n"},
        {{"convert_images"}, "error: Missing required argument 'paths' for 'convert_images'.\n"},
        {{"convert_images", "--json"},
         "error: Missing required argument 'paths' for 'convert_images'.\n"},
        {{"broken"}, "error: It broke.\n"},
        {{"convert_images", "[1]"}, "error: Unexpected argument '[1]'. Use --key value.\n"},
        {{"convert_images", R"(["a"])"},
         "error: Unexpected argument '[\"a\"]'. Use --key value.\n"},
        {{"convert_images", "{\"a\":1}", "x"},
         "error: Unexpected argument '{\"a\":1}'. Use --key value.\n"},
        {{"convert_images", "{[1]"}, ""}, // the reader's own message, checked below
        {{"convert_images", "--max_kb", "1,5"}, "error: --max_kb must be a number.\n"},
        {{"convert_images", "--paths"}, "error: Missing value for --paths.\n"},
    };
    for (const auto& c : cases) {
        auto run = runMain(c.arguments);
        EXPECT_EQ(run.code, 1) << c.arguments.front();
        EXPECT_EQ(run.out, "");
        if (c.err.empty()) {
            EXPECT_EQ(run.err.rfind("error: parse error", 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
        } else {
            EXPECT_EQ(run.err, c.err);
        }
    }
}

// Dashes in option names become underscores. Number and integer options use the strict reader, so
// "1,5" and " 5" fail and "1.5" is accepted for an integer; a repeated option keeps the last
// value. A boolean alone, or followed by another option, is true; otherwise it consumes the next
// word, so "/some/folder" gives false. A list takes its first word whatever it is, then stops at
// the next "--" word; a JSON array word replaces the list while plain words append. A property
// whose schema is not an object, like "odd", is no option. A JSON object word is accepted only as
// the sole word.
TEST(AgentCLIArguments, ReadsOptionsByTheirSchemaType) {
    struct Case {
        std::vector<std::string> words;
        std::string expected; // the argument object's jsonLine, or "error: " + message
    };
    const Case cases[] = {
        {{}, "{}"},
        {{"--max-kb", "500"}, R"({"max_kb":500})"},
        {{"--max_kb", "500"}, R"({"max_kb":500})"},
        {{"--max_kb", "0x10"}, R"({"max_kb":16})"},
        {{"--max_kb", "2.5e1"}, R"({"max_kb":25})"},
        {{"--max_size_px", "1.5"}, R"({"max_size_px":1.5})"},
        {{"--max_kb", "1,5"}, "error: --max_kb must be a number."},
        {{"--max_kb", " 5"}, "error: --max_kb must be a number."},
        {{"--max_kb", "12px"}, "error: --max_kb must be a number."},
        {{"--max-size-px", "x"}, "error: --max_size_px must be a number."},
        {{"--max_kb", "1", "--max_kb", "2"}, R"({"max_kb":2})"},
        {{"--recursive"}, R"({"recursive":true})"},
        {{"--recursive", "--max_kb", "3"}, R"({"max_kb":3,"recursive":true})"},
        {{"--recursive", "no"}, R"({"recursive":false})"},
        {{"--recursive", "YES"}, R"({"recursive":true})"},
        {{"--recursive", "1"}, R"({"recursive":true})"},
        {{"--recursive", "y"}, R"({"recursive":false})"},
        {{"--recursive", "/some/folder"}, R"({"recursive":false})"},
        {{"--paths", "a", "b", "--paths", "c"}, R"({"paths":["a","b","c"]})"},
        {{"--paths", R"(["x",1])"}, R"({"paths":["x",1]})"},
        {{"--paths", "a", "--paths", R"(["x"])"}, R"({"paths":["x"]})"},
        {{"--paths", R"(["x"])", "--paths", "y"}, R"({"paths":["x","y"]})"},
        {{"--paths", "--format", "png"}, R"({"paths":["--format","png"]})"},
        {{"--paths", "a", "-x", "--recursive"}, R"({"paths":["a","-x"],"recursive":true})"},
        {{"--paths"}, "error: Missing value for --paths."},
        {{"--format"}, "error: Missing value for --format."},
        {{"--format", "--recursive"}, R"({"format":"--recursive"})"},
        {{"--format", "tiff"}, R"({"format":"tiff"})"},
        {{"--options", R"({"a":1})"}, R"({"options":{"a":1}})"},
        {{"--options", "7"}, R"({"options":7})"},
        {{"--odd", "1"},
         "error: Unknown option --odd for 'convert_images'. Options: --format, "
         "--max_kb, --max_size_px, --odd, --options, --paths, --recursive, "
         "--untyped"},
        {{"-x"}, "error: Unexpected argument '-x'. Use --key value."},
        {{"x"}, "error: Unexpected argument 'x'. Use --key value."},
        {{"--max_kb", "1", "stray"}, "error: Unexpected argument 'stray'. Use --key value."},
        {{"--"},
         "error: Unknown option -- for 'convert_images'. Options: --format, --max_kb, "
         "--max_size_px, --odd, --options, --paths, --recursive, --untyped"},
        {{R"({"anything":[1],"paths":null})"}, R"({"anything":[1],"paths":null})"},
        {{"{}"}, "{}"},
        {{"{\"a\":1}", "--max_kb", "1"},
         "error: Unexpected argument '{\"a\":1}'. Use --key value."},
        {{R"([1])"}, "error: Unexpected argument '[1]'. Use --key value."},
    };
    auto registry = cliRegistry();
    for (const auto& c : cases) {
        std::string got;
        try {
            got =
                JSONValue(AgentCLI::parseArguments(c.words, "convert_images", registry)).jsonLine();
        } catch (const ActionError& error) {
            got = "error: " + error.message;
        }
        std::string label;
        for (const auto& word : c.words) {
            label += word + ' ';
        }
        EXPECT_EQ(got, c.expected) << label;
    }
}

// Malformed JSON in any slot raises the reader's JSONParseError rather than an ActionError,
// including an empty value for an object option.
TEST(AgentCLIArguments, MalformedJSONValuesPassTheReadersErrorOn) {
    auto registry = cliRegistry();
    const std::vector<std::vector<std::string>> cases = {
        {"{"}, {"{\"a\":1} 2"}, {"--paths", "[1,"}, {"--options", "{x}"}, {"--options", ""},
    };
    for (const auto& words : cases) {
        EXPECT_THROW(AgentCLI::parseArguments(words, "convert_images", registry),
                     sorv::JSONParseError)
            << words.back();
    }
}

namespace {

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    // The old value is saved before any change so the destructor can put back both a set and an
    // unset state; a null value unsets the variable.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // Restores in the order the variables were given.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Each name with its earlier value, or none if it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

// SORV_USER_LOCALE and SORV_USER_LANGS win whenever set, even empty, which gives "" and no
// languages despite LC_ALL. Recorded languages split on commas with empty pieces dropped.
// Otherwise the locale comes from the first non-empty of LC_ALL, LC_MESSAGES and LANG, else "C".
// Languages come from LANGUAGE split on colons, so "vi:en_GB" gives "vi" and "en-GB"; without it
// they come from the locale, so "fr_FR.UTF-8" gives "fr-FR", and "C" gives none.
TEST(AgentCLIUserLocale, ReadsTheRecordedValuesFirst) {
    struct Case {
        const char* recordedLocale;
        const char* recordedLanguages;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* language;
        std::string locale;
        std::vector<std::string> languages;
    };
    const Case cases[] = {
        {"vi_VN.UTF-8",
         "vi-VN,en",
         "C.UTF-8",
         nullptr,
         nullptr,
         "en",
         "vi_VN.UTF-8",
         {"vi-VN", "en"}},
        {"", "", "C.UTF-8", nullptr, nullptr, "en", "", {}},
        {nullptr,
         ",,de,,fr,",
         nullptr,
         nullptr,
         "de_DE.UTF-8",
         nullptr,
         "de_DE.UTF-8",
         {"de", "fr"}},
        {nullptr, nullptr, "", "fr_FR.UTF-8", "de_DE.UTF-8", nullptr, "fr_FR.UTF-8", {"fr-FR"}},
        {nullptr,
         nullptr,
         nullptr,
         nullptr,
         "vi_VN.UTF-8",
         "vi:en_GB",
         "vi_VN.UTF-8",
         {"vi", "en-GB"}},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "C", {}},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment{{"SORV_USER_LOCALE", c.recordedLocale},
                                      {"SORV_USER_LANGS", c.recordedLanguages},
                                      {"LC_ALL", c.lcAll},
                                      {"LC_MESSAGES", c.lcMessages},
                                      {"LANG", c.lang},
                                      {"LANGUAGE", c.language}};
        EXPECT_EQ(sorv::sorvUserLocale(), c.locale);
        EXPECT_EQ(sorv::sorvUserLanguages(), c.languages);
    }
}

// Only LC_ALL exactly "C.UTF-8" together with LANGUAGE exactly "en" counts as English; "en:vi" or
// an English LC_ALL does not.
TEST(AgentCLIUserLocale, EnglishEnvironmentNeedsBothValues) {
    struct Case {
        const char* lcAll;
        const char* language;
        bool english;
    };
    const Case cases[] = {
        {"C.UTF-8", "en", true},      {"C.UTF-8", nullptr, false}, {nullptr, "en", false},
        {"en_US.UTF-8", "en", false}, {"C.UTF-8", "en:vi", false},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment{{"LC_ALL", c.lcAll}, {"LANGUAGE", c.language}};
        EXPECT_EQ(AgentCLI::isEnglishEnvironment(), c.english);
    }
}

TEST(AgentCLIUserLocale, AnEnglishEnvironmentIsLeftAlone) {
    ScopedEnvironment environment{{"LC_ALL", "C.UTF-8"},
                                  {"LANGUAGE", "en"},
                                  {"SORV_USER_LOCALE", nullptr},
                                  {"SORV_USER_LANGS", nullptr}};
    // The array ends in nullptr like a real argv.
    const char* argv[] = {"test", "--would-be-relaunched", nullptr};
    // Returns without replacing the test process and without recording anything.
    AgentCLI::useEnglishForAgents(2, argv);
    // Nothing recorded means both variables stay unset, as the environment set them.
    EXPECT_EQ(std::getenv("SORV_USER_LOCALE"), nullptr);
    EXPECT_EQ(std::getenv("SORV_USER_LANGS"), nullptr);
}
