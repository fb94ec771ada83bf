#include "VeltCore/ImageEngineRunner.hpp"

#include "Platform/ImageSource.hpp"
#include "Platform/ImageThreads.hpp"
#include "Platform/Process.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace velt::ImageEngine {

namespace detail {

namespace {

constexpr size_t kSampleCount = 8;
constexpr double kBytesPerPixel = 4.0 * 2.0;

ConvertResult attempt(const ImageWork& work, const fs::path& url) {
    try {
        return work(url);
    } catch (const std::exception& error) {
        return ConvertResult::failure(url, 0, error.what());
    } catch (...) {
        return ConvertResult::failure(url, 0, "Could not decode image.");
    }
}

} // namespace

double costEstimate(int64_t width, int64_t height, const std::optional<int64_t>& maxPixelSize) {
    const double source = static_cast<double>(width) * static_cast<double>(height);
    const double longest = static_cast<double>(std::max(width, height));
    double output = source;
    if (maxPixelSize && *maxPixelSize >= 1 && static_cast<double>(*maxPixelSize) < longest) {
        const double scale = static_cast<double>(*maxPixelSize) / longest;
        output = source * scale * scale;
    }
    return 0.25 * source + output;
}

std::vector<ConvertResult> runBounded(const std::vector<fs::path>& urls, int64_t limit,
                                      const ImageWork& work, const Progress& progress,
                                      const ShouldStop& shouldStop) {
    const size_t total = urls.size();
    std::vector<ConvertResult> results;
    results.reserve(total);
    if (total == 0) {
        return results;
    }
    const size_t workers = std::min(total, static_cast<size_t>(std::max<int64_t>(1, limit)));
    std::mutex mutex;
    size_t next = workers; // the first images are handed out before any of them can finish

    // Each worker converts its first image, then takes the next one until the list ends or a
    // stop is asked for; the lock is held while the callbacks run, so they run one at a time
    // and see the counts in order. The stop query is asked after every finished image, also
    // after it once said stop, and each "stop" only keeps that worker from taking more.
    auto worker = [&](size_t index) {
        for (;;) {
            ConvertResult result = attempt(work, urls[index]);
            std::lock_guard lock(mutex);
            results.push_back(std::move(result));
            const auto done = static_cast<int64_t>(results.size());
            if (progress) {
                try {
                    progress(done, static_cast<int64_t>(total));
                } catch (...) {
                    // A failing progress display is no reason to lose the run's results.
                }
            }
            bool stopped = false;
            if (shouldStop) {
                try {
                    stopped = shouldStop();
                } catch (...) {
                    stopped = true;
                }
            }
            if (stopped || next >= total) {
                return;
            }
            index = next++;
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    size_t made = 0;
    try {
        for (; made < workers; ++made) {
            threads.emplace_back(worker, made);
        }
    } catch (const std::system_error&) {
        // The calling thread takes over the images no thread could be made for.
    }
    for (size_t i = made; i < workers; ++i) {
        worker(i);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

} // namespace detail

int64_t concurrencyLimit(const std::vector<fs::path>& urls, const ConvertOptions& options,
                         double budgetBytes) {
    const int64_t cores = std::max(1, platform::activeProcessorCount());
    if (urls.empty()) {
        return cores;
    }
    double peak = 0;
    const size_t samples = std::min(urls.size(), detail::kSampleCount);
    for (size_t i = 0; i < samples; ++i) {
        const std::optional<platform::ImageSource> source =
            platform::ImageSource::open(urls[i], false);
        if (!source || !source->properties()) {
            continue;
        }
        const platform::ImageProperties& properties = *source->properties();
        peak = std::max(peak, detail::costEstimate(properties.pixelWidth, properties.pixelHeight,
                                                   options.maxPixelSize));
    }
    if (!(peak > 0)) {
        return cores;
    }
    const double n = std::trunc(budgetBytes / (peak * detail::kBytesPerPixel));
    if (!(n >= 1)) {
        return 1;
    }
    return n < static_cast<double>(cores) ? static_cast<int64_t>(n) : cores;
}

VeltSummary convertAll(const std::vector<fs::path>& urls, const ConvertOptions& options,
                       const Progress& progress, const ShouldStop& shouldStop) {
    VeltSummary summary;
    if (urls.empty()) {
        return summary;
    }
    const int64_t limit = concurrencyLimit(urls, options, memoryBudgetBytes);
    // The image library parallelises inside each image too; the runner's workers share the
    // processors with it rather than each asking for all of them.
    const auto workers = std::min<int64_t>(limit, static_cast<int64_t>(urls.size()));
    platform::setImageThreadsPerTask(
        static_cast<int>(std::max<int64_t>(1, platform::activeProcessorCount() / workers)));

    summary.results = detail::runBounded(
        urls, limit, [&options](const fs::path& url) { return convert(url, options); }, progress,
        shouldStop);
    std::stable_sort(summary.results.begin(), summary.results.end(),
                     [](const ConvertResult& a, const ConvertResult& b) {
                         return a.source.string() < b.source.string();
                     });
    return summary;
}

} // namespace velt::ImageEngine
