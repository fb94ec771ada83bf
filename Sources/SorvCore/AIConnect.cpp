/*
 * Reads, edits and writes MCP client JSON configuration files, and works out where the application
 * is running from. readConfig parses through ConfigReader, which keeps fractional numbers as their
 * source text in binary values of numberTextSubtype; print writes those back unchanged, so a read
 * followed by writeConfig keeps the file's number spellings. writeConfig encodes first, then makes
 * a .bak copy of the existing file, then replaces the file that a symbolic link names. install,
 * uninstall and isInstalled read and edit only the "mcpServers" object. appLocation and classify
 * decide whether the executable sits in an acceptable install folder.
 */
#include "SorvCore/AIConnect.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Environment.hpp"
#include "Platform/Process.hpp"
#include "Platform/SystemError.hpp"
#include "SorvCore/AgentAction.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace sorv::AIConnect {

namespace {

// Deeper files are refused rather than risking the stack while printing them back.
constexpr size_t kMaxDepth = 512;

std::string fileName(const fs::path& file) {
    return file.filename().string();
}

// Builds the document from the reader's events so that numbers with a fraction or an
// exponent keep the text they were written with.
class ConfigReader {
public:
    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool value) { return put(value) != nullptr; }
    bool number_integer(json::number_integer_t value) { return put(value) != nullptr; }
    bool number_unsigned(json::number_unsigned_t value) { return put(value) != nullptr; }
    // The parsed double is discarded; only the text as written is kept, so "1.50" and "1e3" are
    // written back as they were.
    bool number_float(json::number_float_t, const json::string_t& text) {
        return put(json::binary(json::binary_t::container_type(text.begin(), text.end()),
                                numberTextSubtype)) != nullptr;
    }
    bool string(json::string_t& value) { return put(std::move(value)) != nullptr; }
    // Returning false stops the parse; JSON text itself never produces binary values.
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::object()); }
    // The key is held until its value arrives, and that value's put stores it under this key.
    bool key(json::string_t& key) {
        key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    // Saves the byte position so that the message can name a line and column.
    bool parse_error(std::size_t position, const std::string&, const json::exception&) {
        errorPosition_ = position;
        return false;
    }

    json& root() { return root_; }
    bool tooDeep() const { return tooDeep_; }
    std::optional<size_t> errorPosition() const { return errorPosition_; }

private:
    // Returns the stored value's address, which open keeps as the new container. An array's
    // earlier elements are never reached again once a later element is pushed, so a reallocation
    // cannot leave a stale pointer on the stack.
    json* put(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        // A key that appears twice keeps only its last value.
        json& slot = parent.get_ref<json::object_t&>()[key_];
        slot = std::move(value);
        return &slot;
    }
    bool open(json container) {
        // Stops the parse at kMaxDepth open containers, before nesting that print would refuse.
        if (stack_.size() >= kMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json root_;
    std::vector<json*> stack_;
    std::string key_;
    bool tooDeep_ = false;
    std::optional<size_t> errorPosition_;
};

// Line and column (both from 1) of the byte before `position`, where the reader stopped.
std::pair<size_t, size_t> lineAndColumn(const std::string& bytes, size_t position) {
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < std::min(position, bytes.size()); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, std::max<size_t>(column, 1)};
}

ActionError notValidJSON(const fs::path& file, const std::string& bytes, size_t position) {
    auto [line, column] = lineAndColumn(bytes, position);
    return ActionError(fileName(file) + " is not valid JSON (line " + std::to_string(line) +
                       ", column " + std::to_string(column) + "); not touching it.");
}

struct EncodeError {
    std::string reason;
};

std::string quoted(const std::string& text) {
    try {
        // The strict handler throws on invalid UTF-8 instead of replacing bytes, so the file is
        // left alone.
        return json(text).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::type_error&) {
        throw EncodeError{"a text in it is not valid UTF-8"};
    }
}

// Writes objects and arrays with two spaces per level and " : " between key and value; empty
// containers stay on one line.
void print(const json& value, size_t depth, std::string& out) {
    if (depth > kMaxDepth) {
        throw EncodeError{"it is nested too deeply"};
    }
    std::string indent(2 * depth, ' ');
    switch (value.type()) {
    case json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
            out += first ? "" : ",\n";
            first = false;
            out += indent + "  " + quoted(key) + " : ";
            print(member, depth + 1, out);
        }
        out += "\n" + indent + "}";
        return;
    }
    case json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const json& element : value) {
            out += first ? "" : ",\n";
            first = false;
            out += indent + "  ";
            print(element, depth + 1, out);
        }
        out += "\n" + indent + "]";
        return;
    }
    case json::value_t::string:
        out += quoted(value.get_ref<const std::string&>());
        return;
    // Only number text kept by ConfigReader is written, byte for byte; any other binary value is
    // refused.
    case json::value_t::binary: {
        const json::binary_t& bytes = value.get_binary();
        if (!bytes.has_subtype() || bytes.subtype() != numberTextSubtype) {
            throw EncodeError{"it holds binary data"};
        }
        out.append(bytes.begin(), bytes.end());
        return;
    }
    case json::value_t::number_float:
        // NaN and infinity have no JSON form.
        if (!std::isfinite(value.get<double>())) {
            throw EncodeError{"it holds a number that is not finite"};
        }
        [[fallthrough]];
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::null:
        out += value.dump();
        return;
    case json::value_t::discarded:
        throw EncodeError{"it holds a discarded value"};
    }
}

