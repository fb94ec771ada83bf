/*
 * Writes files so that their final name appears only once the contents are complete, and reads
 * whole files back. TempFile::create makes an exclusive hidden file beside the target, write,
 * setMode and sync fill it, and publishReplace or publishNoReplace renames it into place, after
 * which the destructor no longer removes it. publishUnique retries publishNoReplace over names the
 * caller supplies, and writeFileAtomically runs the whole sequence for one target.
 */
#include "Platform/AtomicFile.hpp"

#include "Platform/SystemError.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

namespace {

// Draws ten characters uniformly from the 36 letters and digits. sizeof counts the terminating
// NUL, so the range 0 to sizeof - 2 is 0 to 35. Each thread seeds its own generator once, so no
// lock is needed.
std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string suffix(10, 'x');
    for (char& c : suffix) {
        c = kAlphabet[pick(generator)];
    }
    return suffix;
}

// renameat2(RENAME_NOREPLACE) where the file system has it, else link + unlink, which is
// just as exclusive.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // Only errors meaning the call or flag is unsupported fall through to the link fallback.
    // EEXIST above means the name is taken, and any other failure is thrown.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throwSystemError("Could not write " + to.string());
    }
    // link fails with EEXIST when the name exists, which keeps the no-replace rule; after it
    // succeeds the temporary name is dropped.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        throwSystemError("Could not write " + to.string());
    }
    ::unlink(from.c_str());
    return true;
}

} // namespace

TempFile TempFile::create(const fs::path& folder, std::string_view hint) {
    // O_EXCL makes a name clash fail instead of opening someone else's file. Up to 100 fresh
    // suffixes are tried on EEXIST; any other error stops at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = folder / ("." + std::string(hint.substr(0, 40)) + "." + randomSuffix() + ".tmp");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return TempFile(std::move(path), UniqueFd(fd));
        }
        if (errno != EEXIST) {
            throwSystemError("Could not create a file in " + folder.string());
        }
    }
    throwSystemError("Could not create a file in " + folder.string(), EEXIST);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        published_ = other.published_;
        other.published_ = true;
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

// Closes first, then unlinks only an unpublished file. Setting published_ afterwards makes
// repeated calls do nothing.
void TempFile::discard() noexcept {
    fd_.reset();
    if (!published_ && !path_.empty()) {
        ::unlink(path_.c_str());
    }
    published_ = true;
}

void TempFile::write(std::string_view bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    // write may store fewer bytes than asked, and the loop advances by what was written. For
    // example, 100 KB with a 64 KB first write leaves 36 KB for the next round.
    while (left > 0) {
        ssize_t written = ::write(fd_.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError("Could not write " + path_.string());
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void TempFile::setMode(mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) {
        throwSystemError("Could not set the permissions of " + path_.string());
    }
}

void TempFile::sync() {
    if (::fsync(fd_.get()) != 0) {
        throwSystemError("Could not write " + path_.string());
    }
}

bool TempFile::publishNoReplace(const fs::path& target) {
    if (!renameNoReplace(path_, target)) {
        return false;
    }
    // published_ is set only after a successful rename, so a false return leaves the file in place
    // to try another name.
    published_ = true;
    fd_.reset();
    return true;
}

void TempFile::publishReplace(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        throwSystemError("Could not write " + target.string());
    }
    published_ = true;
    fd_.reset();
}

fs::path publishUnique(TempFile& file, const std::function<fs::path(int)>& candidate) {
    for (int index = 0;; ++index) {
        fs::path target = candidate(index);
        if (file.publishNoReplace(target)) {
            return target;
        }
        // After this check, candidates 0 through 1,000,000 have all been taken, so it gives up
        // with EEXIST.
        if (index == 1'000'000) {
            throwSystemError("Could not find a free name for " + candidate(0).string(), EEXIST);
        }
    }
}

fs::path resolveFinalTarget(const fs::path& path) {
    std::error_code error;
    // weakly_canonical resolves the existing leading part, so a symbolic link as the last
    // component yields its target and the link itself is not replaced. On error the path is used
    // as given.
    fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
    return error ? path : resolved;
}

void writeFileAtomically(const fs::path& target, std::string_view bytes, mode_t newMode) {
    fs::path real = resolveFinalTarget(target);
    mode_t mode = newMode;
    struct stat info{};
    // An existing file keeps its permission bits, setuid, setgid and sticky included: st_mode
    // 0100640 masked with 07777 gives 0640.
    if (::stat(real.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
    }
    fs::path folder = real.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The temporary file lies in the target's folder, so the final rename stays on one file
    // system.
    TempFile file = TempFile::create(folder, real.filename().string());
    file.write(bytes);
    file.setMode(mode);
    // Syncing before the rename means the name never points at contents still held only in memory.
    file.sync();
    file.publishReplace(real);
}

std::string readFile(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throwSystemError("Could not open " + path.string());
    }
    std::string contents;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError("Could not read " + path.string());
        }
        if (count == 0) {
            break;
        }
        contents.append(buffer.data(), static_cast<size_t>(count));
    }
    return contents;
}

} // namespace platform
