#pragma once

#include <filesystem>

namespace platform {

/// The absolute path of the running executable (/proc/self/exe resolved). Re-launching
/// ourselves goes through this path, never through argv[0].
std::filesystem::path selfExecutable();

/// The number of processors this process may run on, at least 1.
int activeProcessorCount();

} // namespace platform
