/*
 * Moves bytes between a program and its descriptors. writeWhole keeps calling write until the
 * whole view has gone out. Reader::next splits a descriptor's stream into lines: buffer_ keeps the
 * bytes not yet consumed, start_ marks the first byte not yet handed out, and ended_ is set once a
 * read returns end of input or an error.
 */
#include "SorvCore/LineIO.hpp"

#include <cerrno>
#include <unistd.h>

namespace sorv::LineIO {

bool writeWhole(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A partial write returns a smaller count, and the rest goes out on the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> Reader::next() {
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t searchFrom = start_;
    for (;;) {
        auto newline = buffer_.find('\n', searchFrom);
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(start_, newline - start_);
            start_ = newline + 1;
            return line;
        }
        if (ended_) {
            if (start_ < buffer_.size()) {
                std::string line = buffer_.substr(start_);
                start_ = buffer_.size();
                return line;
            }
            return std::nullopt;
        }
        // Drop what was handed out already so the buffer holds at most one line and a chunk.
        buffer_.erase(0, start_);
        start_ = 0;
        // Only the newly read bytes are searched, because the kept part was already searched and
        // holds no line feed.
        searchFrom = buffer_.size();
        buffer_.resize(searchFrom + kChunk);
        ssize_t count;
        do {
            count = ::read(fd_, buffer_.data() + searchFrom, kChunk);
        } while (count < 0 && errno == EINTR);
        // On end of input or a read error nothing is kept, and ended_ lets the next pass hand out
        // the unterminated remainder or return none.
        buffer_.resize(searchFrom + static_cast<std::size_t>(count > 0 ? count : 0));
        if (count <= 0) {
            ended_ = true;
        }
    }
}

} // namespace sorv::LineIO
