#pragma once

#include "Platform/ImageMetadata.hpp"
#include "Platform/ImageRender.hpp"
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
std::vector<std::filesystem::path>
collectImages(const std::vector<std::filesystem::path>& urls, bool recursive,
              const std::optional<std::filesystem::path>& excluding);
std::optional<ImageInfo> info(const std::filesystem::path& url);
/// The file's size in bytes, 0 when it cannot be read.
int64_t fileSize(const std::filesystem::path& url);

// One image.
/// Never throws: a failure becomes the result's error text.
ConvertResult convert(const std::filesystem::path& source, const ConvertOptions& options);

// Steps of `convert`.
/// The pipeline itself; never throws.
ConvertResult convertImpl(const std::filesystem::path& source, const ConvertOptions& options);
/// The metadata an output of `source` carries under `options`: the Exif, TIFF, IPTC, GPS and
/// Exif-auxiliary groups unless all metadata is stripped, GPS only when location is kept, and
/// always orientation 1.
platform::OutputMetadata metadata(const std::filesystem::path& source,
                                  const ConvertOptions& options);
/// Image 0 of `source` decoded upright at `maxPixel` (never enlarged), flattened on white for
/// jpg, and encoded. Throws EngineError with the conversion's message for the failed step.
std::string render(const std::filesystem::path& source, int64_t maxPixel, OutputFormat format,
                   double quality, const platform::OutputMetadata& metadata);
/// Throws EngineError("Could not flatten transparency.").
platform::DecodedImage flattenOnWhite(const platform::DecodedImage& image);
/// Gives `to` the modification date of `from` (Linux cannot set a birth time); failures are
/// ignored.
void copyFileDates(const std::filesystem::path& from, const std::filesystem::path& to);
/// The folder that receives the outputs of `source`: `outputDir`, else the "Converted" folder
/// beside it; made when missing. Throws EngineError("Could not create the folder ...").
std::filesystem::path outputFolder(const std::filesystem::path& source,
                                   const std::optional<std::filesystem::path>& outputDir);
/// Always false: Linux has no cloud placeholders.
bool isCloudOnly(const std::filesystem::path& url);

/// Never throws: a failure becomes the result's error text.
ConvertResult stripLocation(const std::filesystem::path& url, bool inPlace,
                            const std::optional<std::filesystem::path>& outputDir);
/// The work of `stripLocation`: the file's bytes without GPS, written over the file itself
/// (through a symbolic link to the real file, keeping its permission bits) or as a copy under
/// a free name in `outputDir` or the "Converted" folder beside it. Never throws.
ConvertResult stripImpl(const std::filesystem::path& url, bool inPlace,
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

int64_t concurrencyLimit(const std::vector<std::filesystem::path>& urls,
                         const ConvertOptions& options, double budgetBytes);
/// Never throws. Callbacks may run on any thread.
VeltSummary convertAll(const std::vector<std::filesystem::path>& urls,
                       const ConvertOptions& options, const Progress& progress = {},
                       const ShouldStop& shouldStop = {});

} // namespace velt::ImageEngine
