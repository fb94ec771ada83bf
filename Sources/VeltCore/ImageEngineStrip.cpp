#include "VeltCore/ImageEngine.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/ImageSource.hpp"
#include "Platform/LocationRemoval.hpp"
#include "Platform/SystemError.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace velt::ImageEngine {

namespace {

constexpr const char* kCannotRewrite = "This format cannot be rewritten; convert it instead.";

// access() says yes to root for every file, but a file without any write permission was made
// read-only on purpose, and in-place removal leaves it alone for root as well.
bool isWritableFile(const fs::path& url) {
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0 || ::access(url.c_str(), W_OK) != 0) {
        return false;
    }
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

int64_t totalSize(const std::vector<platform::FilePiece>& pieces) {
    int64_t total = 0;
    for (const platform::FilePiece& piece : pieces) {
        total += static_cast<int64_t>(piece.length > 0 ? piece.length : piece.bytes.size());
    }
    return total;
}

// Replaces the file at `url` whole: through a symbolic link the real file is replaced and the
// link stays, and the new file takes the old one's permission bits before it takes its name.
void replaceInPlace(const fs::path& url, const platform::OriginalFile& original,
                    const std::vector<platform::FilePiece>& pieces) {
    const fs::path real = platform::resolveFinalTarget(url);
    struct stat info {};
    const mode_t mode = ::stat(real.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    fs::path folder = real.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    platform::TempFile file = platform::TempFile::create(folder, real.filename().string());
    platform::writePieces(file, original, pieces);
    file.setMode(mode);
    file.sync();
    file.publishReplace(real);
}

} // namespace

ConvertResult stripImpl(const fs::path& url, bool inPlace,
                        const std::optional<fs::path>& outputDir) {
    const int64_t bytesBefore = fileSize(url);
    try {
        // The type is judged by content from the bytes that are rewritten, so it cannot change
        // between judging and rewriting.
        std::optional<platform::OriginalFile> original = platform::OriginalFile::open(url);
        const std::optional<platform::ImageType> type =
            original ? platform::imageTypeFromHeader(original->bytes().substr(0, 512))
                     : std::nullopt;
        if (!type) {
            return ConvertResult::failure(url, bytesBefore,
                                          fileSize(url) == 0
                                              ? "File is empty (0 bytes)."
                                              : "Not an image, or the file is damaged.");
        }
        if (!platform::canRemoveLocation(*type)) {
            return ConvertResult::failure(url, bytesBefore, kCannotRewrite);
        }

        // The whole rewrite is worked out in memory before anything is written anywhere; the
        // unchanged bulk of the file is then copied as it is.
        std::vector<platform::FilePiece> pieces;
        try {
            pieces = platform::removeLocationPieces(*original, *type);
        } catch (const platform::LocationRemovalError& error) {
            if (error.kind() == platform::LocationRemovalError::Kind::unsupported) {
                return ConvertResult::failure(url, bytesBefore, kCannotRewrite);
            }
            const std::string reason = error.what();
            return ConvertResult::failure(url, bytesBefore,
                                          "Could not rewrite metadata: " +
                                              (reason.empty() ? "unknown" : reason));
        }

        ConvertResult written;
        written.source = url;
        written.bytesBefore = bytesBefore;
        written.bytesAfter = totalSize(pieces);
        if (inPlace) {
            if (!isWritableFile(url)) {
                return ConvertResult::failure(
                    url, bytesBefore,
                    "File is read-only; not changed. Turn off in_place to save a clean "
                    "copy instead.");
            }
            replaceInPlace(url, *original, pieces);
            written.output = url;
            return written;
        }

        const fs::path folder = outputFolder(url, outputDir);
        const fs::path wanted = folder / url.filename();
        platform::TempFile file = platform::TempFile::create(folder, url.filename().string());
        platform::writePieces(file, *original, pieces);
        file.sync();
        // Never over an existing file, nor over a copy published at the same moment.
        written.output = platform::publishUnique(
            file, [&wanted](int n) { return freeNameCandidate(wanted, n); });
        return written;
    } catch (const platform::SystemError& error) {
        return ConvertResult::failure(url, bytesBefore, error.what());
    } catch (const std::exception& error) {
        return ConvertResult::failure(url, bytesBefore, error.what());
    }
}

ConvertResult stripLocation(const fs::path& url, bool inPlace,
                            const std::optional<fs::path>& outputDir) {
    // Every buffer of the rewrite belongs to stripImpl and is released when it returns.
    try {
        return stripImpl(url, inPlace, outputDir);
    } catch (...) {
        return ConvertResult::failure(url, 0, "Could not rewrite metadata: unknown");
    }
}

} // namespace velt::ImageEngine
