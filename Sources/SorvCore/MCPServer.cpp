/*
 * Serves an ActionRegistry over newline-delimited JSON-RPC 2.0. run reads lines through
 * LineIO::Reader and passes each to handle. handle trims and parses the line, sorts out
 * notifications and malformed requests, and hands the rest to respond. respond dispatches on the
 * method name to initializeResult, toolsListResult or toolsCall. Every reply is built with result
 * or error, so it always echoes the request's id.
 */
#include "SorvCore/MCPServer.hpp"

#include "Platform/Signals.hpp"
#include "SorvCore/LineIO.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace sorv {

namespace {

// The standard JSON-RPC 2.0 error codes placed in an error envelope's "code" member.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// White space and line breaks as UTF-8: ASCII, NEL, the Unicode space separators and the line
// and paragraph separators.
constexpr std::string_view kWhitespace[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::string_view trimWhitespace(std::string_view text) {
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (auto space : kWhitespace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return text;
}

// Builds MCP tool content: an array holding one item of type "text".
JSONValue textContent(const std::string& text) {
    return JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})});
}

} // namespace

MCPServer::MCPServer(std::string name, std::string version, std::optional<std::string> instructions,
                     ActionRegistry registry)
    : name(std::move(name)), version(std::move(version)), instructions(std::move(instructions)),
      registry(std::move(registry)) {}

void MCPServer::runStdio() const {
    // Makes stdio's stdout line-buffered, so anything printed through stdio is flushed at each
    // line feed. The replies themselves bypass stdio and go out through the descriptor.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    run(STDIN_FILENO, STDOUT_FILENO);
}

void MCPServer::run(int inputFd, int outputFd) const {
    // This must happen before the first write, so that a vanished client makes writeWhole fail
    // instead of killing the process.
    platform::ignoreBrokenPipe();
    LineIO::Reader reader(inputFd);
    while (auto line = reader.next()) {
        auto reply = handle(*line);
        // A none reply, such as for a notification or a blank line, writes nothing.
        if (reply && !LineIO::writeWhole(outputFd, *reply + '\n')) {
            // The client has gone; nobody is left to answer.
            return;
        }
    }
}

std::optional<std::string> MCPServer::handle(std::string_view line) const {
    try {
        auto text = trimWhitespace(line);
        if (text.empty()) {
            return std::nullopt;
        }
        JSONValue message;
        try {
            message = JSONValue::parse(text);
        } catch (const std::exception&) {
            // Unparsable text has no readable id, so the error carries a null id.
            return error(nullptr, kParseError, "Parse error").jsonLine();
        }
        const auto* members = message.objectPtr();
        // Any top-level value that is not an object, such as an array, is answered as a parse
        // error with a null id.
        if (!members) {
            return error(nullptr, kParseError, "Parse error").jsonLine();
        }
        auto id = members->find("id");
        auto method = members->find("method");
        // Without a string method the message is not a valid request. It is rejected only when it
        // has an id to answer to; with no id, nothing is sent back.
        if (method == members->end() || !method->second.stringPtr()) {
            if (id == members->end()) {
                return std::nullopt;
            }
            return error(id->second, kInvalidRequest, "Invalid Request").jsonLine();
        }
        // A valid method without an id is a notification, which is never answered even when the
        // method is unknown.
        if (id == members->end()) {
            return std::nullopt;
        }
        auto params = members->find("params");
        static const JSONValue::Object noParams;
        // A params member that is missing or not an object is treated as empty, so the handlers
        // always receive an object.
        const auto* paramMembers = params == members->end() ? nullptr : params->second.objectPtr();
        auto reply = respond(id->second, *method->second.stringPtr(),
                             paramMembers ? *paramMembers : noParams);
        auto printed = reply.jsonLine();
        if (printed == "null") {
            // A reply that JSON cannot hold (a non-finite number or a text that is not UTF-8 in
            // an action's data) must still answer the request, or the client waits forever.
            return error(id->second, kInternalError, "Internal error").jsonLine();
        }
        return printed;
    } catch (...) {
        // Only memory exhaustion gets here; the loop goes on with the next line.
        return std::nullopt;
    }
}

