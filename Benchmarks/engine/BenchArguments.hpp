#pragma once

// The command line the engine drivers share: conversion options, --out DIR and the files.

#include "VeltCore/Support.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

/// What a driver's own reader made of one argument.
enum class Own { notMine, flag, withValue, invalid };

/// Reads argv[first...] into `options` and `files`. `own(argument, value)` is asked first about
/// every argument (`value` is the next one, or nullptr at the end). False on a usage error: an
/// unknown or invalid option, no files, or no --out.
template <typename OwnOptions>
bool readArguments(int argc, char** argv, int first, velt::ConvertOptions& options,
                   std::vector<std::filesystem::path>& files, OwnOptions&& own) {
    for (int i = first; i < argc; ++i) {
        const std::string argument = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        switch (own(argument, value)) {
        case Own::invalid:
            return false;
        case Own::withValue:
            ++i;
            continue;
        case Own::flag:
            continue;
        case Own::notMine:
            break;
        }
        if (argument == "--max-pixel" && value) {
            options.maxPixelSize = std::strtoll(argv[++i], nullptr, 10);
        } else if (argument == "--quality" && value) {
            options.quality = std::strtod(argv[++i], nullptr);
        } else if (argument == "--out" && value) {
            options.outputDir = std::filesystem::path(argv[++i]);
        } else if (!argument.empty() && argument[0] == '-') {
            return false;
        } else {
            files.emplace_back(argument);
        }
    }
    return !files.empty() && options.outputDir;
}

} // namespace bench
