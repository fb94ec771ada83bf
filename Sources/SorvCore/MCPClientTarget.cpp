/*
 * Builds the client targets that can receive this system's MCP server entry. Each pairs a fixed
 * identifier and display name with a configuration path under the current home folder. Each also
 * carries a restart hint chosen through sorvL, so the hint follows the process language.
 */
#include "SorvCore/MCPClientTarget.hpp"

#include "Platform/Environment.hpp"
#include "SorvCore/SorvL.hpp"

namespace sorv {

MCPClientTarget MCPClientTarget::claudeDesktop() {
    return {"claude-desktop", "Claude Desktop",
            platform::homeDirectory() / ".config/Claude/claude_desktop_config.json",
            sorvL("Quit and reopen Claude Desktop to load the new tools.",
                  "Thoát rồi mở lại Claude Desktop để nạp công cụ mới.")};
}

MCPClientTarget MCPClientTarget::cursor() {
    return {"cursor", "Cursor", platform::homeDirectory() / ".cursor/mcp.json",
            sorvL("Cursor picks up the change automatically (or restart it).",
                  "Cursor tự nhận thay đổi (hoặc mở lại Cursor).")};
}

std::vector<MCPClientTarget> MCPClientTarget::all() {
    return {claudeDesktop(), cursor()};
}

} // namespace sorv
