#pragma once

#include "Platform/Dispatch.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace velt {

/// Watches one folder's top level and reports the images newly added to it, once each and
/// only once they are complete. Images present at creation are never reported.
///
/// Create it with `make`: closures on its queue hold it weakly, so it must be owned by a
/// shared_ptr. Everything after creation (events, scans, handler calls) runs on its own
/// serial queue "rastaro.watch".
class FolderWatcher : public std::enable_shared_from_this<FolderWatcher> {
public:
    using Handler = std::function<void(const std::vector<std::filesystem::path>&)>;

    /// How long a folder must stay quiet before it is scanned, and how long a new image must
    /// keep its size to count as complete.
    static constexpr std::chrono::milliseconds debounce{2000};
    static constexpr std::chrono::milliseconds readinessWait{300};

    /// Fills the known set with the images in the folder now, on the caller's thread.
    static std::shared_ptr<FolderWatcher> make(std::filesystem::path folder, Handler handler);

    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;
    ~FolderWatcher();

    /// Throws EngineError "Cannot watch <path>." when the folder cannot be opened.
    void start();
    /// Later changes report nothing, except through a scan that was already scheduled.
    void stop();

    /// Keeps scans from running until the matching `resumeScans`. A caller that writes
    /// results into the watched folder holds scans while it writes, then hands the files it
    /// wrote to `resumeScans`, so that its own results are never reported as new images.
    /// Safe from any thread, the handler included.
    void holdScans();
    /// Adds `written` to the known images, then lets scans run again once no hold remains.
    void resumeScans(std::vector<std::filesystem::path> written);

    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    struct Token {};

public:
    FolderWatcher(Token, std::filesystem::path folder, Handler handler);

private:
    void schedule();
    void scan();

    std::filesystem::path folder_;
    Handler handler_;
    std::set<std::filesystem::path> known_;
    // Declared before the source: the source submits to the queue, so it must go first.
    platform::SerialQueue queue_{"rastaro.watch"};
    std::optional<platform::FolderEventSource> source_;
    platform::WorkItem pending_;
    std::atomic<int> holds_{0};
    bool scanDeferred_ = false;
};

} // namespace velt