JSONValue MCPServer::respond(const JSONValue& id, const std::string& method,
                             const JSONValue::Object& params) const {
    // Each method handler runs inside this try, so a throw from any of them becomes an Internal
    // error envelope carrying the exception's text instead of escaping.
    try {
        if (method == "initialize") {
            return result(id, initializeResult(params));
        }
        if (method == "ping") {
            return result(id, JSONValue(JSONValue::Object{}));
        }
        if (method == "tools/list") {
            return result(id, toolsListResult());
        }
        if (method == "tools/call") {
            return toolsCall(id, params);
        }
        return error(id, kMethodNotFound, "Method not found: " + method);
    } catch (const std::exception& failure) {
        return error(id, kInternalError, failure.what());
    } catch (...) {
        return error(id, kInternalError, "Internal error");
    }
}

// The success envelope. The id is echoed exactly as the client sent it, whether string, number or
// null.
JSONValue MCPServer::result(const JSONValue& id, JSONValue result) {
    return JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The error envelope, with the code and message nested under "error".
JSONValue MCPServer::error(const JSONValue& id, int code, const std::string& message) {
    return JSONValue::object(
        {{"jsonrpc", "2.0"},
         {"id", id},
         {"error", JSONValue::object({{"code", code}, {"message", message}})}});
}

JSONValue MCPServer::initializeResult(const JSONValue::Object& params) const {
    std::string requested;
    if (auto found = params.find("protocolVersion"); found != params.end()) {
        requested = found->second.stringValue().value_or("");
    }
    // A missing or non-string protocolVersion becomes "", which never matches the list. Asking for
    // "2025-03-26" echoes it back, while asking for "1999" gets "2025-06-18".
    bool supported = std::find(supportedVersions.begin(), supportedVersions.end(), requested) !=
                     supportedVersions.end();
    JSONValue::Object members{
        {"protocolVersion", supported ? requested : std::string(supportedVersions.front())},
        {"capabilities",
         JSONValue::object({{"tools", JSONValue::object({{"listChanged", false}})}})},
        {"serverInfo", JSONValue::object({{"name", name}, {"version", version}})},
    };
    if (instructions) {
        members.emplace("instructions", *instructions);
    }
    return JSONValue(std::move(members));
}

JSONValue MCPServer::toolsListResult() const {
    JSONValue::Array tools;
    tools.reserve(registry.actions.size());
    for (const auto& action : registry.actions) {
        // One tool per action, in registry order. The title appears both at top level and in the
        // annotations, and openWorldHint is always false.
        tools.push_back(JSONValue::object({
            {"name", action.name},
            {"title", action.title},
            {"description", action.description},
            {"inputSchema", action.inputSchema},
            {"annotations", JSONValue::object({{"title", action.title},
                                               {"readOnlyHint", action.readOnly},
                                               {"destructiveHint", action.destructive},
                                               {"openWorldHint", false}})},
        }));
    }
    return JSONValue::object({{"tools", JSONValue(std::move(tools))}});
}

JSONValue MCPServer::toolsCall(const JSONValue& id, const JSONValue::Object& params) const {
    std::optional<std::string> toolName;
    if (auto found = params.find("name"); found != params.end()) {
        toolName = found->second.stringValue();
    }
    // A missing or non-string name reports "Unknown tool: " with nothing after it.
    if (!toolName || !registry.action(*toolName)) {
        return error(id, kInvalidParams, "Unknown tool: " + toolName.value_or(""));
    }
    JSONValue::Object arguments;
    // Arguments that are not an object are dropped, and the action runs with an empty object.
    if (auto found = params.find("arguments"); found != params.end()) {
        if (const auto* members = found->second.objectPtr()) {
            arguments = *members;
        }
    }
    std::string failure;
    try {
        auto outcome = registry.run(*toolName, arguments);
        JSONValue::Object members{{"content", textContent(outcome.text)}, {"isError", false}};
        // Structured content is added only when the action's data is a JSON object; any other kind
        // is left out.
        if (outcome.data && outcome.data->objectPtr()) {
            members.emplace("structuredContent", *outcome.data);
        }
        return result(id, JSONValue(std::move(members)));
    } catch (const std::exception& thrown) {
        failure = thrown.what();
    } catch (...) {
        failure = "The action failed.";
    }
    // A failing action still yields a JSON-RPC result rather than an error. Its message becomes
    // the text content, with isError set to true.
    return result(id, JSONValue::object({{"content", textContent(failure)}, {"isError", true}}));
}

} // namespace sorv