bool hasPrefix(const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix);
}

// App Translocation, or the read-only mount an AppImage runs from.
bool isTranslocated(const std::string& path) {
    // Both kinds of path are temporary copies and not where the application really lives.
    return path.find("/AppTranslocation/") != std::string::npos || hasPrefix(path, "/tmp/.mount_");
}

// Copies `file` (the file a link names) to `backup`, with the same permission bits, replacing
// whatever entry has that name unless it is a folder: a folder is never removed, and the copy
// then fails.
void makeBackup(const fs::path& file, const fs::path& backup, mode_t mode) {
    // The contents are written and synced under a temporary name before publishReplace puts them
    // at `backup`.
    std::string bytes = platform::readFile(file);
    fs::path folder = backup.parent_path().empty() ? fs::path(".") : backup.parent_path();
    platform::TempFile copy = platform::TempFile::create(folder, backup.filename().string());
    copy.write(bytes);
    copy.setMode(mode);
    copy.sync();
    copy.publishReplace(backup);
}

// The file that writing through `file` reaches: a symbolic link, even one whose file does not
// exist yet, stays a link and the file it names receives the contents.
fs::path writeTarget(const fs::path& file) {
    // A relative link target is resolved against the link's own folder. The walk stops at the
    // first entry that is not a link, at a link that cannot be read, or after 40 hops.
    fs::path path = file;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            break;
        }
        fs::path next = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

} // namespace

// The named tool is looked for in the folder of the application's real location, so a translocated
// run is mapped back first.
fs::path bundledCLI(const std::string& named, const fs::path& application) {
    return appLocation(application).url.parent_path() / named;
}

fs::path bundledCLI(const std::string& named) {
    return bundledCLI(named, platform::selfExecutable());
}

AppLocation appLocation(const fs::path& application) {
    fs::path location = application;
    // A mount with no recoverable original is returned unchanged with the translocated problem,
    // without classify.
    if (isTranslocated(application.string())) {
        std::optional<fs::path> original = originalPath(application);
        if (!original) {
            return {application, LocationProblem::translocated};
        }
        location = *original;
    }
    std::string home = platform::homeDirectory().lexically_normal().string();
    // Trailing slashes are trimmed so that home + "/Applications/" has no doubled slash; for
    // example, "/home/a/" becomes "/home/a". "/" itself stays.
    while (home.size() > 1 && home.ends_with('/')) {
        home.pop_back();
    }
    return {location, classify(location.string(), home)};
}

std::optional<fs::path> originalPath(const fs::path& translocated) {
    // Only AppImage mounts have a recoverable original, taken from the APPIMAGE variable, and only
    // when that value is an absolute path.
    if (!hasPrefix(translocated.string(), "/tmp/.mount_")) {
        return std::nullopt;
    }
    std::optional<std::string> image = platform::environment("APPIMAGE");
    if (!image || !fs::path(*image).is_absolute()) {
        return std::nullopt;
    }
    return fs::path(*image).lexically_normal();
}

// Order matters: translocation is checked before removable-volume folders, and both before the
// accepted install folders; any other path counts as not in Applications.
std::optional<LocationProblem> classify(const std::string& path, const std::string& home) {
    if (isTranslocated(path)) {
        return LocationProblem::translocated;
    }
    for (const char* volumes : {"/Volumes/", "/media/", "/run/media/", "/mnt/"}) {
        if (hasPrefix(path, volumes)) {
            return LocationProblem::runningFromDiskImage;
        }
    }
    for (const std::string& fit : {std::string("/Applications/"), home + "/Applications/",
                                   std::string("/usr/"), std::string("/opt/"), home + "/.local/"}) {
        if (hasPrefix(path, fit)) {
            return std::nullopt;
        }
    }
    return LocationProblem::notInApplications;
}

