/*
 * Runs the registry's actions from a command line or as an MCP server. main picks the mode from
 * the first word: usage, the MCP server on the given descriptors, the version, or an action. For
 * an action, parseArguments turns the remaining words into a JSON object, guided by each
 * property's schema type. useEnglishForAgents records the user's locale and languages in
 * SORV_USER_LOCALE and SORV_USER_LANGS, then sets an English environment and re-executes the
 * program. sorvUserLocale and sorvUserLanguages read those records back, so the user's settings
 * remain reachable after the switch.
 */
#include "SorvCore/AgentCLI.hpp"

#include "Platform/Process.hpp"
#include "SorvCore/LineIO.hpp"
#include "SorvCore/MCPServer.hpp"
#include "SorvCore/SorvL.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace sorv {

namespace {

// compare limits the length to the text, so a text shorter than the prefix is simply unequal, and
// an empty text does not throw.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string lowercased(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// An unset variable never equals anything.
bool environmentEquals(const char* name, const char* expected) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, expected) == 0;
}

// The locale the C library would take for messages: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG.
std::string currentLocale() {
    // An empty value counts as unset; when none of the three is set, the result is "C".
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            return value;
        }
    }
    return "C";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

// Null when the action is null, its schema is not an object, or it has no "properties" object;
// callers treat all of these as having no options.
const JSONValue::Object* propertiesOf(const AgentAction* action) {
    if (!action) {
        return nullptr;
    }
    auto properties = action->inputSchema.objectPtr();
    if (!properties) {
        return nullptr;
    }
    auto found = properties->find("properties");
    return found == properties->end() ? nullptr : found->second.objectPtr();
}

// The key here already has dashes turned into underscores. The options are listed as the schema
// spells them, for example "Unknown option --size for 'crop'. Options: --width, --height".
std::string unknownOption(const std::string& key, const std::string& name,
                          const AgentAction* action) {
    std::string message = "Unknown option --" + key + " for '" + name + "'.";
    auto properties = propertiesOf(action);
    if (!properties || properties->empty()) {
        return message + " It takes no options.";
    }
    std::vector<std::string> options;
    for (const auto& [property, schema] : *properties) {
        options.push_back("--" + property);
    }
    return message + " Options: " + joined(options, ", ");
}

// Error lines bypass the buffered standard output so they can never interleave with it late.
void writeError(int fd, const std::string& message) {
    LineIO::writeWhole(fd, "error: " + message + "\n");
}

} // namespace

