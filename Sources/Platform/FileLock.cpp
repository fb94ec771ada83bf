/*
 * Holds an exclusive flock on a lock file, opened or created by acquire and unlocked and closed by
 * release or the destructor.
 */
#include "Platform/FileLock.hpp"

#include "Platform/SystemError.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform {

FileLock FileLock::acquire(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
    if (!fd) {
        throwSystemError("Could not open " + path.string());
    }
    // A blocking flock interrupted by a signal is retried; any other failure is thrown.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throwSystemError("Could not lock " + path.string());
        }
    }
    return FileLock(std::move(fd));
}

void FileLock::release() noexcept {
    if (fd_) {
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

} // namespace platform
