// Random and truncated input against the two front doors that take text from outside: the MCP
// loop and the command-line argument reader. The seed is fixed so a failure repeats.

#include "SorvCore/AgentCLI.hpp"
#include "SorvCore/MCPServer.hpp"

#include "Platform/UniqueFd.hpp"

#include "PrintJSON.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

using sorv::ActionError;
using sorv::ActionRegistry;
using sorv::ActionResult;
using sorv::AgentAction;
using sorv::Arguments;
using sorv::JSONValue;
namespace Schema = sorv::Schema;

namespace {

// Reads every argument the way real actions do, so the readers meet the random values too.
ActionRegistry fuzzRegistry() {
    // Calls every accessor on every raw key, so each reader meets each random value.
    // numberIfPresent and number may throw ActionError. The catch ends only that key's attempt,
    // and the loop goes on to the next key. The raw arguments are echoed back as the structured
    // result.
    auto reader = [](const Arguments& arguments) {
        std::string text;
        for (const auto& [key, value] : arguments.raw) {
            text += key;
            text += arguments.optionalString(key).value_or("");
            text += std::to_string(arguments.optionalNumber(key).value_or(0));
            text += arguments.boolean(key, false) ? "t" : "f";
            text += std::to_string(arguments.stringList(key).size());
            try {
                text += std::to_string(arguments.numberIfPresent(key).value_or(0));
                text += std::to_string(arguments.number(key));
            } catch (const ActionError&) {
            }
        }
        return ActionResult(text, JSONValue(arguments.raw));
    };
    // convert_images declares typed members and requires "paths", list_images accepts an empty
    // schema, and fail always throws, so the failure path runs too.
    return ActionRegistry({
        AgentAction{"convert_images", "Convert", "Converts.",
                    Schema::object({{"paths", JSONValue::object({{"type", "array"}})},
                                    {"max_kb", Schema::number("KB")},
                                    {"quality", Schema::integer("Q")},
                                    {"recursive", Schema::boolean("R")},
                                    {"format", Schema::string("F", std::vector<std::string>{})},
                                    {"options", JSONValue::object({{"type", "object"}})}},
                                   {"paths"}),
                    false, true, reader},
        AgentAction{"list_images", "List", "Lists.", Schema::object({}), true, false, reader},
        AgentAction{"fail", "Fail", "Fails.", Schema::object({}), true, false,
                    [](const Arguments&) -> ActionResult { throw ActionError("no"); }},
    });
}

// Seeds cover a handshake, a notification with no id, tool calls with loose values (" 1,5 ",
// "yes", 1e308, null), a null id, a request without "jsonrpc", a batch array, and a null for the
// required "paths".
const std::vector<std::string> kSeeds = {
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
    R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"convert_images",)"
    R"("arguments":{"paths":["a","b"],"max_kb":" 1,5 ","recursive":"yes","options":{"a":[]}}}})",
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_images",)"
    R"("arguments":{"quality":1e308,"format":null}}})",
    R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"fail"}})",
    R"({"id":4,"method":"ping"})",
    R"([{"id":5,"method":"ping"}])",
    R"({"id":6,"method":"tools/call","params":{"name":"convert_images","arguments":{"paths":null}}})",
};

// Applies one or two random edits. Kind 6 leaves the text unchanged. position() reads text.size()
// on every call because earlier edits change the length, and it can return size() itself, so an
// insert can land at the end.
std::string mutate(std::mt19937& random, std::string text) {
    std::uniform_int_distribution<int> kind(0, 6);
    int rounds = std::uniform_int_distribution<int>(1, 2)(random);
    for (int round = 0; round < rounds; ++round) {
        auto position = [&] {
            return std::uniform_int_distribution<std::size_t>(0, text.size())(random);
        };
        switch (kind(random)) {
        case 0: // truncate
            text.resize(position());
            break;
        case 1: // any byte, line feeds excepted: the loop splits there
            if (!text.empty()) {
                // The inclusive position can equal size(), so it is clamped to the last index.
                auto at = std::min(position(), text.size() - 1);
                char byte = static_cast<char>(random() & 0xFF);
                text[at] = byte == '\n' ? '\r' : byte;
            }
            break;
        case 2: { // a token that JSON readers find hard
            static const char* const tokens[] = {
                "\"\\ud800\"", "1e400", "-0", "\"\\u0000\"", "{",        "[",        "]",
                "}",           ",",     ":",  "nul",         "\xc3\x28", "\xf0\x9f", "0x10",
                "\"\\",        "NaN",   "\t", "\u2028",      "1.5e-400", "[[[[[[[[",
            };
            auto token = tokens[random() % std::size(tokens)];
            text.insert(position(), token);
            break;
        }
        case 3: // nesting on both sides of the limit
            if (!text.starts_with("[[[")) {
                // Adds 500 to 529 brackets, but only when the text does not already start with
                // "[[[", so repeated rounds don't stack the prefix.
                text = std::string(500 + random() % 30, '[') + text;
            }
            break;
        case 4: { // splice two seeds
            const auto& other = kSeeds[random() % kSeeds.size()];
            auto cut = position();
            // Keeps this text up to the cut and continues with the other seed from the same
            // offset. min() yields an empty tail when the cut lies past the end of the other seed.
            text = text.substr(0, cut) + other.substr(std::min(other.size(), cut));
            break;
        }
        case 5: // drop a range
            if (!text.empty()) {
                auto from = position();
                // Erases up to seven characters. When from equals size(), nothing is removed.
                text.erase(from, random() % 8);
            }
            break;
        default: // keep as is
            break;
        }
    }
    return text;
}

