/*
 * Tests MCPServer, which answers JSON-RPC messages one line at a time and sends tools/call to the
 * actions of an ActionRegistry. handle takes one line and returns the reply text, or nullopt when
 * no reply is due. run reads lines from one descriptor and writes each reply as a line to another,
 * until the input ends or a write fails. A fixed registry of seven actions covers results with and
 * without data, thrown errors and data that cannot be printed. runLoop wires run to two pipes with
 * helper threads so whole exchanges can be checked.
 */
#include "SorvCore/MCPServer.hpp"

#include "Platform/UniqueFd.hpp"

#include "PrintJSON.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <thread>

using sorv::ActionError;
using sorv::ActionRegistry;
using sorv::ActionResult;
using sorv::AgentAction;
using sorv::Arguments;
using sorv::JSONValue;
using sorv::MCPServer;
namespace Schema = sorv::Schema;

namespace {

// Each AgentAction takes, in order, a name, title, description, input schema, two flags and a
// handler. The listing test shows that the flags become readOnlyHint and destructiveHint. Only
// echo declares a required argument, paths, and it returns the raw arguments as its data.
ActionRegistry toolRegistry() {
    // This makes a handler that ignores its arguments and returns a copy of the captured result on
    // each call.
    auto fixed = [](ActionResult outcome) {
        return [outcome](const Arguments&) { return outcome; };
    };
    return ActionRegistry({
        AgentAction{"echo", "Echo", "Returns its arguments.",
                    Schema::object({{"paths", JSONValue::object({{"type", "array"}})}}, {"paths"}),
                    true, false,
                    [](const Arguments& arguments) {
                        return ActionResult("echoed", JSONValue(arguments.raw));
                    }},
        AgentAction{
            "erase", "Erase", "Removes things.", Schema::object({}), false, true,
            [](const Arguments&) -> ActionResult { throw ActionError("Nothing to erase."); }},
        AgentAction{"array_data", "A", "", Schema::object({}), true, false,
                    fixed(ActionResult("list", JSONValue::array({1})))},
        AgentAction{"text_data", "T", "", Schema::object({}), true, false,
                    fixed(ActionResult("text", JSONValue("x")))},
        AgentAction{"no_data", "N", "", Schema::object({}), true, false,
                    fixed(ActionResult("none"))},
        AgentAction{
            "nan_data", "NaN", "", Schema::object({}), true, false,
            fixed(ActionResult(
                "nan", JSONValue::object({{"v", std::numeric_limits<double>::quiet_NaN()}})))},
        AgentAction{
            "runtime_error", "R", "", Schema::object({}), true, false,
            [](const Arguments&) -> ActionResult { throw std::runtime_error("disk on fire"); }},
    });
}

// The name and version appear as serverInfo in the initialize reply. Instructions, when given, add
// an instructions member there.
MCPServer makeServer(std::optional<std::string> instructions = std::nullopt) {
    return MCPServer("sample", "1.2.3", std::move(instructions), toolRegistry());
}

// The loop stops at end of file (read returns 0) or on an error (a negative return), and the
// caller gets whatever arrived before that.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

struct Pipe {
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps these descriptors out of any program started through exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        // Each end is owned by a UniqueFd member, and the tests close ends one at a time with
        // reset().
        read = platform::UniqueFd(fds[0]);
        write = platform::UniqueFd(fds[1]);
    }
    platform::UniqueFd read;
    platform::UniqueFd write;
};

