/*
 * Provides a serial work queue, and a folder watcher that reports to such a queue, each driven by
 * one service thread. SerialQueue keeps immediate work in a deque and delayed work in a map
 * ordered by due time. Its thread moves due items into the deque, runs them one at a time outside
 * the lock, and otherwise sleeps on a condition variable. FolderEventSource's reader thread polls
 * an inotify descriptor and a stop eventfd, drains each burst and submits one handler call; cancel
 * wakes it through the eventfd and joins it.
 */
#include "Platform/Dispatch.hpp"

#include "Platform/SystemError.hpp"
#include "Platform/UniqueFd.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace platform {

namespace {

// The termination signals belong to whichever thread the program chose to wait for them;
// our service threads never take them, whatever the mask of the thread that created them.
std::thread startServiceThread(std::function<void()> body) {
    // The signals are blocked only around thread creation, so the new thread inherits the blocked
    // mask. The creator's previous mask is restored afterwards, and also when creating the thread
    // throws.
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    // A queue may be destroyed by work running on it (the last owner let go there).
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

} // namespace

// MARK: - WorkItem

struct WorkItem::State {
    std::atomic<bool> cancelled{false};
};

void WorkItem::cancel() const noexcept {
    if (state_) {
        state_->cancelled = true;
    }
}

bool WorkItem::isCancelled() const noexcept {
    return state_ && state_->cancelled;
}

// MARK: - SerialQueue

struct SerialQueue::Impl {
    struct Delayed {
        std::function<void()> work;
        std::shared_ptr<WorkItem::State> state;
    };

    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    // Keyed by due time, then by submission order so equal times keep their order.
    std::map<std::pair<Clock::time_point, uint64_t>, Delayed> delayed;
    uint64_t sequence = 0;
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // This is checked at the top of every pass with the lock held, so no item starts after
            // the destructor has set it.
            if (stopping) {
                return;
            }
            auto now = Clock::now();
            // Due delayed items move into ready, wrapped so that the shared cancelled flag is read
            // when the item runs, not when it became due. A cancel between the two still prevents
            // it.
            while (!delayed.empty() && delayed.begin()->first.first <= now) {
                auto node = delayed.extract(delayed.begin());
                auto state = node.mapped().state;
                ready.push_back([work = std::move(node.mapped().work), state] {
                    if (!state->cancelled) {
                        work();
                    }
                });
            }
            if (!ready.empty()) {
                auto work = std::move(ready.front());
                ready.pop_front();
                // The lock is released while work runs, so work can call async on this same queue
                // without deadlock.
                lock.unlock();
                work();
                // Captures die here, outside the lock: they may own the queue's owner.
                work = nullptr;
                lock.lock();
                continue;
            }
            if (delayed.empty()) {
                wake.wait(lock);
            } else {
                // Sleeps until the earliest due time, or until async, asyncAfter or the destructor
                // notifies; a spurious wake just reruns the loop.
                wake.wait_until(lock, delayed.begin()->first.first);
            }
        }
    }
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>()) {
    impl_->label = std::move(label);
    // The thread shares the state: a queue destroyed by its own work item must stay usable
    // until that item returns.
    impl_->thread = startServiceThread([impl = impl_] {
        ::pthread_setname_np(::pthread_self(), impl->label.substr(0, 15).c_str());
        impl->run();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    joinOrDetach(impl_->thread);
}

const std::string& SerialQueue::label() const noexcept {
    return impl_->label;
}

bool SerialQueue::isCurrent() const noexcept {
    return impl_->thread.get_id() == std::this_thread::get_id();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ready.push_back(std::move(work));
    }
    impl_->wake.notify_one();
}

WorkItem SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> work) {
    // The returned WorkItem and the stored entry share one State, so cancel on any copy reaches
    // the wrapper built in run.
    auto state = std::make_shared<WorkItem::State>();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->delayed.emplace(std::make_pair(Clock::now() + delay, impl_->sequence++),
                               Impl::Delayed{std::move(work), state});
    }
    impl_->wake.notify_one();
    return WorkItem(state);
}

// MARK: - FolderEventSource

struct FolderEventSource::Impl {
    UniqueFd inotify;
    UniqueFd stopEvent;
    std::atomic<bool> cancelled{false};
    std::thread reader;
    std::mutex cancelMutex;

    // Returns false when the folder itself went away: nothing more can be reported then.
    bool drain() {
        // The buffer is aligned for inotify_event so each record can be read in place. Once the
        // non-blocking descriptor is empty, read returns -1 with EAGAIN, which ends the drain.
        alignas(struct inotify_event) char buffer[16384];
        bool alive = true;
        for (;;) {
            ssize_t count = ::read(inotify.get(), buffer, sizeof buffer);
            if (count <= 0) {
                return alive;
            }
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                // Any of these marks the folder or its watch as gone, which ends the source after
                // this burst is reported.
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
                    alive = false;
                }
                offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }
};

FolderEventSource::FolderEventSource(const fs::path& folder, SerialQueue& queue,
                                     std::function<void()> handler)
    : impl_(std::make_shared<Impl>()) {
    impl_->inotify = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!impl_->inotify) {
        throwSystemError("Could not watch " + folder.string());
    }
    constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                               IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(impl_->inotify.get(), folder.c_str(), kMask) < 0) {
        throwSystemError("Could not watch " + folder.string());
    }
    impl_->stopEvent = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->stopEvent) {
        throwSystemError("Could not watch " + folder.string());
    }

    // The posted call holds only a weak pointer, so a call still waiting on the queue after the
    // source is destroyed does nothing.
    std::weak_ptr<Impl> weak = impl_;
    auto notify = [weak, &queue, handler = std::move(handler)] {
        // Decided on the reader thread so that a cancelled source submits nothing; the check
        // on the queue covers calls submitted just before the cancellation.
        queue.async([weak, handler] {
            if (auto impl = weak.lock(); impl && !impl->cancelled) {
                handler();
            }
        });
    };
    // The reader captures a raw pointer. cancel, which the destructor calls, joins the reader
    // before impl_ is released.
    Impl* impl = impl_.get();
    impl_->reader = startServiceThread([impl, notify = std::move(notify)] {
        ::pthread_setname_np(::pthread_self(), "folder events");
        struct pollfd fds[2] = {{impl->inotify.get(), POLLIN, 0},
                                {impl->stopEvent.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Activity on the stop eventfd, or the cancelled flag, ends the loop before more
            // events are read.
            if (fds[1].revents != 0 || impl->cancelled) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                bool alive = impl->drain();
                notify();
                if (!alive) {
                    return;
                }
            } else if (fds[0].revents != 0) {
                return;
            }
        }
    });
}

FolderEventSource::~FolderEventSource() {
    cancel();
}

void FolderEventSource::cancel() noexcept {
    if (!impl_) {
        return;
    }
    // The mutex makes concurrent cancels wait until the first one has joined the reader. exchange
    // lets only that first call do the work.
    std::lock_guard lock(impl_->cancelMutex);
    if (impl_->cancelled.exchange(true)) {
        return;
    }
    // Writing 1 to the eventfd makes it readable and wakes the reader's poll. The descriptors are
    // closed only after the join, so the reader never polls a closed one.
    uint64_t one = 1;
    ssize_t written = ::write(impl_->stopEvent.get(), &one, sizeof one);
    (void)written;
    if (impl_->reader.joinable()) {
        impl_->reader.join();
    }
    impl_->inotify.reset();
    impl_->stopEvent.reset();
}

} // namespace platform
