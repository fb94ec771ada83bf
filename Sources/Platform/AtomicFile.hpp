#pragma once

#include "Platform/UniqueFd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// A hidden temporary file in the folder of its future name. It is written, synced and then
/// published under its final name in one rename, so readers never see a half-written file.
/// Until it is published the destructor removes it.
class TempFile {
public:
    /// Creates ".<hint>.XXXXXX.tmp" in `folder` (O_EXCL, close-on-exec, mode 0644 before umask).
    /// Throws SystemError.
    static TempFile create(const std::filesystem::path& folder, std::string_view hint = "rastaro");

    TempFile(TempFile&&) noexcept = default;
    TempFile& operator=(TempFile&&) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }

    /// Writes all bytes (loops over short writes and EINTR). Throws SystemError.
    void write(std::string_view bytes);
    /// Sets the permission bits. Throws SystemError.
    void setMode(mode_t mode);
    /// fsync. Throws SystemError.
    void sync();

    /// Gives the file the name `target` unless an entry of any kind (a dangling symbolic
    /// link included) already has it; returns false in that case. Throws SystemError.
    bool publishNoReplace(const std::filesystem::path& target);
    /// Gives the file the name `target`, replacing what is there. Throws SystemError.
    void publishReplace(const std::filesystem::path& target);

private:
    TempFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    void discard() noexcept;

    std::filesystem::path path_;
    UniqueFd fd_;
    bool published_ = false;
};

/// Publishes `file` under the first free name that `candidate(0)`, `candidate(1)`, ... gives,
/// atomically: two writers never take the same name and nothing is ever replaced. Returns the
/// name taken. Throws SystemError.
std::filesystem::path publishUnique(TempFile& file,
                                    const std::function<std::filesystem::path(int)>& candidate);

/// Replaces the contents of `target` atomically: a temporary file in the same folder, fsync,
/// rename. When `target` is a symbolic link, the file it points to is rewritten and the link
/// stays. An existing file's permission bits are kept; a new file gets `newMode`.
/// Throws SystemError.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         mode_t newMode = 0644);

/// The path that `path` names after resolving symbolic links of its last component (and of
/// the folders above it); the path itself when it does not exist.
std::filesystem::path resolveFinalTarget(const std::filesystem::path& path);

/// Reads a whole file. Throws SystemError.
std::string readFile(const std::filesystem::path& path);

} // namespace platform