// Feeds the input to the loop from another thread and collects everything it writes.
std::string runLoop(const MCPServer& server, const std::string& input) {
    // Each direction gets its own thread. run blocks both on reading input and on writing output,
    // and a pipe buffers only a bounded amount. Feeding input or draining output from the calling
    // thread could therefore stall on large messages.
    Pipe in, out;
    std::thread feeder([&] {
        std::string_view rest = input;
        while (!rest.empty()) {
            auto written = ::write(in.write.get(), rest.data(), rest.size());
            // A failed or zero-length write gives up early. Closing the write end below still lets
            // run see end of input.
            if (written <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        // Closing the write end gives run end of file, which lets it return.
        in.write.reset();
    });
    std::string output;
    std::thread collector([&] { output = readAll(out.read.get()); });
    server.run(in.read.get(), out.write.get());
    // Closing the server's output end lets readAll in the collector see end of file. Without this,
    // joining the collector would wait forever.
    out.write.reset();
    feeder.join();
    collector.join();
    return output;
}

} // namespace

// No reply is due for blank or whitespace-only lines, including non-ASCII spaces, or for any
// message without an id member, even one naming a tool or an unknown method. Text that is not a
// single JSON object gets a parse error with a null id. That covers a batch array, a bare number,
// trailing text, an out-of-range number and a bad surrogate. Otherwise the id is echoed exactly,
// whatever its type, a missing or non-text method is an invalid request, and a missing or non-text
// tool name reports an empty name.
TEST(MCPServer, AnswersEachLineByTheRules) {
    auto server = makeServer();
    struct Case {
        std::string line;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        // Blank lines and notifications are never answered.
        {"", std::nullopt},
        {"   \t \r", std::nullopt},
        {"\u00A0\u3000", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"method":"tools/call","params":{"name":"erase"}})", std::nullopt},
        {R"({"method":"no/such"})", std::nullopt},
        {R"({"params":{}})", std::nullopt},
        // Parse errors always carry a null id.
        {"{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"42", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":1,"method":"ping"} x)",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":1e999,"method":"ping"})",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"\"\\ud800\"",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        // An id without a text method is an invalid request.
        {R"({"id":7})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":5})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":null,"method":null})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        // Methods are matched exactly.
        {R"({"id":"a","method":"Ping"})",
         R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"id":3,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
        // A null id with a method is still a request; jsonrpc is not examined.
        {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"(  {"id":{"n":[1]},"method":"ping","params":[1]}  )",
         R"({"id":{"n":[1]},"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"1.0","id":2.5,"method":"ping"})",
         R"({"id":2.5,"jsonrpc":"2.0","result":{}})"},
        // Unknown tools.
        {R"({"id":4,"method":"tools/call","params":{"name":"nope"}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"tools/call","params":{"name":"Echo"}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: Echo"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"tools/call","params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"tools/call","params":[]})",
         R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":4,"jsonrpc":"2.0"})"},
        {R"({"id":4,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":4,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        // Replies are compared as exact text, so key order and number formatting matter.
        EXPECT_EQ(server.handle(c.line), c.reply) << c.line;
    }
}

// A requested version is echoed when it is one of the three the server knows. Anything else falls
// back to the newest of them, including a later version, a number, an absent field or null params.
// The capabilities report tools with listChanged false in every case here.
TEST(MCPServer, NegotiatesTheProtocolVersion) {
    auto server = makeServer();
    struct Case {
        std::string params;
        std::string agreed;
    };
    const Case cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {R"({})", "2025-06-18"},
        {R"(null)", "2025-06-18"},
    };
    for (const auto& c : cases) {
        auto reply = server.handle(R"({"id":1,"method":"initialize","params":)" + c.params + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":)"
                          R"({"listChanged":false}},"protocolVersion":")" +
                              c.agreed + R"(","serverInfo":{"name":"sample","version":"1.2.3"}}})")
            << c.params;
    }
    // With no params at all the same fallback applies. instructions sits between capabilities and
    // protocolVersion only because keys print sorted.
    auto withInstructions = makeServer("Use the tools.");
    EXPECT_EQ(withInstructions.handle(R"({"id":1,"method":"initialize"})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
              R"("instructions":"Use the tools.","protocolVersion":"2025-06-18",)"
              R"("serverInfo":{"name":"sample","version":"1.2.3"}}})");
}

