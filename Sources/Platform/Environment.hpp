#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

/// The value of an environment variable, or nullopt when it is unset or empty.
std::optional<std::string> environment(const char* name);

/// The user's home folder: $HOME, else the password database entry.
std::filesystem::path homeDirectory();

/// $XDG_DATA_HOME, default ~/.local/share.
std::filesystem::path dataHome();

/// $XDG_STATE_HOME, default ~/.local/state.
std::filesystem::path stateHome();

/// The folder for temporary files: $TMPDIR, default /tmp.
std::filesystem::path temporaryDirectory();

} // namespace platform