Config readConfig(const fs::path& file) {
    struct stat info {};
    // A missing file, or a missing folder on its path, reads as an empty configuration; any other
    // stat failure falls through to readFile, which reports it.
    if (::stat(file.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return {};
    }
    std::string bytes;
    try {
        bytes = platform::readFile(file);
    } catch (const platform::SystemError& error) {
        throw ActionError(error.what());
    }
    // An empty file is treated like a missing one.
    if (bytes.empty()) {
        return {};
    }
    ConfigReader reader;
    if (!json::sax_parse(bytes, &reader)) {
        if (reader.tooDeep()) {
            throw ActionError(fileName(file) + " is nested too deeply to read; not touching it.");
        }
        // When the reader gave no position, the error is put at the end of the bytes.
        throw notValidJSON(file, bytes, reader.errorPosition().value_or(bytes.size()));
    }
    if (!reader.root().is_structured()) {
        // A document must open with an object or an array: a lone number, text, true, false
        // or null is not a configuration file at all.
        size_t start = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        // The + 1 makes lineAndColumn, which reports the byte before the position, point at that
        // first byte.
        throw notValidJSON(file, bytes, bytes.find_first_not_of(" \t\n\r", start) + 1);
    }
    if (!reader.root().is_object()) {
        throw ActionError(fileName(file) + " is not a JSON object; not touching it.");
    }
    return std::move(reader.root().get_ref<json::object_t&>());
}

void writeConfig(const Config& config, const fs::path& file) {
    fs::path folder = file.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            throw ActionError("Could not create the folder " + folder.string() + ": " +
                              error.message());
        }
    }
    // Encoded before the copy is made, so that a value that cannot be written leaves both
    // files as they were.
    std::string bytes;
    try {
        print(json(config), 0, bytes);
    } catch (const EncodeError& error) {
        throw ActionError("Could not write " + fileName(file) + ": " + error.reason + ".");
    }
    try {
        struct stat info {};
        // stat follows links, so the backup copies the contents of the file a link names, and that
        // file's permission bits.
        if (::stat(file.c_str(), &info) == 0) {
            fs::path backup = file;
            backup += ".bak";
            // Only the permission bits, including setuid, setgid and sticky, are passed on; the
            // file-type bits are dropped.
            makeBackup(file, backup, info.st_mode & 07777);
        } else if (errno != ENOENT) {
            platform::throwSystemError("Could not read " + file.string());
        }
        // Written through writeTarget so that a configuration reached by a symbolic link keeps the
        // link.
        platform::writeFileAtomically(writeTarget(file), bytes);
    } catch (const platform::SystemError& error) {
        throw ActionError(error.what());
    }
}

void install(const std::string& serverName, const fs::path& command,
             const std::vector<std::string>& args, const MCPClientTarget& target) {
    Config config = readConfig(target.configURL);
    json servers = json::object();
    // A missing "mcpServers" member, or one that is not an object, is replaced by a new object.
    if (auto found = config.find("mcpServers");
        found != config.end() && found->second.is_object()) {
        servers = std::move(found->second);
    }
    // An existing entry under `serverName` is replaced whole, so members it had beyond command and
    // args are lost.
    servers[serverName] = json::object({{"command", command.string()}, {"args", args}});
    config["mcpServers"] = std::move(servers);
    writeConfig(config, target.configURL);
}

void uninstall(const std::string& serverName, const MCPClientTarget& target) {
    Config config = readConfig(target.configURL);
    auto found = config.find("mcpServers");
    // Nothing is written when there is nothing to remove, so no .bak copy is made.
    if (found == config.end() || !found->second.is_object() ||
        !found->second.contains(serverName)) {
        return;
    }
    found->second.erase(serverName);
    writeConfig(config, target.configURL);
}

// Any failure, including an unreadable or invalid file, reads as not installed.
bool isInstalled(const std::string& serverName, const MCPClientTarget& target) noexcept {
    try {
        Config config = readConfig(target.configURL);
        auto found = config.find("mcpServers");
        return found != config.end() && found->second.is_object() &&
               found->second.contains(serverName);
    } catch (...) {
        return false;
    }
}

std::string claudeCodeCommand(const std::string& serverName, const fs::path& command) {
    std::string escaped;
    for (char c : command.string()) {
        // The path goes inside double quotes in a shell command, so the four characters that are
        // special there are escaped with a backslash.
        if (c == '"' || c == '\\' || c == '$' || c == '`') {
            escaped += '\\';
        }
        escaped += c;
    }
    return "claude mcp add --scope user " + serverName + " -- \"" + escaped + "\" mcp";
}

} // namespace sorv::AIConnect
