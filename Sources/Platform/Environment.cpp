/*
 * Looks up paths that come from the environment, treating an unset and an empty variable alike and
 * falling back to fixed defaults.
 */
#include "Platform/Environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path homeDirectory() {
    if (auto home = environment("HOME")) {
        return *home;
    }
    // Reached when HOME is unset or empty. sysconf returns -1 when it has no limit, and 16384
    // bytes are used then; / is the last resort.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/";
}

// XDG base directories must be absolute; a relative value is ignored.
static std::filesystem::path xdgDirectory(const char* name, const char* fallback) {
    // For example, XDG_DATA_HOME=share is relative, so it falls back to the home folder plus
    // .local/share.
    if (auto value = environment(name)) {
        std::filesystem::path path(*value);
        if (path.is_absolute()) {
            return path;
        }
    }
    return homeDirectory() / fallback;
}

std::filesystem::path dataHome() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path stateHome() { return xdgDirectory("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path temporaryDirectory() {
    if (auto value = environment("TMPDIR")) {
        return *value;
    }
    return "/tmp";
}

} // namespace platform
