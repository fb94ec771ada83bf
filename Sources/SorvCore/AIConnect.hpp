#pragma once

#include "SorvCore/MCPClientTarget.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// Registers this system's MCP server with AI clients by editing their configuration files,
/// and judges whether the application sits where those clients will keep finding it.
/// Synchronous; runs on the caller's thread.
namespace sorv::AIConnect {

/// Why the application's location is unfit for registering it; no value means it is fit.
enum class LocationProblem { runningFromDiskImage, translocated, notInApplications };

struct AppLocation {
    std::filesystem::path url; ///< the location to use
    std::optional<LocationProblem> problem;

    bool operator==(const AppLocation&) const = default;
};

/// The members of a client's configuration file. Integers are held exactly (64-bit). Any
/// other number is held as its text in the file, as a binary value of subtype
/// `numberTextSubtype`, so that rewriting the file gives every number back as it was written.
using Config = nlohmann::json::object_t;
inline constexpr std::uint8_t numberTextSubtype = 'N';

/// The program `named` that is installed beside the application executable, below the
/// location `appLocation` gives for it (its problem is ignored).
std::filesystem::path bundledCLI(const std::string& named,
                                 const std::filesystem::path& application);
/// The same for the running executable.
std::filesystem::path bundledCLI(const std::string& named);

/// Where the application executable `application` really lives, and what is wrong with that
/// place. A translocated location is replaced by the original when it can be found.
AppLocation appLocation(const std::filesystem::path& application);

/// The location the user launched for a translocated one: for an AppImage mount, $APPIMAGE
/// when it is set to an absolute path. None otherwise.
std::optional<std::filesystem::path> originalPath(const std::filesystem::path& translocated);

/// Plain, case-sensitive prefix tests, the first that holds decides: translocated
/// ("/AppTranslocation/" anywhere, or an AppImage mount under "/tmp/.mount_"); a disk image
/// or removable volume ("/Volumes/", "/media/", "/run/media/", "/mnt/"); fit ("/Applications/",
/// <home>/Applications/, "/usr/", "/opt/", <home>/.local/); otherwise not in Applications.
std::optional<LocationProblem> classify(const std::string& path, const std::string& home);

/// The configuration file's members: none when the file does not exist or is empty. Throws
/// ActionError naming the file when it cannot be read, is not JSON or is not an object.
Config readConfig(const std::filesystem::path& file);

/// Writes the members pretty-printed (two-space indent, " : " between key and value, keys
/// sorted, slashes unescaped) as a whole, atomically, through a symbolic link to the file it
/// names, keeping the file's permission bits. An existing file is first copied to the same
/// name with ".bak" appended (same permission bits); when that copy fails nothing is written.
/// Throws ActionError.
void writeConfig(const Config& config, const std::filesystem::path& file);

/// Sets mcpServers.<serverName> to {"args": args, "command": command} and keeps everything
/// else. Throws ActionError; a file that cannot be read is never written.
void install(const std::string& serverName, const std::filesystem::path& command,
             const std::vector<std::string>& args, const MCPClientTarget& target);

/// Removes mcpServers.<serverName>; writes nothing when it is absent. Throws ActionError.
void uninstall(const std::string& serverName, const MCPClientTarget& target);

/// Whether mcpServers.<serverName> exists; false for any file that cannot be read as an object.
bool isInstalled(const std::string& serverName, const MCPClientTarget& target) noexcept;

/// The Claude Code command that registers the server, the program's path in double quotes.
/// Characters that a POSIX shell expands inside double quotes (", \, $, `) are escaped.
std::string claudeCodeCommand(const std::string& serverName, const std::filesystem::path& command);

} // namespace sorv::AIConnect
