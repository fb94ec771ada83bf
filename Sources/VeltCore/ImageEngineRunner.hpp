#pragma once

// The runner's parts below `convertAll`, open to tests so that scheduling can be checked with
// work of their own instead of real conversions.

#include "VeltCore/ImageEngine.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace velt::ImageEngine::detail {

using ImageWork = std::function<ConvertResult(const std::filesystem::path&)>;

/// The estimated pixels one conversion holds at its peak: a quarter of the source pixels for
/// the shrinking decode plus the output pixels (the source scaled to `maxPixelSize` when that
/// is set, at least 1 and below the longest edge).
double costEstimate(int64_t width, int64_t height, const std::optional<int64_t>& maxPixelSize);

/// Runs `work` once per URL in list order on at most `limit` worker threads at once; each
/// finished image lets the next one start unless `shouldStop` says stop (asked after every
/// finished image, one call at a time, like `progress`). Images already started always finish.
/// Results come back in completion order, one per started image. Never throws from `work`: an
/// exception becomes that image's failure result.
std::vector<ConvertResult> runBounded(const std::vector<std::filesystem::path>& urls, int64_t limit,
                                      const ImageWork& work, const Progress& progress,
                                      const ShouldStop& shouldStop);

} // namespace velt::ImageEngine::detail