// tools/list ignores the cursor and returns every tool at once, in registry order.
TEST(MCPServer, ListsToolsWithAnnotationsInRegistryOrder) {
    auto server = makeServer();
    auto reply = server.handle(R"({"id":9,"method":"tools/list","params":{"cursor":"x"}})");
    ASSERT_TRUE(reply);
    auto tools = (*JSONValue::parse(*reply)["result"])["tools"];
    // tools is an optional, and arrayPtr is null unless it holds an array, so this checks both
    // before the entries are read.
    ASSERT_TRUE(tools && tools->arrayPtr());
    ASSERT_EQ(tools->arrayPtr()->size(), 7u);
    // Each entry carries name, title, description and inputSchema from the registry. Its
    // annotations repeat the title beside the two flag hints, and openWorldHint is false for both
    // tools checked.
    EXPECT_EQ(tools->arrayPtr()->at(0).jsonLine(),
              R"({"annotations":{"destructiveHint":false,"openWorldHint":false,)"
              R"("readOnlyHint":true,"title":"Echo"},"description":"Returns its arguments.",)"
              R"("inputSchema":{"properties":{"paths":{"type":"array"}},"required":["paths"],)"
              R"("type":"object"},"name":"echo","title":"Echo"})");
    EXPECT_EQ(
        tools->arrayPtr()->at(1)["annotations"]->jsonLine(),
        R"({"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false,"title":"Erase"})");
    std::vector<std::string> names;
    for (const auto& tool : *tools->arrayPtr()) {
        names.push_back(*tool["name"]->stringValue());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "erase", "array_data", "text_data",
                                               "no_data", "nan_data", "runtime_error"}));
    // The result holds only the tools member, so no pagination cursor is added.
    EXPECT_EQ(JSONValue::parse(*reply).objectPtr()->at("result").objectPtr()->size(), 1u);
}

// Tool failures come back as results, not protocol errors. A missing required argument, an
// ActionError or a std::runtime_error from a handler becomes isError true, with the message as the
// text. On success the summary goes in content, and structuredContent appears only for object
// data; array, text and absent data leave it out. Required arguments are checked for presence
// only, so paths of 5 passes, while non-object arguments count as missing.
TEST(MCPServer, CallsToolsAndReportsTheirFailuresInTheResult) {
    auto server = makeServer();
    struct Case {
        std::string params;
        std::string result;
    };
    const Case cases[] = {
        {R"({"name":"echo","arguments":{"paths":["a/b"]}})",
         R"({"content":[{"text":"echoed","type":"text"}],"isError":false,)"
         R"("structuredContent":{"paths":["a/b"]}})"},
        {R"({"name":"echo","arguments":{"paths":5}})",
         R"({"content":[{"text":"echoed","type":"text"}],"isError":false,)"
         R"("structuredContent":{"paths":5}})"},
        {R"({"name":"echo"})", R"({"content":[{"text":"Missing required argument 'paths' for )"
                               R"('echo'.","type":"text"}],"isError":true})"},
        {R"({"name":"echo","arguments":["x"]})",
         R"({"content":[{"text":"Missing required argument 'paths' for 'echo'.","type":"text"}],)"
         R"("isError":true})"},
        {R"({"name":"erase"})",
         R"({"content":[{"text":"Nothing to erase.","type":"text"}],"isError":true})"},
        {R"({"name":"runtime_error"})",
         R"({"content":[{"text":"disk on fire","type":"text"}],"isError":true})"},
        {R"({"name":"array_data"})",
         R"({"content":[{"text":"list","type":"text"}],"isError":false})"},
        {R"({"name":"text_data"})",
         R"({"content":[{"text":"text","type":"text"}],"isError":false})"},
        {R"({"name":"no_data"})", R"({"content":[{"text":"none","type":"text"}],"isError":false})"},
    };
    for (const auto& c : cases) {
        auto reply = server.handle(R"({"id":5,"method":"tools/call","params":)" + c.params + "}");
        EXPECT_EQ(reply, R"({"id":5,"jsonrpc":"2.0","result":)" + c.result + "}") << c.params;
    }
}

// When the reply cannot be printed because of NaN in the data, the request still gets an answer:
// an internal error under its id.
TEST(MCPServer, AnUnprintableReplyStillAnswersTheRequest) {
    auto server = makeServer();
    EXPECT_EQ(server.handle(R"({"id":6,"method":"tools/call","params":{"name":"nan_data"}})"),
              R"({"error":{"code":-32603,"message":"Internal error"},"id":6,"jsonrpc":"2.0"})");
}

// error and result build the reply envelope directly. An int code must print with no fraction, and
// the id is placed as given, whatever its kind.
TEST(MCPServer, EnvelopesPrintTheCodeAsAnInteger) {
    EXPECT_EQ(MCPServer::error(JSONValue("x"), -32601, "m").jsonLine(),
              R"({"error":{"code":-32601,"message":"m"},"id":"x","jsonrpc":"2.0"})");
    EXPECT_EQ(MCPServer::result(1, JSONValue::object({{"a", 1}})).jsonLine(),
              R"({"id":1,"jsonrpc":"2.0","result":{"a":1}})");
}