// Well-formed JSON with members of every case in every place, so that the request handling
// and the argument readers see odd values rather than only parse errors.
std::string structuredLine(std::mt19937& random) {
    // Each value is valid JSON on its own, so any choice keeps the line well formed while varying
    // its type.
    static const char* const values[] = {
        "null",
        "true",
        "0",
        "-0",
        "1.5",
        "1e308",
        "\"\"",
        "\" 2,5 \"",
        "\"nan\"",
        "\"0x1p3\"",
        "\"yes\"",
        "[]",
        "[\"a\",1,null]",
        "{}",
        "{\"a\":{}}",
        "\"convert_images\"",
        "\"list_images\"",
        "\"fail\"",
        "\"tools/call\"",
        "\"initialize\"",
        "\"2024-11-05\"",
    };
    auto value = [&] { return std::string(values[random() % std::size(values)]); };
    // Leaves a member out one time in four. Each member it emits ends with a comma, so every
    // object closes with a fixed last member ("extra", "x", "jsonrpc") and the JSON stays valid
    // whatever was dropped.
    auto maybe = [&](const std::string& member, const std::string& text) {
        return random() % 4 == 0 ? std::string() : "\"" + member + "\":" + text + ",";
    };
    static const char* const methods[] = {"\"tools/call\"", "\"tools/list\"", "\"initialize\"",
                                          "\"ping\""};
    std::string arguments = "{" + maybe("paths", value()) + maybe("max_kb", value()) +
                            maybe("quality", value()) + maybe("recursive", value()) +
                            maybe("format", value()) + maybe("options", value()) +
                            "\"extra\":" + value() + "}";
    // The name is a random value half the time and convert_images otherwise. "arguments" is the
    // built object two times in three, otherwise a random value.
    std::string params = "{" + maybe("name", random() % 2 ? value() : "\"convert_images\"") +
                         maybe("protocolVersion", value()) +
                         maybe("arguments", random() % 3 ? arguments : value()) + "\"x\":0}";
    return "{" + maybe("id", value()) +
           maybe("method", random() % 3 ? methods[random() % std::size(methods)] : value()) +
           maybe("params", random() % 4 ? params : value()) + "\"jsonrpc\":\"2.0\"}";
}

// Half the lines are well-formed structures and half are mutated seeds.
std::string randomLine(std::mt19937& random) {
    if (random() % 2 == 0) {
        return structuredLine(random);
    }
    return mutate(random, kSeeds[random() % kSeeds.size()]);
}

} // namespace

// Each reply must parse, carry "jsonrpc":"2.0" and an id member, and hold exactly one of result or
// error. Error codes must be one of the four standard JSON-RPC codes, so any other code, including
// one caused by a throwing tool, fails the test.
TEST(Fuzz, MCPRepliesAreAlwaysValidJSONRPC) {
    sorv::MCPServer server("fuzz", "1", "Instructions.", fuzzRegistry());
    std::mt19937 random(20261216);
    for (int i = 0; i < 2000; ++i) {
        auto line = randomLine(random);
        auto reply = server.handle(line);
        // A line that gets no reply has nothing to validate.
        if (!reply) {
            continue;
        }
        JSONValue parsed;
        ASSERT_NO_THROW(parsed = JSONValue::parse(*reply)) << line;
        ASSERT_EQ(parsed["jsonrpc"], JSONValue("2.0")) << line;
        ASSERT_TRUE(parsed["id"]) << line;
        ASSERT_NE(parsed["result"].has_value(), parsed["error"].has_value()) << line;
        if (auto error = parsed["error"]) {
            auto code = (*error)["code"]->intValue();
            ASSERT_TRUE(code == -32700 || code == -32600 || code == -32601 || code == -32602)
                << line;
        }
    }
}

