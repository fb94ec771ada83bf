#pragma once

// Shared helpers of the statistics, job and action tests: a private statistics folder per test
// (child processes inherit it through the environment) and bounded waits for other processes.

#include "../Support/ImageFixtures.hpp"

#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/VeltActions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace jobtests {

namespace fs = std::filesystem;

/// Points RASTARO_STATS_DIR at a fresh folder for the life of the object.
class StatsFolder {
public:
    StatsFolder() : folder_(), previous_(read()) {
        ::setenv("RASTARO_STATS_DIR", path().c_str(), 1);
    }
    ~StatsFolder() {
        if (previous_) {
            ::setenv("RASTARO_STATS_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("RASTARO_STATS_DIR");
        }
    }
    fs::path path() const { return folder_ / "state"; }
    fs::path jobs() const { return path() / "jobs"; }
    fs::path stats() const { return path() / "stats.json"; }

private:
    static std::optional<std::string> read() {
        const char* value = std::getenv("RASTARO_STATS_DIR");
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    fixtures::TempFolder folder_;
    std::optional<std::string> previous_;
};

/// Turns background jobs on, as the MCP server does, and off again afterwards.
struct BackgroundJobs {
    BackgroundJobs() { velt::VeltActions::backgroundJobsEnabled = true; }
    ~BackgroundJobs() { velt::VeltActions::backgroundJobsEnabled = false; }
};

/// Waits for another process to get somewhere; the bound only keeps a broken build from
/// hanging the test run.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::seconds bound = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/// `count` tiny JPEGs named prefix000.jpg, prefix001.jpg, ... in `folder`.
inline std::vector<fs::path> tinyImages(const fs::path& folder, int count,
                                        const std::string& prefix = "img") {
    fs::create_directories(folder);
    fixtures::ImageRecipe recipe;
    recipe.width = 16;
    recipe.height = 16;
    const std::string bytes = fixtures::encode(fixtures::Kind::jpeg, recipe);
    std::vector<fs::path> files;
    for (int index = 0; index < count; ++index) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%03d.jpg", prefix.c_str(), index);
        files.push_back(fixtures::writeBytes(folder / name, bytes));
    }
    return files;
}

/// An argument object from a JSON text.
inline sorv::JSONValue::Object arguments(const std::string& json) {
    return *sorv::JSONValue::parse(json).objectValue();
}

/// The registry's result, or the failure's message as text with no data.
inline sorv::ActionResult run(const std::string& action, const sorv::JSONValue::Object& args) {
    return velt::VeltActions::registry().run(action, args);
}

inline std::string failure(const std::string& action, const sorv::JSONValue::Object& args) {
    try {
        velt::VeltActions::registry().run(action, args);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

} // namespace jobtests
