#pragma once

#include "SorvCore/AgentAction.hpp"
#include "SorvCore/JSONValue.hpp"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace sorv {

/// Turns a command-line program into a front end for an ActionRegistry: usage, version, the MCP
/// server, or one action run from `--key value` options or one JSON object.
namespace AgentCLI {

/// Where main() writes and reads. The defaults are the process's own streams; tests hand in
/// their own.
struct Streams {
    /// Results, the usage text and the version (buffered standard output).
    std::ostream* output = nullptr; // nullptr: std::cout
    /// Error lines go straight to this descriptor.
    int errorFd = STDERR_FILENO;
    /// The MCP loop reads requests here and writes replies here, one write per line.
    int mcpInputFd = STDIN_FILENO;
    int mcpOutputFd = STDOUT_FILENO;
};

/// The environment the agent roads run in so that every text they print is English whatever
/// the user's language. A process whose environment already holds both never re-launches.
inline constexpr const char* kEnglishLocale = "C.UTF-8"; // LC_ALL
inline constexpr const char* kEnglishLanguage = "en";    // LANGUAGE

/// Whether LC_ALL and LANGUAGE already hold the English values.
bool isEnglishEnvironment();

/// Called first thing by the program, before anything is printed. Unless the environment is
/// English already, records the user's locale and languages in SORV_USER_LOCALE and
/// SORV_USER_LANGS (never overwriting a set variable), sets LC_ALL and LANGUAGE to the English
/// values and replaces the process by /proc/self/exe with the same arguments. When that
/// replacement fails, the process goes on with the English environment in place.
void useEnglishForAgents(int argc, const char* const* argv);

/// Runs one argument list (without the program's own path): usage, version, mcp or one action.
/// Returns 0 on success and 1 on failure; never throws.
int main(const std::vector<std::string>& arguments, const std::string& serverName,
         const std::string& version, const std::optional<std::string>& instructions,
         const ActionRegistry& registry, const Streams& streams = {});

/// Reads the argument object of one action from its option words. Throws ActionError, or
/// JSONParseError for a malformed JSON value.
JSONValue::Object parseArguments(const std::vector<std::string>& words, const std::string& action,
                                 const ActionRegistry& registry);

/// The usage text generated from the registry, every line ending in a line feed.
std::string usageText(const std::string& serverName, const ActionRegistry& registry);
/// Writes usageText to standard output.
void printUsage(const std::string& serverName, const ActionRegistry& registry);

} // namespace AgentCLI

/// The user's locale identifier as it was before the English re-launch: SORV_USER_LOCALE when
/// set (also when empty), else LC_ALL, LC_MESSAGES or LANG, else "C".
std::string sorvUserLocale();

/// The user's preferred languages as they were before the English re-launch: SORV_USER_LANGS
/// split at commas (empty pieces dropped) when set, else the languages of LANGUAGE or the
/// locale.
std::vector<std::string> sorvUserLanguages();

} // namespace sorv
