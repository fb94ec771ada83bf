#pragma once

#include "Platform/ImageSource.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velt {

/// The formats the engine writes.
enum class OutputFormat { jpg, png, heic, tiff };

/// All four formats in declaration order.
const std::vector<OutputFormat>& allOutputFormats();
/// "jpg", "png", "heic", "tiff"; also the file extension.
std::string rawValue(OutputFormat format);
/// Exactly the four raw values, case-sensitive; anything else gives none.
std::optional<OutputFormat> outputFormatFromRawValue(const std::string& raw);
std::string fileExtension(OutputFormat format);
/// The raw value upper-cased: the form the engine's messages use.
std::string label(OutputFormat format);
/// The image type the format writes: a source of this type "conforms" to the format.
platform::ImageType utType(OutputFormat format);
bool isLossy(OutputFormat format);
bool supportsAlpha(OutputFormat format);
/// Whether an encoder for the format is present right now (asked afresh on every call).
bool isWritable(OutputFormat format);

/// The settings of one conversion.
struct ConvertOptions {
    OutputFormat format = OutputFormat::jpg;
    std::optional<int64_t> maxPixelSize;
    double quality = 0.85;
    std::optional<int64_t> maxKB;
    bool stripLocation = true;
    bool stripAllMetadata = false;
    std::optional<std::filesystem::path> outputDir;
    bool keepOriginalIfLarger = true;
    bool keepFileDates = true;

    bool operator==(const ConvertOptions&) const = default;
};

/// The outcome for one source image: failure (error), kept original, or written (output).
struct ConvertResult {
    std::filesystem::path source;
    std::optional<std::filesystem::path> output;
    int64_t bytesBefore = 0;
    int64_t bytesAfter = 0;
    std::optional<std::string> error;
    bool keptOriginal = false;

    /// The result of an image that could not be converted or rewritten.
    static ConvertResult failure(std::filesystem::path source, int64_t bytesBefore,
                                 std::string message);

    /// bytesBefore - bytesAfter when something was written, else 0.
    int64_t saved() const;

    bool operator==(const ConvertResult&) const = default;
};

/// The results of one multi-image run, ascending by source path.
struct VeltSummary {
    std::vector<ConvertResult> results;

    int64_t converted() const;
    std::vector<ConvertResult> kept() const;
    std::vector<ConvertResult> failed() const;
    int64_t bytesBefore() const;
    int64_t bytesAfter() const;
    /// Parent folders of the outputs, without duplicates, sorted by path text.
    std::vector<std::filesystem::path> outputDirs() const;

    bool operator==(const VeltSummary&) const = default;
};

/// The engine's error: what() is exactly the message.
class EngineError : public std::exception {
public:
    explicit EngineError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    const std::string& errorDescription() const noexcept { return message; }

    std::string message;
};

/// A byte count the way file managers show it: "Zero KB", "1 byte", "2 KB", "1.2 MB", "1.23 GB".
std::string formatBytes(int64_t bytes);

/// The product's identity constants.
namespace VeltInfo {
inline constexpr const char* appName = "Rastaro";
inline constexpr const char* appID = "com.quenor.rastaro";
inline constexpr const char* version = "1.0.0";
inline constexpr const char* serverName = "rastaro";
} // namespace VeltInfo

} // namespace velt
