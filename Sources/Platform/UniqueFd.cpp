/*
 * UniqueFd closes the descriptor it holds when given a new one.
 */
#include "Platform/UniqueFd.hpp"

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
    // Negative values mean empty, so resetting to -1 just closes.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

} // namespace platform
