#include "rastaro/WatchMode.hpp"

#include "Platform/Signals.hpp"
#include "SorvCore/AgentCLI.hpp"
#include "SorvCore/LineIO.hpp"
#include "VeltCore/FolderWatcher.hpp"
#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/Support.hpp"
#include "VeltCore/VeltActions.hpp"
#include "rastaro/ShutdownGate.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using sorv::JSONValue;

namespace rastaro {

namespace {

/// One write per text, so that the summaries of two groups finishing together never mix.
void printLine(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

/// The options as the agent command line reads them; options it refuses give the defaults.
JSONValue::Object readOptions(const std::vector<std::string>& words,
                              const sorv::ActionRegistry& registry) {
    try {
        return sorv::AgentCLI::parseArguments(words, "convert_images", registry);
    } catch (...) {
        return {};
    }
}

bool sameFolder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::equivalent(a, b, error) && !error) {
        return true;
    }
    return a.lexically_normal() == b.lexically_normal();
}

/// The extension of the results when the options send them into the watched folder itself
/// (an output_dir naming it), else none: results in a "Converted" subfolder or elsewhere are
/// never seen by the monitor.
std::optional<std::string> extensionOfResultsIn(const fs::path& folder,
                                                const std::vector<std::string>& words,
                                                const sorv::ActionRegistry& registry) {
    velt::ConvertOptions options;
    try {
        options = velt::VeltActions::convertOptions(sorv::Arguments(readOptions(words, registry)));
    } catch (const std::exception&) {
        return std::nullopt; // every group fails before writing anything
    }
    if (!options.outputDir || !sameFolder(*options.outputDir, folder)) {
        return std::nullopt;
    }
    return velt::fileExtension(options.format);
}

/// Whether `name` is how the engine names a result of a source with this stem: "stem.ext" or,
/// when that was taken, "stem (n).ext".
bool isResultName(const std::string& name, const std::set<std::string>& stems,
                  const std::string& extension) {
    const std::string suffix = "." + extension;
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string base = name.substr(0, name.size() - suffix.size());
    if (stems.contains(base)) {
        return true;
    }
    if (base.empty() || base.back() != ')') {
        return false;
    }
    size_t open = base.rfind(" (");
    if (open == std::string::npos || open + 3 > base.size() - 1) {
        return false;
    }
    for (size_t i = open + 2; i < base.size() - 1; ++i) {
        if (base[i] < '0' || base[i] > '9') {
            return false;
        }
    }
    return stems.contains(base.substr(0, open));
}

class WatchSession {
public:
    WatchSession(fs::path folder, std::vector<std::string> options,
                 const sorv::ActionRegistry& registry)
        : folder_(std::move(folder)), options_(std::move(options)), registry_(registry),
          resultsExtension_(extensionOfResultsIn(folder_, options_, registry_)) {}

    /// Throws EngineError when the folder cannot be watched.
    void start() {
        watcher_ = velt::FolderWatcher::make(
            folder_, [this](const std::vector<fs::path>& group) { startGroup(group); });
        watcher_->start();
    }

    const fs::path& folder() const { return folder_; }

    /// Lets no new group start and returns once the groups in progress are done.
    void finish(int errorFd) {
        watcher_->stop();
        if (gate_.busy()) {
            sorv::LineIO::writeWhole(errorFd, "Finishing the conversions in progress. Press "
                                              "Ctrl+C again to stop at once.\n");
        }
        gate_.closeAndWait();
    }

private:
    // On the monitor's queue: returns at once, the group converts on a thread of its own.
    void startGroup(const std::vector<fs::path>& group) {
        auto pass = gate_.enter();
        bool hold = resultsExtension_.has_value();
        if (hold) {
            // Taken before the queue moves on, so no scan can see this group's results.
            watcher_->holdScans();
        }
        try {
            std::thread([this, group, hold, pass = std::move(pass)] {
                convert(group, hold);
            }).detach();
        } catch (const std::system_error&) {
            convert(group, hold);
        }
    }

    void convert(const std::vector<fs::path>& group, bool hold) {
        JSONValue::Object arguments = readOptions(options_, registry_);
        JSONValue::Array paths;
        for (const auto& path : group) {
            paths.emplace_back(path.string());
        }
        arguments["paths"] = JSONValue(std::move(paths));

        std::vector<fs::path> written;
        try {
            sorv::ActionResult result = registry_.run("convert_images", arguments);
            printLine(result.text);
            if (hold && result.data) {
                written = resultsInFolder(folder_, group, *resultsExtension_, *result.data);
            }
        } catch (...) {
            printLine("convert failed");
        }
        if (hold) {
            watcher_->resumeScans(std::move(written));
        }
    }

    fs::path folder_;
    std::vector<std::string> options_;
    const sorv::ActionRegistry& registry_;
    std::optional<std::string> resultsExtension_;
    ShutdownGate gate_;
    std::shared_ptr<velt::FolderWatcher> watcher_;
};

} // namespace

std::vector<fs::path> resultsInFolder(const fs::path& folder, const std::vector<fs::path>& sources,
                                      const std::string& extension, const JSONValue& data) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(folder, error);
    std::set<fs::path> results;
    auto addIfInFolder = [&](const fs::path& path) {
        std::error_code ignored;
        if (fs::weakly_canonical(path.parent_path(), ignored) == resolved) {
            results.insert(resolved / path.filename());
        }
    };

    size_t listed = 0;
    if (auto outputs = data["outputs"]; outputs && outputs->arrayPtr()) {
        for (const auto& output : *outputs->arrayPtr()) {
            if (const std::string* path = output.stringPtr()) {
                addIfInFolder(*path);
                ++listed;
            }
        }
    }
    int64_t converted = 0;
    if (auto value = data["converted"]) {
        converted = value->intValue().value_or(0);
    }
    if (converted > static_cast<int64_t>(listed)) {
        std::set<std::string> stems;
        for (const auto& source : sources) {
            stems.insert(source.stem().string());
        }
        for (const auto& image : velt::ImageEngine::collectImages({folder}, false, std::nullopt)) {
            if (isResultName(image.filename().string(), stems, extension)) {
                addIfInFolder(image);
            }
        }
    }
    return {results.begin(), results.end()};
}

int watch(const std::vector<std::string>& arguments, const sorv::ActionRegistry& registry) {
    // First, before any thread exists, so that every thread started later leaves the
    // termination signals to this one.
    platform::TerminationSignals signals;
    // Summaries printed into a closed pipe must not end the process in the middle of a group.
    platform::ignoreBrokenPipe();

    WatchSession session(velt::ImageEngine::expand(arguments.at(1)),
                         std::vector<std::string>(arguments.begin() + 2, arguments.end()),
                         registry);
    try {
        session.start();
    } catch (const std::exception& error) {
        // Whatever stops the monitor from starting ends the program with its message alone.
        sorv::LineIO::writeWhole(STDERR_FILENO, std::string(error.what()) + "\n");
        return 1;
    }
    printLine("Watching " + session.folder().string() +
              " — new images are converted automatically. Ctrl+C to stop.");

    int signo = signals.wait();
    // A second Ctrl+C ends the process at once.
    signals.restoreDefault();
    session.finish(STDERR_FILENO);
    std::fflush(stdout);
    platform::endBySignal(signo);
}

} // namespace rastaro