namespace AgentCLI {

// Both variables must match exactly; LANG plays no part.
bool isEnglishEnvironment() {
    return environmentEquals("LC_ALL", kEnglishLocale) &&
           environmentEquals("LANGUAGE", kEnglishLanguage);
}

void useEnglishForAgents(int argc, const char* const* argv) {
    // The re-executed process arrives here with both variables already set and returns, so the
    // execv below happens at most once.
    if (isEnglishEnvironment()) {
        return;
    }
    // The user's own settings are recorded once; a parent that set them keeps its values.
    ::setenv("SORV_USER_LOCALE", currentLocale().c_str(), 0);
    ::setenv("SORV_USER_LANGS", joined(SorvL::userLanguages(), ",").c_str(), 0);
    // When either variable cannot be set, re-executing would not bring an English environment, so
    // the process carries on as it is.
    if (::setenv("LC_ALL", kEnglishLocale, 1) != 0 ||
        ::setenv("LANGUAGE", kEnglishLanguage, 1) != 0) {
        return;
    }
    std::string executable;
    try {
        // Never a name from argv[0]: a relative or bare name could start another program.
        executable = platform::selfExecutable().string();
    } catch (const std::exception&) {
        return;
    }
    // The resolved path replaces argv[0], the other words pass unchanged, and the array ends with
    // the null that execv needs. The pointers borrow from executable and argv, both of which live
    // past the execv call.
    std::vector<const char*> arguments{executable.c_str()};
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    ::execv(executable.c_str(), const_cast<char* const*>(arguments.data()));
    // Still here: the English environment is in place for this process, which goes on.
}

int main(const std::vector<std::string>& arguments, const std::string& serverName,
         const std::string& version, const std::optional<std::string>& instructions,
         const ActionRegistry& registry, const Streams& streams) {
    std::ostream& out = streams.output ? *streams.output : std::cout;
    // Any exception, whether from parsing or from the action, becomes one "error:" line on errorFd
    // and exit status 1; every successful path returns 0.
    try {
        const std::string first = arguments.empty() ? std::string() : arguments.front();
        if (arguments.empty() || first == "list" || first == "help" || first == "--help" ||
            first == "-h") {
            out << usageText(serverName, registry) << std::flush;
            return 0;
        }
        if (first == "mcp") {
            // Buffered command-line output is flushed before the server starts, so nothing pending
            // is left to be written later.
            out << std::flush;
            MCPServer server(serverName, version, instructions, registry);
            server.run(streams.mcpInputFd, streams.mcpOutputFd);
            return 0;
        }
        if (first == "--version" || first == "version") {
            out << version << '\n' << std::flush;
            return 0;
        }
        // --json is removed wherever it appears, even where it would be another option's value:
        // "--name --json" leaves --name at the end, giving "Missing value for --name.".
        std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        auto jsonWord = std::remove(rest.begin(), rest.end(), "--json");
        bool json = jsonWord != rest.end();
        rest.erase(jsonWord, rest.end());

        auto parsed = parseArguments(rest, first, registry);
        auto outcome = registry.run(first, parsed);
        if (json) {
            // When the action returned no data, a default-constructed JSONValue fills "data", so
            // the document always has both members.
            auto document = JSONValue::object(
                {{"text", outcome.text}, {"data", outcome.data.value_or(JSONValue())}});
            out << document.prettyJSON() << '\n' << std::flush;
        } else {
            out << outcome.text << '\n' << std::flush;
        }
        return 0;
    } catch (const std::exception& failure) {
        writeError(streams.errorFd, failure.what());
    } catch (...) {
        writeError(streams.errorFd, "The action failed.");
    }
    return 1;
}

JSONValue::Object parseArguments(const std::vector<std::string>& words, const std::string& name,
                                 const ActionRegistry& registry) {
    // A lone word starting with "{" is taken as the whole argument object, so option names are not
    // checked against the schema; errors from JSONValue::parse propagate.
    if (words.size() == 1 && startsWith(words.front(), "{")) {
        auto value = JSONValue::parse(words.front());
        if (const auto* members = value.objectPtr()) {
            return *members;
        }
        throw ActionError("JSON arguments must be an object.");
    }
    const AgentAction* action = registry.action(name);
    JSONValue::Object object;
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        if (!startsWith(word, "--")) {
            throw ActionError("Unexpected argument '" + word + "'. Use --key value.");
        }
        std::string key = word.substr(2);
        // Dashes become underscores, so --max-size matches the property max_size, and the
        // underscored key is the one stored.
        std::replace(key.begin(), key.end(), '-', '_');
        auto type = registry.propertyType(name, key);
        if (!type) {
            throw ActionError(unknownOption(key, name, action));
        }
        bool isLast = i + 1 == words.size();
        // A boolean option takes a value only when the next word is not another option: "--force
        // --dry" sets force to true, while "--force no" sets it to false.
        if (*type == "boolean" && (isLast || startsWith(words[i + 1], "--"))) {
            object.insert_or_assign(key, true);
            i += 1;
            continue;
        }
        if (isLast) {
            throw ActionError("Missing value for --" + key + ".");
        }
        const std::string& value = words[i + 1];
        std::size_t next = i + 2;
        if (*type == "number" || *type == "integer") {
            // The reading is strict: " 5" and "1,5" both fail here, although readNumber would
            // accept them.
            auto number = readWholeNumber(value);
            if (!number) {
                throw ActionError("--" + key + " must be a number.");
            }
            object.insert_or_assign(key, *number);
        } else if (*type == "boolean") {
            auto lower = lowercased(value);
            // Unlike Arguments::boolean, "y" reads as false here.
            object.insert_or_assign(key, lower == "1" || lower == "true" || lower == "yes");
        } else if (*type == "array") {
            // A value starting with "[" replaces the whole list. Otherwise this word and every
            // following non-option word are appended to the list from any earlier use of the same
            // option, so "--tag a b --tag c" gives ["a", "b", "c"].
            if (startsWith(value, "[")) {
                object.insert_or_assign(key, JSONValue::parse(value));
            } else {
                JSONValue::Array elements;
                if (auto earlier = object.find(key); earlier != object.end()) {
                    if (const auto* list = earlier->second.arrayPtr()) {
                        elements = *list;
                    }
                }
                elements.emplace_back(value);
                while (next < words.size() && !startsWith(words[next], "--")) {
                    elements.emplace_back(words[next]);
                    ++next;
                }
                object.insert_or_assign(key, JSONValue(std::move(elements)));
            }
        } else if (*type == "object") {
            object.insert_or_assign(key, JSONValue::parse(value));
        } else {
            // String properties and any other schema type take the word verbatim.
            object.insert_or_assign(key, value);
        }
        // next steps past the consumed value and any extra list words.
        i = next;
    }
    return object;
}

// Actions that are not read-only get " *", which the footer explains. A property without a string
// type is shown as <value>, and one without a string description gets an empty one.
std::string usageText(const std::string& serverName, const ActionRegistry& registry) {
    std::string text = serverName + " \u2014 commands:\n";
    text += "  mcp    run as MCP server (stdio)\n";
    text += "  list   show actions\n";
    text += "\n";
    for (const auto& action : registry.actions) {
        text += "  " + action.name + (action.readOnly ? "" : " *") + "\n";
        text += "      " + action.description + "\n";
        if (const auto* properties = propertiesOf(&action)) {
            for (const auto& [property, schema] : *properties) {
                auto type = schema["type"];
                auto description = schema["description"];
                std::string typeText = type && type->stringPtr() ? *type->stringPtr() : "value";
                std::string descriptionText =
                    description && description->stringPtr() ? *description->stringPtr() : "";
                text += "      --" + property + " <" + typeText + ">  " + descriptionText + "\n";
            }
        }
    }
    text += "\n";
    text += "  * = changes files. Add --json for JSON output.\n";
    return text;
}

void printUsage(const std::string& serverName, const ActionRegistry& registry) {
    std::cout << usageText(serverName, registry) << std::flush;
}

} // namespace AgentCLI

// The value recorded before the English switch is preferred, even when it is empty; otherwise the
// current environment's locale is used.
std::string sorvUserLocale() {
    if (const char* recorded = std::getenv("SORV_USER_LOCALE")) {
        return recorded;
    }
    return currentLocale();
}

// Splits the recorded comma list and drops empty pieces, so ",en,,de," gives ["en", "de"]. A
// recorded but empty value gives no languages rather than asking SorvL.
std::vector<std::string> sorvUserLanguages() {
    const char* recorded = std::getenv("SORV_USER_LANGS");
    if (!recorded) {
        return SorvL::userLanguages();
    }
    std::vector<std::string> languages;
    std::string_view rest = recorded;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (!piece.empty()) {
            languages.emplace_back(piece);
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return languages;
}

} // namespace sorv
