#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

/// Starts `program` as a process that owes its parent nothing: a session of its own, default
/// handling for every signal, an empty signal mask, standard input, output and error on
/// /dev/null and no other inherited descriptor. Its argument list is `program` followed by
/// `arguments`; its environment is ours, unchanged. The program path is used as given (no
/// search of PATH). The child is reaped in the background, so no zombie stays behind.
/// Returns the child's id. Throws SystemError whose code() is posix_spawn's error number.
pid_t spawnDetached(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments);

} // namespace platform