// run answers in input order, one newline-ended reply per answered line. Blank lines and
// notifications produce nothing, a trailing \r is accepted, and a bad line gets a parse error
// without stopping the loop. A final line with no line feed is handled before end of input ends
// the run, and empty input gives empty output.
TEST(MCPServerLoop, AnswersInOrderAndEndsWithTheInput) {
    auto server = makeServer();
    std::string input = "\n"
                        R"({"id":1,"method":"ping"})"
                        "\r\n"
                        R"({"method":"notifications/initialized"})"
                        "\n"
                        "not json\n"
                        R"({"id":2,"method":"tools/call","params":{"name":"erase"}})"
                        "\n"
                        // A last line without a line feed is still a line.
                        R"({"id":3,"method":"ping"})";
    EXPECT_EQ(runLoop(server, input),
              R"({"id":1,"jsonrpc":"2.0","result":{}})"
              "\n"
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
              "\n"
              R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Nothing to erase.",)"
              R"("type":"text"}],"isError":true}})"
              "\n"
              R"({"id":3,"jsonrpc":"2.0","result":{}})"
              "\n");
    EXPECT_EQ(runLoop(server, ""), "");
}

TEST(MCPServerLoop, WritesLongRepliesWhole) {
    // Far larger than a pipe's buffer, so the reply needs many partial writes.
    const std::string big(1 << 20, 'x');
    // The handler captures big by reference, and big lives until the end of this test, beyond the
    // server's use.
    MCPServer server(
        "s", "1", std::nullopt,
        ActionRegistry({AgentAction{"big", "Big", "", Schema::object({}), true, false,
                                    [&](const Arguments&) { return ActionResult(big); }}}));
    std::string request = R"({"id":1,"method":"tools/call","params":{"name":"big"}})"
                          "\n";
    auto output = runLoop(server, request + request);
    auto first = output.find('\n');
    ASSERT_NE(first, std::string::npos);
    // Two identical requests must give two identical whole lines. If the first line has n
    // characters, the output must be exactly 2(n+1) long, so neither reply was cut short or mixed
    // with the other.
    EXPECT_EQ(output.size(), 2 * (first + 1));
    auto reply = JSONValue::parse(output.substr(0, first));
    EXPECT_EQ((*(*reply["result"])["content"]).arrayPtr()->at(0)["text"], JSONValue(big));
}

// The first request is over 300000 bytes, so run has to keep gathering input until the newline.
// The request that follows in the same input must still get its answer.
TEST(MCPServerLoop, ReadsLinesLongerThanOneRead) {
    auto server = makeServer();
    const std::string path(300000, 'p');
    auto output = runLoop(server, R"({"id":1,"method":"tools/call","params":{"name":"echo",)"
                                  R"("arguments":{"paths":[")" +
                                      path + R"("]}}})" + "\n" + R"({"id":2,"method":"ping"})");
    auto first = output.find('\n');
    ASSERT_NE(first, std::string::npos);
    auto reply = JSONValue::parse(output.substr(0, first));
    EXPECT_EQ((*(*reply["result"])["structuredContent"])["paths"], JSONValue::array({path}));
    EXPECT_EQ(output.substr(first + 1), R"({"id":2,"jsonrpc":"2.0","result":{}})"
                                        "\n");
}

// The output's read end is closed before run starts, so no reply can be delivered. The test passes
// only if run then returns.
TEST(MCPServerLoop, AClosedOutputEndsTheLoop) {
    auto server = makeServer();
    Pipe in, out;
    out.read.reset();
    std::string requests;
    for (int i = 0; i < 100; ++i) {
        requests += R"({"id":1,"method":"ping"})"
                    "\n";
    }
    // The assertion requires the whole batch of a hundred pings to go into the pipe in one write.
    // The input end is never closed afterwards.
    ASSERT_EQ(::write(in.write.get(), requests.data(), requests.size()),
              static_cast<ssize_t>(requests.size()));
    // The input stays open: only the failed write can end the loop.
    server.run(in.read.get(), out.write.get());
    SUCCEED();
}
