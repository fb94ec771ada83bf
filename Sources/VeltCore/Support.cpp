/*
 * Maps each OutputFormat to its raw text, label and image type, totals the results of a run, and
 * renders signed byte counts in 1000-based units. VeltSummary counts and sums only results that
 * have an output, so converted(), bytesBefore() and bytesAfter() always describe the same set of
 * images. formatBytes rounds with exact integer arithmetic rather than floating point.
 */
#include "VeltCore/Support.hpp"

#include "Platform/ImageCapabilities.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velt {

// Built once on first call; outputFormatFromRawValue walks it, so its order is also the search
// order.
const std::vector<OutputFormat>& allOutputFormats() {
    static const std::vector<OutputFormat> formats{OutputFormat::jpg, OutputFormat::png,
                                                   OutputFormat::heic, OutputFormat::tiff};
    return formats;
}

std::string rawValue(OutputFormat format) {
    switch (format) {
    case OutputFormat::jpg:
        return "jpg";
    case OutputFormat::png:
        return "png";
    case OutputFormat::heic:
        return "heic";
    case OutputFormat::tiff:
        return "tiff";
    }
    // Reached only for a value outside the four enumerators, which gives an empty string.
    return {};
}

// A linear search comparing raw text exactly, so "JPG" or "jpeg" give none.
std::optional<OutputFormat> outputFormatFromRawValue(const std::string& raw) {
    for (OutputFormat format : allOutputFormats()) {
        if (rawValue(format) == raw) {
            return format;
        }
    }
    return std::nullopt;
}

std::string fileExtension(OutputFormat format) {
    return rawValue(format);
}

std::string label(OutputFormat format) {
    std::string text = rawValue(format);
    // toupper receives the byte as unsigned char so that a byte above 127 never becomes a negative
    // argument.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

platform::ImageType utType(OutputFormat format) {
    switch (format) {
    case OutputFormat::jpg:
        return platform::ImageType::jpeg;
    case OutputFormat::png:
        return platform::ImageType::png;
    case OutputFormat::heic:
        return platform::ImageType::heic;
    case OutputFormat::tiff:
        return platform::ImageType::tiff;
    }
    // Fallback for a value outside the four enumerators.
    return platform::ImageType::jpeg;
}

bool isLossy(OutputFormat format) {
    return format == OutputFormat::jpg || format == OutputFormat::heic;
}

bool supportsAlpha(OutputFormat format) {
    return format != OutputFormat::jpg;
}

// Asks the platform on every call whether it can encode the format's image type; nothing is
// cached.
bool isWritable(OutputFormat format) {
    return platform::canEncode(utType(format));
}

ConvertResult ConvertResult::failure(std::filesystem::path source, int64_t bytesBefore,
                                     std::string message) {
    ConvertResult result;
    result.source = std::move(source);
    result.bytesBefore = bytesBefore;
    result.error = std::move(message);
    return result;
}

// A result without an output counts as zero; an output larger than its source gives a negative
// value.
int64_t ConvertResult::saved() const {
    return output ? bytesBefore - bytesAfter : 0;
}

// Counts the same results that bytesBefore() and bytesAfter() sum, those with an output, so the
// three figures added to the totals agree.
int64_t VeltSummary::converted() const {
    return std::count_if(results.begin(), results.end(),
                         [](const ConvertResult& result) { return result.output.has_value(); });
}

std::vector<ConvertResult> VeltSummary::kept() const {
    std::vector<ConvertResult> list;
    std::copy_if(results.begin(), results.end(), std::back_inserter(list),
                 [](const ConvertResult& result) { return result.keptOriginal; });
    return list;
}

std::vector<ConvertResult> VeltSummary::failed() const {
    std::vector<ConvertResult> list;
    std::copy_if(results.begin(), results.end(), std::back_inserter(list),
                 [](const ConvertResult& result) { return result.error.has_value(); });
    return list;
}

int64_t VeltSummary::bytesBefore() const {
    int64_t sum = 0;
    for (const auto& result : results) {
        if (result.output) {
            sum += result.bytesBefore;
        }
    }
    return sum;
}

int64_t VeltSummary::bytesAfter() const {
    int64_t sum = 0;
    for (const auto& result : results) {
        if (result.output) {
            sum += result.bytesAfter;
        }
    }
    return sum;
}

std::vector<std::filesystem::path> VeltSummary::outputDirs() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& result : results) {
        if (result.output) {
            folders.push_back(result.output->parent_path());
        }
    }
    // Sorting by native text puts equal paths next to each other, which std::unique needs because
    // it only removes adjacent duplicates.
    auto byText = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return a.native() < b.native();
    };
    std::sort(folders.begin(), folders.end(), byText);
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

namespace {

// Inserts a comma before each group of three digits from the right: 1234567 becomes "1,234,567".
// The loop stops once three or fewer digits remain on the left.
std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    for (size_t position = digits.size(); position > 3; position -= 3) {
        digits.insert(position - 3, ",");
    }
    return digits;
}

// `scaled` holds the value times 10^fractionDigits; trailing zeros of the fraction are dropped.
std::string decimal(uint64_t scaled, int fractionDigits) {
    uint64_t divisor = 1;
    for (int i = 0; i < fractionDigits; ++i) {
        divisor *= 10;
    }
    std::string text = grouped(scaled / divisor);
    if (fractionDigits == 0) {
        return text;
    }
    std::string fraction = std::to_string(scaled % divisor);
    fraction.insert(0, static_cast<size_t>(fractionDigits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return fraction.empty() ? text : text + "." + fraction;
}

// Tries KB, MB, GB and the larger units in turn and uses the first whose rounded value stays below
// 1000. The 128-bit arithmetic keeps bytes * power from overflowing near 2^64.
std::string formatMagnitude(uint64_t bytes) {
    if (bytes == 1) {
        return "1 byte";
    }
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    struct Unit {
        const char* name;
        int fractionDigits;
    };
    // KB is shown whole, MB with one decimal, and the larger units with two.
    static constexpr std::array<Unit, 6> units{
        {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    unsigned __int128 divisor = 1;
    for (size_t i = 0; i < units.size(); ++i) {
        divisor *= 1000;
        unsigned __int128 power = 1;
        for (int d = 0; d < units[i].fractionDigits; ++d) {
            power *= 10;
        }
        // Rounded half up in exact integer arithmetic; a value that rounds up to 1000 of a unit
        // is shown in the next one (999,999 bytes is "1 MB", not "1,000 KB").
        const unsigned __int128 scaled = (bytes * power + divisor / 2) / divisor;
        // Example: for 1,234,567 bytes, KB gives (1234567 + 500) / 1000 = 1235, which is not below
        // 1000. MB gives (12345670 + 500000) / 1000000 = 12, so the text is "1.2 MB". EB is the
        // last unit and is used whatever its value.
        if (scaled < 1000 * power || i + 1 == units.size()) {
            return decimal(static_cast<uint64_t>(scaled), units[i].fractionDigits) + " " +
                   units[i].name;
        }
    }
    // Never reached, because the last unit always returns.
    return {};
}

} // namespace

// Zero uses the file-manager wording; a negative count gets a minus sign before its magnitude.
std::string formatBytes(int64_t bytes) {
    if (bytes == 0) {
        return "Zero KB";
    }
    if (bytes < 0) {
        // Unsigned negation, so the most negative count has a magnitude too.
        return "-" + formatMagnitude(0 - static_cast<uint64_t>(bytes));
    }
    return formatMagnitude(static_cast<uint64_t>(bytes));
}

} // namespace velt
