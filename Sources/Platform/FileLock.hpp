#pragma once

#include "Platform/UniqueFd.hpp"

#include <sys/types.h>

#include <filesystem>

namespace platform {

/// An exclusive flock on a lock file, held until the object goes away. flock locks belong to
/// the open file, so two FileLocks on the same path exclude each other across threads and
/// processes alike, and a process that dies releases its lock with its descriptors.
class FileLock {
public:
    /// Opens `path` read-write (creating it with `mode` when missing, close-on-exec) and waits
    /// until the exclusive lock is ours. Throws SystemError when the file cannot be opened or
    /// locked.
    static FileLock acquire(const std::filesystem::path& path, mode_t mode = 0644);

    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    bool isLocked() const noexcept { return static_cast<bool>(fd_); }
    /// Unlocks and closes the file; the file itself stays.
    void release() noexcept;

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

} // namespace platform
