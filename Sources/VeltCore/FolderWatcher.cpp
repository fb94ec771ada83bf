/*
 * Reports images that newly appear at the top level of a folder. The constructor marks the images
 * already there as known. start connects an event source whose callback calls schedule; schedule
 * restarts a debounce timer on the serial queue. When the timer fires, scan lists the images and
 * waits for each unknown one to keep a nonzero size. It records the ready ones and hands them,
 * sorted, to the handler. It reschedules while any image stays unknown. holdScans and resumeScans
 * count holds, and a scan that fires during a hold is deferred until the last resume.
 */
#include "VeltCore/FolderWatcher.hpp"

#include "Platform/SystemError.hpp"
#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/Support.hpp"

#include <algorithm>
#include <thread>

namespace fs = std::filesystem;

namespace velt {

namespace {

std::vector<fs::path> imagesIn(const fs::path& folder) {
    // Non-recursive, with nothing excluded.
    return ImageEngine::collectImages({folder}, false, std::nullopt);
}

} // namespace

std::shared_ptr<FolderWatcher> FolderWatcher::make(fs::path folder, Handler handler) {
    return std::make_shared<FolderWatcher>(Token{}, std::move(folder), std::move(handler));
}

FolderWatcher::FolderWatcher(Token, fs::path folder, Handler handler)
    : folder_(std::move(folder)), handler_(std::move(handler)) {
    for (auto& image : imagesIn(folder_)) {
        known_.insert(std::move(image));
    }
}

FolderWatcher::~FolderWatcher() {
    pending_.cancel();
}

void FolderWatcher::start() {
    std::weak_ptr<FolderWatcher> weak = weak_from_this();
    try {
        // The callback holds the watcher weakly, so events arriving after it is destroyed do
        // nothing.
        source_.emplace(folder_, queue_, [weak] {
            if (auto watcher = weak.lock()) {
                watcher->schedule();
            }
        });
    } catch (const platform::SystemError&) {
        throw EngineError("Cannot watch " + folder_.string() + ".");
    }
}

void FolderWatcher::stop() {
    source_.reset();
}

void FolderWatcher::holdScans() {
    ++holds_;
}

void FolderWatcher::resumeScans(std::vector<fs::path> written) {
    std::weak_ptr<FolderWatcher> weak = weak_from_this();
    // known_ and scanDeferred_ change only on the queue. holdScans touches just the atomic
    // counter, which is why it may be called from any thread.
    queue_.async([weak, written = std::move(written)] {
        auto watcher = weak.lock();
        if (!watcher) {
            return;
        }
        watcher->known_.insert(written.begin(), written.end());
        if (--watcher->holds_ == 0 && watcher->scanDeferred_) {
            watcher->scanDeferred_ = false;
            watcher->schedule();
        }
    });
}

void FolderWatcher::schedule() {
    // Cancelling the previous item first turns a burst of events into one scan, one debounce after
    // the last event.
    pending_.cancel();
    std::weak_ptr<FolderWatcher> weak = weak_from_this();
    pending_ = queue_.asyncAfter(debounce, [weak] {
        if (auto watcher = weak.lock()) {
            watcher->scan();
        }
    });
}

void FolderWatcher::scan() {
    // While held, the scan only marks itself deferred; the last resumeScans schedules it again.
    if (holds_ > 0) {
        scanDeferred_ = true;
        return;
    }
    std::vector<fs::path> current = imagesIn(folder_);
    std::vector<fs::path> ready;
    for (const auto& image : current) {
        if (known_.contains(image)) {
            continue;
        }
        // A file still being copied grows between the two readings; an empty one has not
        // started yet. Both are tried again at the next scan.
        int64_t before = ImageEngine::fileSize(image);
        // The sleep runs on the serial queue, so each unknown image delays other queue work by
        // readinessWait.
        std::this_thread::sleep_for(readinessWait);
        int64_t after = ImageEngine::fileSize(image);
        if (before > 0 && before == after) {
            ready.push_back(image);
        }
    }
    known_.insert(ready.begin(), ready.end());
    if (!ready.empty()) {
        std::sort(ready.begin(), ready.end());
        handler_(ready);
    }
    // Images still unknown, empty or growing, keep a scan scheduled, so they are retried after
    // another debounce even without new events.
    bool waiting = std::any_of(current.begin(), current.end(),
                               [this](const fs::path& image) { return !known_.contains(image); });
    if (waiting) {
        schedule();
    }
}

} // namespace velt
