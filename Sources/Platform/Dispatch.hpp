#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

/// A unit of delayed work that can be cancelled until it starts. Copies share the item.
class WorkItem {
public:
    WorkItem() = default;

    /// The work will not run once this returns (unless it is running already).
    void cancel() const noexcept;
    bool isCancelled() const noexcept;

private:
    friend class SerialQueue;
    struct State;
    explicit WorkItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

/// Runs submitted work one item at a time, in order, on a thread of its own. Delayed items
/// run once their time has come, in the order of their due times. Destroying the queue lets
/// the item in progress finish, drops everything else and joins the thread.
class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;

    /// The label also names the thread (its first 15 bytes), which shows in debuggers and `top`.
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue();

    const std::string& label() const noexcept;
    /// Whether the caller runs on this queue's thread.
    bool isCurrent() const noexcept;

    void async(std::function<void()> work);
    WorkItem asyncAfter(Clock::duration delay, std::function<void()> work);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

/// Reports changes to the entries of one folder's top level (entries created, moved in or
/// out, deleted, written and closed; the folder itself moved or deleted) by submitting
/// `handler` to `queue`; a burst of changes read at once yields one call. Changes inside
/// subfolders and writes still in progress are not reported.
class FolderEventSource {
public:
    /// Starts watching at once. Throws SystemError when the folder cannot be watched (missing,
    /// not a folder, not readable, or the system's watch limit reached).
    FolderEventSource(const std::filesystem::path& folder, SerialQueue& queue,
                      std::function<void()> handler);
    FolderEventSource(const FolderEventSource&) = delete;
    FolderEventSource& operator=(const FolderEventSource&) = delete;
    /// Cancels.
    ~FolderEventSource();

    /// Stops reporting and closes the descriptors; calls already submitted to the queue do
    /// nothing when they run. The queue must outlive the source or the source be cancelled.
    void cancel() noexcept;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace platform
