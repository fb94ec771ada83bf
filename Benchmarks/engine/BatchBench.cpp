// Runs one batch through the engine and prints one summary line, so that batch.py can time it
// against other tools on the same files and /usr/bin/time can measure its peak memory.
// Usage:
//   batch-bench convert-all [--max-pixel N] [--quality Q] [--threads-per-image N] --out DIR FILE...
//   batch-bench strip --out DIR FILE...
// convert-all is ImageEngine::convertAll; with --threads-per-image the same bounded run is
// made with that many image-library threads per image instead of the runner's own choice, to
// measure what sharing the processors is worth. strip removes the location from each file
// one after the other into DIR, as the remove_location action does.
#include "Platform/ImageThreads.hpp"
#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/ImageEngineRunner.hpp"

#include "BenchArguments.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: batch-bench convert-all|strip [--max-pixel N] [--quality Q] "
                         "[--threads-per-image N] --out DIR FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string mode = argv[1];
    velt::ConvertOptions options;
    options.keepOriginalIfLarger = false; // the same work for every file
    int threadsPerImage = 0;
    std::vector<std::filesystem::path> files;
    const auto own = [&threadsPerImage](const std::string& argument, const char* value) {
        if (argument == "--threads-per-image" && value) {
            threadsPerImage = std::atoi(value);
            return bench::Own::withValue;
        }
        return bench::Own::notMine;
    };
    if (!bench::readArguments(argc, argv, 2, options, files, own) ||
        (mode != "convert-all" && mode != "strip")) {
        return usage();
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<velt::ConvertResult> results;
    int64_t limit = 1;
    if (mode == "strip") {
        for (const auto& file : files) {
            results.push_back(velt::ImageEngine::stripLocation(file, false, options.outputDir));
        }
    } else if (threadsPerImage > 0) {
        limit = velt::ImageEngine::concurrencyLimit(files, options,
                                                    velt::ImageEngine::memoryBudgetBytes);
        platform::setImageThreadsPerTask(threadsPerImage);
        results = velt::ImageEngine::detail::runBounded(
            files, limit,
            [&options](const std::filesystem::path& url) {
                return velt::ImageEngine::convert(url, options);
            },
            {}, {});
    } else {
        limit = velt::ImageEngine::concurrencyLimit(files, options,
                                                    velt::ImageEngine::memoryBudgetBytes);
        results = velt::ImageEngine::convertAll(files, options).results;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int failed = 0;
    for (const velt::ConvertResult& result : results) {
        if (result.error) {
            std::fprintf(stderr, "%s: %s\n", result.source.c_str(), result.error->c_str());
            ++failed;
        }
    }
    std::printf("mode=%s images=%zu failed=%d limit=%lld threads_per_image=%d seconds=%.3f\n",
                mode.c_str(), files.size(), failed, static_cast<long long>(limit),
                platform::imageThreadsPerTask(), seconds);
    return failed == 0 ? 0 : 1;
}
