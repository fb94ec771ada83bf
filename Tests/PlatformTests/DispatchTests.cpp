/*
 * Tests for SerialQueue and FolderEventSource. Recorder gathers values from work items under a
 * mutex and wakes waiters on each add, so a test can block until a count is reached instead of
 * sleeping for a guessed time. The queue tests check submission order, isCurrent on and off the
 * queue, ordering by due time, cancellation, and destruction while work is waiting or from inside
 * a work item. The event source tests check that top-level changes call back on the given queue,
 * that subfolder changes do not, that cancel stops further calls, and that a bad path throws.
 */
#include "Platform/Dispatch.hpp"
#include "Platform/SystemError.hpp"

#include "../Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// Collects what work items record and lets a test wait for a condition with a generous limit.
class Recorder {
public:
    void add(int value) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(value);
        }
        // Notifies after the lock is released so a woken waiter can take the mutex at once;
        // notify_all because more than one wait may be pending.
        changed_.notify_all();
    }
    bool waitForCount(size_t count, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate is rechecked after every wakeup; the result is false only when the limit
        // passes with fewer than count values.
        return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }
    std::vector<int> values() {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so the caller can inspect it while work items keep
        // adding.
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> values_;
};

} // namespace

TEST(SerialQueue, RunsWorkInSubmissionOrderOnItsOwnThread) {
    Recorder recorder;
    platform::SerialQueue queue("test.queue");
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            // onQueue stays true only if every one of the 100 items saw isCurrent(); a single
            // false sticks.
            onQueue = onQueue && queue.isCurrent();
            recorder.add(i);
        });
    }
    ASSERT_TRUE(recorder.waitForCount(100));
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(recorder.values(), expected);
    EXPECT_TRUE(onQueue);
    // Called from the test thread, so it must be false.
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.label(), "test.queue");
}

TEST(SerialQueue, DelayedWorkRunsByDueTimeAndCancelledWorkNever) {
    Recorder recorder;
    platform::SerialQueue queue("test.delayed");
    // Submitted as 300 ms, 100 ms, 200 ms and immediate; the expected 1, 2, 3 shows due-time
    // order, and 99 never appears because the 100 ms item is cancelled.
    queue.asyncAfter(300ms, [&] { recorder.add(3); });
    auto cancelled = queue.asyncAfter(100ms, [&] { recorder.add(99); });
    queue.asyncAfter(200ms, [&] { recorder.add(2); });
    queue.async([&] { recorder.add(1); });
    cancelled.cancel();
    EXPECT_TRUE(cancelled.isCancelled());
    ASSERT_TRUE(recorder.waitForCount(3));
    EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, DestroyingItDropsWaitingWorkAndMayHappenOnItsOwnThread) {
    // Shared: the detached queue thread may still be inside `add` when the test ends.
    auto shared = std::make_shared<Recorder>();
    Recorder& recorder = *shared;
    {
        platform::SerialQueue queue("test.drop");
        // The one-hour delay keeps the item waiting when the queue is destroyed; an empty record
        // afterwards shows it was dropped, not run.
        queue.asyncAfter(1h, [&] { recorder.add(1); });
    }
    EXPECT_TRUE(recorder.values().empty());

    // The last owner may let go from inside a work item.
    auto owned = std::make_shared<std::unique_ptr<platform::SerialQueue>>(
        std::make_unique<platform::SerialQueue>("test.self"));
    (*owned)->async([owned, shared] {
        // The lambda holds its own copy of the shared_ptr, so reset destroys the queue from inside
        // its work item; the add that follows proves the item finishes afterwards.
        owned->reset();
        shared->add(7);
    });
    EXPECT_TRUE(recorder.waitForCount(1));
}

TEST(FolderEventSource, ReportsTopLevelChangesUntilCancelled) {
    fixtures::TempFolder folder;
    fs::create_directory(folder.path() / "sub");
    platform::SerialQueue queue("test.events");
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{true};
    platform::FolderEventSource source(folder.path(), queue, [&] {
        onQueue = onQueue && queue.isCurrent();
        ++calls;
    });

    auto waitForCalls = [&](int atLeast) {
        for (int i = 0; i < 1000 && calls < atLeast; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return calls >= atLeast;
    };
    // Each step waits for the count to grow past the value read after the previous step, since one
    // change may produce more than one callback.
    std::ofstream(folder.path() / "a.jpg") << "data";
    ASSERT_TRUE(waitForCalls(1));
    int afterWrite = calls;
    fs::rename(folder.path() / "a.jpg", folder.path() / "b.jpg");
    ASSERT_TRUE(waitForCalls(afterWrite + 1));
    int afterMove = calls;
    fs::remove(folder.path() / "b.jpg");
    ASSERT_TRUE(waitForCalls(afterMove + 1));
    EXPECT_TRUE(onQueue);

    // A marker item submitted after cancel runs only after every callback already queued, so the
    // count read once it has run is final.
    source.cancel();
    // Drain what was submitted before the cancellation, then nothing more may arrive.
    Recorder flushed;
    queue.async([&] { flushed.add(1); });
    ASSERT_TRUE(flushed.waitForCount(1));
    int afterCancel = calls;
    std::ofstream(folder.path() / "c.jpg") << "data";
    std::ofstream(folder.path() / "sub" / "d.jpg") << "data";
    queue.async([&] { flushed.add(2); });
    ASSERT_TRUE(flushed.waitForCount(2));
    // Gives a late event time to arrive before the count is compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, afterCancel);
}

TEST(FolderEventSource, IgnoresChangesInsideSubfolders) {
    fixtures::TempFolder folder;
    fs::create_directory(folder.path() / "sub");
    platform::SerialQueue queue("test.sub");
    std::atomic<int> calls{0};
    platform::FolderEventSource source(folder.path(), queue, [&] { ++calls; });
    std::ofstream(folder.path() / "sub" / "inner.jpg") << "data";
    // Only the absence of calls can be checked, so the test waits a fixed 300 ms before comparing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls, 0);
}

TEST(FolderEventSource, RefusesWhatIsNotAWatchableFolder) {
    fixtures::TempFolder folder;
    std::ofstream(folder.path() / "file") << "x";
    platform::SerialQueue queue("test.refuse");
    // A path that does not exist and a regular file both make the constructor throw SystemError.
    for (const fs::path& path : {folder.path() / "missing", folder.path() / "file"}) {
        EXPECT_THROW(platform::FolderEventSource(path, queue, [] {}), platform::SystemError)
            << path;
    }
}
