#pragma once

#include "SorvCore/AgentAction.hpp"
#include "SorvCore/JSONValue.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sorv {

/// Offers the actions of a registry as the tools of a Model Context Protocol server:
/// newline-delimited JSON-RPC 2.0, strictly one request at a time, notifications never
/// answered. Immutable after construction.
class MCPServer {
public:
    /// The protocol versions the server speaks; the first is the one answered when the client
    /// asks for none or for one not listed.
    static constexpr std::array<std::string_view, 3> supportedVersions{"2025-06-18", "2025-03-26",
                                                                       "2024-11-05"};

    MCPServer(std::string name, std::string version, std::optional<std::string> instructions,
              ActionRegistry registry);

    /// The loop over standard input and output; returns when the input ends or the output is
    /// closed.
    void runStdio() const;
    /// The same loop over any pair of descriptors. Each reply goes out whole, as one line;
    /// SIGPIPE is ignored from here on so that a closed output ends the loop instead of the
    /// process.
    void run(int inputFd, int outputFd) const;

    /// One input line -> the reply line without its line feed, or none. Never throws.
    std::optional<std::string> handle(std::string_view line) const;
    /// The complete reply object (success or error envelope) for one request. Never throws.
    JSONValue respond(const JSONValue& id, const std::string& method,
                      const JSONValue::Object& params) const;

    static JSONValue result(const JSONValue& id, JSONValue result);
    static JSONValue error(const JSONValue& id, int code, const std::string& message);

    const std::string name;
    const std::string version;
    const std::optional<std::string> instructions;
    const ActionRegistry registry;

private:
    JSONValue initializeResult(const JSONValue::Object& params) const;
    JSONValue toolsListResult() const;
    JSONValue toolsCall(const JSONValue& id, const JSONValue::Object& params) const;
};

} // namespace sorv
