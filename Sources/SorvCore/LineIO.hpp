#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorv::LineIO {

/// Writes all bytes to the descriptor, going on after interrupted and partial writes.
/// False when the descriptor refuses them (a closed pipe gives EPIPE, never SIGPIPE once the
/// signal is ignored).
bool writeWhole(int fd, std::string_view bytes) noexcept;

/// Reads a descriptor line by line. It reads in chunks, so the descriptor should belong to it
/// alone while it is in use.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    /// The next line without its line feed; a last line without one is still handed out.
    /// None at the end of the input or on a read error.
    std::optional<std::string> next();

private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

} // namespace sorv::LineIO
