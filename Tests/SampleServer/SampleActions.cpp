/*
 * Defines the four actions of the sample server and packs them into the one registry the agent
 * front ends serve. Each action takes parsed Arguments and returns an ActionResult made of a
 * human-readable text and a JSON object. A platform::SystemError from a file call is rethrown as
 * ActionError, whose message the front end prints after "error: ". read_text and show_process only
 * read, write_text writes a file and refuses an existing path unless overwrite is set, and
 * always_fail throws at once.
 */
#include "SampleActions.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/SystemError.hpp"
#include "SorvCore/AgentCLI.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sample {

namespace fs = std::filesystem;
using sorv::ActionError;
using sorv::ActionResult;
using sorv::AgentAction;
using sorv::Arguments;
using sorv::JSONValue;
namespace Schema = sorv::Schema;

namespace {

// Reads the whole file and counts newline characters, so a last line without a newline is not
// counted: "a\nb" gives 3 bytes and 1 line.
ActionResult readText(const Arguments& arguments) {
    fs::path path = arguments.string("path");
    try {
        auto text = platform::readFile(path);
        auto lines = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
        return ActionResult(text, JSONValue::object({{"path", path.string()},
                                                     {"bytes", static_cast<double>(text.size())},
                                                     {"lines", lines}}));
    } catch (const platform::SystemError& error) {
        // Only SystemError is translated here; the text of the failed read becomes the action's
        // error message.
        throw ActionError(error.what());
    }
}

ActionResult writeText(const Arguments& arguments) {
    fs::path path = arguments.string("path");
    auto text = arguments.optionalString("text").value_or("");
    auto repeat = arguments.numberIfPresent("repeat").value_or(1);
    // repeat is a double, and the negated range test also rejects NaN. A fraction such as 2.7
    // passes and is truncated to 2 by the cast in the loop below.
    if (!(repeat >= 1 && repeat <= 1000)) {
        throw ActionError("'repeat' must be between 1 and 1000.");
    }
    bool overwrite = arguments.boolean("overwrite", false);
    std::error_code error;
    // symlink_status does not follow links, so a dangling symlink also counts as existing. A
    // failed status call is reported through error rather than thrown, and it counts as absent.
    if (!overwrite && fs::exists(fs::symlink_status(path, error))) {
        throw ActionError("'" + path.string() + "' exists already; pass overwrite to replace it.");
    }
    std::string contents;
    // A missing text writes an empty file. "hi\n" with repeat 2 gives 6 bytes.
    for (int i = 0; i < static_cast<int>(repeat); ++i) {
        contents += text;
    }
    try {
        platform::writeFileAtomically(path, contents);
    } catch (const platform::SystemError& failure) {
        throw ActionError(failure.what());
    }
    return ActionResult("Wrote " + std::to_string(contents.size()) + " bytes to " + path.string(),
                        JSONValue::object({{"path", path.string()},
                                           {"bytes", static_cast<double>(contents.size())}}));
}

// Lets process-level tests see the English re-launch from inside: the environment it set and
// the argument list the process was started with.
ActionResult showProcess(const Arguments&) {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    JSONValue::Array commandLine;
    std::size_t start = 0;
    while (start < raw.size()) {
        // Arguments in /proc/self/cmdline are separated by NUL bytes. If the last one has no
        // trailing NUL, find returns npos, substr takes the rest and start jumps to the end. For
        // example "a\0b\0" gives ["a","b"].
        auto end = raw.find('\0', start);
        commandLine.emplace_back(raw.substr(start, end - start));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    JSONValue::Object environment;
    for (const char* name : {"LC_ALL", "LANGUAGE", "SORV_USER_LOCALE", "SORV_USER_LANGS"}) {
        const char* value = std::getenv(name);
        // An unset variable becomes JSON null rather than being left out, so tests can tell unset
        // from empty.
        environment.emplace(name, value ? JSONValue(value) : JSONValue());
    }
    JSONValue::Array languages;
    for (const auto& language : sorv::sorvUserLanguages()) {
        languages.emplace_back(language);
    }
    return ActionResult("process", JSONValue::object({{"commandLine", JSONValue(commandLine)},
                                                      {"environment", JSONValue(environment)},
                                                      {"userLocale", sorv::sorvUserLocale()},
                                                      {"userLanguages", JSONValue(languages)}}));
}

} // namespace

// The list command prints the actions in this order. The second flag after the schema is set only
// for write_text, the one action the list output marks as changing files.
sorv::ActionRegistry registry() {
    return sorv::ActionRegistry({
        AgentAction{"read_text", "Read Text", "Reads a text file and counts its lines.",
                    Schema::object({{"path", Schema::string("The file to read.")}}, {"path"}), true,
                    false, readText},
        AgentAction{"write_text", "Write Text",
                    "Writes a text file, replacing it only when asked to.",
                    Schema::object({{"path", Schema::string("The file to write.")},
                                    {"text", Schema::string("The text to write.")},
                                    {"repeat", Schema::integer("How many times to write it.")},
                                    {"overwrite", Schema::boolean("Replace an existing file.")}},
                                   {"path"}),
                    false, true, writeText},
        AgentAction{"always_fail", "Always Fail", "Fails every time, for tests of failure paths.",
                    Schema::object({}), true, false,
                    [](const Arguments&) -> ActionResult {
                        // The explicit ActionResult return type gives the lambda the handler's
                        // signature even though it never returns.
                        throw ActionError("This action always fails.");
                    }},
        AgentAction{"show_process", "Show Process",
                    "Shows the command line and language settings of this process.",
                    Schema::object({}), true, false, showProcess},
    });
}

} // namespace sample
