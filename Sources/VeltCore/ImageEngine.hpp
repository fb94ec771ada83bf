#pragma once

#include "VeltCore/Support.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velt::ImageEngine {

/// The facts about one image that `info` returns.
struct ImageInfo {
    std::filesystem::path url;
    int64_t bytes = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::string type;
    bool hasLocation = false;

    bool operator==(const ImageInfo&) const = default;
};

/// The folder beside each source that receives outputs; folder walks never enter it.
inline constexpr const char* outputFolderName = "Converted";

/// The 11 lower-case extensions that count as images.
const std::set<std::string>& inputExtensions();

// Discovery and information.
std::filesystem::path expand(const std::string& path);
bool isImage(const std::filesystem::path& url);
std::vector<std::filesystem::path> collectImages(const std::vector<std::filesystem::path>& urls,
                                                 bool recursive,
                                                 const std::optional<std::filesystem::path>& excluding);
std::optional<ImageInfo> info(const std::filesystem::path& url);
/// The file's size in bytes, 0 when it cannot be read.
int64_t fileSize(const std::filesystem::path& url);

// One image.
/// Never throws: a failure becomes the result's error text.
ConvertResult convert(const std::filesystem::path& source, const ConvertOptions& options);
/// Never throws: a failure becomes the result's error text.
ConvertResult stripLocation(const std::filesystem::path& url, bool inPlace,
                            const std::optional<std::filesystem::path>& outputDir);

/// The free-name rule: `url` when nothing exists there, else "base (n).ext" for the first free n.
/// Publishing goes through platform::publishUnique with `freeNameCandidate`, which is atomic.
std::filesystem::path uniqueURL(const std::filesystem::path& url);
/// Candidate `n` of the free-name rule: `url` for 0, "base (n).ext" beside it otherwise.
std::filesystem::path freeNameCandidate(const std::filesystem::path& url, int n);

// Many images.
using Progress = std::function<void(int64_t done, int64_t total)>;
using ShouldStop = std::function<bool()>;

inline constexpr double memoryBudgetBytes = 402653184.0;

int64_t concurrencyLimit(const std::vector<std::filesystem::path>& urls, const ConvertOptions& options,
                         double budgetBytes);
/// Never throws. Callbacks may run on any thread.
VeltSummary convertAll(const std::vector<std::filesystem::path>& urls, const ConvertOptions& options,
                       const Progress& progress = {}, const ShouldStop& shouldStop = {});

} // namespace velt::ImageEngine
