#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sorv {

/// An AI client whose JSON configuration file can receive this system's MCP server entry.
struct MCPClientTarget {
    std::string id;                  ///< stable identifier of the client
    std::string displayName;         ///< the client's name as shown to users
    std::filesystem::path configURL; ///< the client's JSON configuration file
    std::string restartHint;         ///< how the client loads the change, in the user's language

    /// The targets below are built anew on each call, reading the home folder and the hint
    /// language at that moment.
    static MCPClientTarget claudeDesktop();
    static MCPClientTarget cursor();
    /// Claude Desktop, then Cursor.
    static std::vector<MCPClientTarget> all();

    bool operator==(const MCPClientTarget&) const = default;
};

} // namespace sorv
