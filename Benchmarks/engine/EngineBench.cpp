// Converts the files named on the command line one after the other with ImageEngine::convert and
// prints one summary line, so that a script can time the engine against other tools on the
// same files. Usage:
//   engine-bench [--format jpg|png|heic|tiff] [--max-pixel N] [--quality Q] [--max-kb N]
//                [--strip-all] --out DIR FILE...
#include "VeltCore/ImageEngine.hpp"

#include "BenchArguments.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: engine-bench [--format F] [--max-pixel N] [--quality Q] "
                         "[--max-kb N] [--strip-all] --out DIR FILE...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    velt::ConvertOptions options;
    options.keepOriginalIfLarger = false; // time the same work for every file
    std::vector<std::filesystem::path> files;
    const auto own = [&options](const std::string& argument, const char* value) {
        if (argument == "--format" && value) {
            const auto format = velt::outputFormatFromRawValue(value);
            if (!format) {
                return bench::Own::invalid;
            }
            options.format = *format;
            return bench::Own::withValue;
        }
        if (argument == "--max-kb" && value) {
            options.maxKB = std::strtoll(value, nullptr, 10);
            return bench::Own::withValue;
        }
        if (argument == "--strip-all") {
            options.stripAllMetadata = true;
            return bench::Own::flag;
        }
        return bench::Own::notMine;
    };
    if (!bench::readArguments(argc, argv, 1, options, files, own)) {
        return usage();
    }
    int64_t bytesIn = 0;
    int64_t bytesOut = 0;
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& file : files) {
        const velt::ConvertResult result = velt::ImageEngine::convert(file, options);
        if (result.error) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), result.error->c_str());
            ++failed;
        }
        bytesIn += result.bytesBefore;
        bytesOut += result.bytesAfter;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("images=%zu failed=%d seconds=%.3f bytes_in=%lld bytes_out=%lld\n", files.size(),
                failed, seconds, static_cast<long long>(bytesIn), static_cast<long long>(bytesOut));
    return failed == 0 ? 0 : 1;
}
