#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/TextCase.hpp"

#include "Platform/Environment.hpp"
#include "Platform/ImageSource.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace velt::ImageEngine {

namespace {

// The extension without its dot, as the last component shows it ("" for "scan" and ".hidden").
std::string pathExtension(const fs::path& url) {
    std::string extension = url.filename().extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

// "/a/b/" names the same folder as "/a/b"; only the root keeps its slash.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

std::optional<fs::path> homeOfUser(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return fs::path(result->pw_dir);
    }
    return std::nullopt;
}

// "~" and "~/x" name the user's home folder, "~name/x" that user's; an unknown user leaves
// the text as it is, like a shell does.
std::string expandTilde(const std::string& text) {
    if (text.empty() || text.front() != '~') {
        return text;
    }
    const size_t slash = text.find('/');
    const std::string user =
        text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    const std::optional<fs::path> home =
        user.empty() ? std::optional<fs::path>(platform::homeDirectory()) : homeOfUser(user);
    if (!home) {
        return text;
    }
    return home->string() + rest;
}

bool isHidden(const fs::path& entry) {
    const std::string name = entry.filename().string();
    return !name.empty() && name.front() == '.';
}

// Folders that the file manager shows as single items; a walk never enters them.
bool isPackage(const fs::path& folder) {
    static const std::array<std::string_view, 5> extensions{"app", "bundle", "framework",
                                                            "photoslibrary", "photolibrary"};
    const std::string extension = asciiLowercased(pathExtension(folder));
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// The path with every symbolic link resolved and dot components removed, whether or not its
// last components exist; the way two names of one folder are compared.
fs::path resolvedForComparison(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return standardized(error ? path : resolved);
}

struct Walk {
    bool recursive = false;
    std::optional<fs::path> excluded;
    std::vector<fs::path>& found;

    // Folders that cannot be listed (no permission, vanished meanwhile) are skipped silently.
    void folder(const fs::path& folder) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) {
            return;
        }
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) {
                return;
            }
            entry(*it);
        }
    }

    void entry(const fs::directory_entry& item) {
        const fs::path& path = item.path();
        if (isHidden(path) || path.filename() == outputFolderName) {
            return;
        }
        // The walk starts from a resolved folder and never follows links, so only a link can
        // name the excluded folder under another path.
        std::error_code error;
        const fs::file_type type = item.symlink_status(error).type();
        if (excluded && (type == fs::file_type::symlink ? resolvedForComparison(path)
                                                        : standardized(path)) == *excluded) {
            return;
        }
        if (isImage(path)) {
            found.push_back(path);
        }
        if (recursive && type == fs::file_type::directory && !isPackage(path)) {
            folder(path);
        }
    }
};

// An entry of any kind takes a name, a dangling symbolic link included. A name that cannot even
// be looked at (a folder without search permission) counts as free: writing it then fails with
// the real reason instead of the search running on forever.
bool nameIsTaken(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

const std::set<std::string>& inputExtensions() {
    static const std::set<std::string> extensions{"heic", "heif", "jpg", "jpeg", "png", "webp",
                                                  "tif",  "tiff", "gif", "bmp",  "avif"};
    return extensions;
}

fs::path expand(const std::string& path) {
    fs::path url(expandTilde(path));
    if (url.is_relative()) {
        std::error_code error;
        const fs::path current = fs::current_path(error);
        url = (error ? fs::path("/") : current) / url;
    }
    return standardized(url);
}

bool isImage(const fs::path& url) {
    const std::string extension = pathExtension(url);
    if (!extension.empty()) {
        return inputExtensions().count(asciiLowercased(extension)) != 0;
    }
    std::error_code error;
    if (fs::is_directory(url, error) && !error) {
        return false;
    }
    const auto source = platform::ImageSource::open(url);
    return source.has_value() && source->count() >= 1;
}

std::vector<fs::path> collectImages(const std::vector<fs::path>& urls, bool recursive,
                                    const std::optional<fs::path>& excluding) {
    std::vector<fs::path> found;
    Walk walk{recursive, std::nullopt, found};
    if (excluding) {
        walk.excluded = resolvedForComparison(*excluding);
    }
    for (const fs::path& url : urls) {
        std::error_code error;
        const fs::path resolved = fs::canonical(url, error);
        if (error) {
            continue; // nothing there, or a dangling link
        }
        if (fs::is_directory(resolved, error)) {
            walk.folder(resolved);
        } else if (!error && isImage(resolved)) {
            found.push_back(resolved);
        }
    }
    for (fs::path& path : found) {
        path = standardized(path);
    }
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::optional<ImageInfo> info(const fs::path& url) {
    const auto source = platform::ImageSource::open(url);
    if (!source || !source->properties()) {
        return std::nullopt;
    }
    const platform::ImageProperties& properties = *source->properties();
    ImageInfo result;
    result.url = url;
    result.bytes = fileSize(url);
    result.width = properties.pixelWidth;
    result.height = properties.pixelHeight;
    result.type = platform::preferredExtension(source->type());
    result.hasLocation = properties.hasLocation;
    return result;
}

int64_t fileSize(const fs::path& url) {
    // Follows symbolic links: a linked photo has the size of the photo, not of the link.
    struct stat info {};
    if (::stat(url.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return static_cast<int64_t>(info.st_size);
}

fs::path freeNameCandidate(const fs::path& url, int n) {
    if (n <= 0) {
        return url;
    }
    const fs::path name = url.filename();
    std::string candidate = name.stem().string() + " (" + std::to_string(n) + ")";
    candidate += name.extension().string();
    return url.parent_path() / candidate;
}

fs::path uniqueURL(const fs::path& url) {
    for (int n = 0;; ++n) {
        const fs::path candidate = freeNameCandidate(url, n);
        if (!nameIsTaken(candidate)) {
            return candidate;
        }
    }
}

} // namespace velt::ImageEngine