TEST(Fuzz, MCPLoopSurvivesARandomStream) {
    sorv::MCPServer server("fuzz", "1", std::nullopt, fuzzRegistry());
    std::mt19937 random(7);
    std::string input;
    int requests = 0;
    // Probes go in at i = 0, 50, …, 750, sixteen in all, each with the next id.
    for (int i = 0; i < 800; ++i) {
        input += randomLine(random);
        input += '\n';
        // A well-formed ping now and then must always be answered, in order.
        if (i % 50 == 0) {
            input += R"({"id":"probe-)" + std::to_string(requests++) + R"(","method":"ping"})";
            input += '\n';
        }
    }
    // The server reads from one pipe and writes to the other. The feeder writes the whole input
    // and then closes its end, so run() sees end of input and returns. The collector drains output
    // at the same time, so the server never blocks on a full pipe.
    int inFds[2], outFds[2];
    ASSERT_EQ(::pipe2(inFds, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(outFds, O_CLOEXEC), 0);
    platform::UniqueFd inRead(inFds[0]), inWrite(inFds[1]), outRead(outFds[0]), outWrite(outFds[1]);
    std::thread feeder([&] {
        std::string_view rest = input;
        while (!rest.empty()) {
            auto written = ::write(inWrite.get(), rest.data(), rest.size());
            if (written <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        inWrite.reset();
    });
    std::string output;
    std::thread collector([&] {
        char buffer[8192];
        ssize_t count;
        while ((count = ::read(outRead.get(), buffer, sizeof buffer)) > 0) {
            output.append(buffer, static_cast<std::size_t>(count));
        }
    });
    server.run(inRead.get(), outWrite.get());
    // Closing the write end after run() lets the collector's read return 0. Joining before this
    // would never finish.
    outWrite.reset();
    feeder.join();
    collector.join();

    int probe = 0;
    std::istringstream lines(output);
    std::string line;
    // Every output line must parse, and probe replies must arrive in the order the probes were
    // sent.
    while (std::getline(lines, line)) {
        auto parsed = JSONValue::parse(line);
        auto id = parsed["id"];
        if (id && id->stringPtr() && id->stringPtr()->starts_with("probe-")) {
            EXPECT_EQ(*id->stringPtr(), "probe-" + std::to_string(probe++));
        }
    }
    // Every probe got an answer.
    EXPECT_EQ(probe, requests);
}

TEST(Fuzz, ArgumentListsAlwaysEndWithZeroOrOneAndOneErrorLine) {
    static const char* const vocabulary[] = {
        "--paths",  "--max-kb",  "--max_kb", "--quality", "--recursive",
        "--format", "--options", "--json",   "--",        "-x",
        "a",        "1,5",       "0x1p3",    "nan",       "yes",
        "{",        "{}",        "[",        "[1,2]",     "{\"paths\":[1]}",
        "",         "\xff",      "--nope",   "inf",       "1e400",
        "{\"a\":",
    };
    // First words mix action names with words that are not actions.
    static const char* const firstWords[] = {"convert_images", "list_images", "fail",
                                             "unknown",        "list",        "version"};
    auto registry = fuzzRegistry();
    std::mt19937 random(42);
    for (int i = 0; i < 3000; ++i) {
        // Each command line gets zero to six more words, and about one word in five is mutated.
        std::vector<std::string> arguments{firstWords[random() % std::size(firstWords)]};
        auto count = random() % 7;
        for (std::size_t k = 0; k < count; ++k) {
            std::string word = vocabulary[random() % std::size(vocabulary)];
            if (random() % 5 == 0) {
                word = mutate(random, word);
            }
            arguments.push_back(word);
        }
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        platform::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        // Normal output goes to a string stream, and errors go to a pipe whose read end is drained
        // after main returns.
        std::ostringstream out;
        sorv::AgentCLI::Streams streams;
        streams.output = &out;
        streams.errorFd = writeEnd.get();
        int code = sorv::AgentCLI::main(arguments, "fuzz", "1", std::nullopt, registry, streams);
        // Closing the write end before reading lets the read loop end at end of file.
        writeEnd.reset();
        std::string err;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) {
            err.append(buffer, static_cast<std::size_t>(got));
        }
        // Exit code 0 means nothing was written as an error. Exit code 1 means nothing was written
        // as normal output, and the error text starts with "error: " and ends with a line feed.
        ASSERT_TRUE(code == 0 || code == 1);
        if (code == 1) {
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(err.rfind("error: ", 0), 0u);
            EXPECT_EQ(err.back(), '\n');
        } else {
            EXPECT_EQ(err, "");
        }
    }
}
