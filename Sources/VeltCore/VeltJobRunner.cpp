#include "VeltCore/VeltJobs.hpp"

#include "Platform/FileLock.hpp"
#include "Platform/SystemError.hpp"
#include "VeltCore/ImageEngine.hpp"
#include "VeltCore/SavingsStats.hpp"

namespace fs = std::filesystem;

namespace velt {

namespace {

constexpr size_t kFailureEntriesKept = 50;

// Fills in a finished run. The state rule: a seen or requested stop wins; then any image that
// came through (converted or kept) makes the job done; only a run of failures alone fails.
void applyOutcome(VeltJob& job, const VeltSummary& summary, bool stopped) {
    job.done = static_cast<int64_t>(summary.results.size());
    job.converted = summary.converted();
    auto kept = summary.kept();
    auto failed = summary.failed();
    job.kept = static_cast<int64_t>(kept.size());
    job.bytesBefore = summary.bytesBefore();
    job.bytesAfter = summary.bytesAfter();
    job.outputFolders.clear();
    for (const fs::path& folder : summary.outputDirs()) {
        job.outputFolders.push_back(folder.string());
    }
    job.failed.clear();
    for (size_t index = 0; index < failed.size() && index < kFailureEntriesKept; ++index) {
        job.failed.push_back(failed[index].source.filename().string() + ": " +
                             failed[index].error.value_or(""));
    }
    job.finished = nowInMilliseconds();
    if (stopped || job.cancelRequested) {
        job.state = VeltJob::State::cancelled;
    } else if (job.converted > 0 || job.kept > 0) {
        job.state = VeltJob::State::done;
    } else if (!failed.empty()) {
        job.state = VeltJob::State::failed;
    } else {
        job.state = VeltJob::State::done;
    }
}

} // namespace

bool VeltJobStore::StopFlag::check() {
    std::lock_guard guard(lock_);
    if (value_) {
        return true;
    }
    auto now = now_();
    if (!last_ || now - *last_ > std::chrono::seconds(1)) {
        last_ = now;
        value_ = read_();
    }
    return value_;
}

void VeltJobStore::ProgressTicker::update(int64_t n, int64_t total) {
    std::lock_guard guard(lock_);
    const int64_t step = total < 50 ? 1 : total / 50;
    auto now = now_();
    if (n - lastN_ >= step || !lastT_ || now - *lastT_ > std::chrono::seconds(2) || n == total) {
        lastN_ = n;
        lastT_ = now;
        write_(n);
    }
}

void VeltJobStore::run(const std::string& requested) const {
    try {
        auto first = load(requested);
        // A finished job stays finished: running it again would write a second set of outputs
        // and count its statistics twice.
        if (!first || isFinal(first->state)) {
            return;
        }
        // "latest" is resolved once; a job created meanwhile must not take this one's place.
        const std::string id = first->id;
        VeltJob working = *first;

        std::error_code ignored;
        fs::create_directories(dir, ignored);
        platform::FileLock runLock;
        try {
            runLock = platform::FileLock::acquire(dir / ".lock");
        } catch (const platform::SystemError&) {
            // Running unlocked beats not running.
        }

        // The re-read after the wait becomes the working copy, so nothing written while this
        // job waited (a cancellation above all) is overwritten by the older record.
        bool start = true;
        bool found = false;
        auto begin = [&](VeltJob& job) {
            found = true;
            if (isFinal(job.state)) {
                start = false;
                working = job;
                return false;
            }
            if (job.cancelRequested) {
                job.state = VeltJob::State::cancelled;
                job.finished = nowInMilliseconds();
                start = false;
            } else {
                job.state = VeltJob::State::running;
            }
            working = job;
            return true;
        };
        try {
            update(id, begin);
        } catch (const EngineError&) {
        }
        if (!found) {
            working.state = VeltJob::State::running;
            try {
                save(working);
            } catch (const EngineError&) {
            }
        }
        if (!start) {
            return;
        }

        StopFlag stopFlag([this, id] {
            auto job = load(id);
            return job && job->cancelRequested;
        });
        ProgressTicker ticker([this, id](int64_t count) {
            try {
                update(id, [count](VeltJob& job) {
                    if (isFinal(job.state)) {
                        return false;
                    }
                    job.done = count;
                    return true;
                });
            } catch (const EngineError&) {
            }
        });

        std::vector<fs::path> urls(working.files.begin(), working.files.end());
        const auto total = static_cast<int64_t>(urls.size());
        VeltSummary summary = ImageEngine::convertAll(
            urls, working.options(), [&](int64_t done, int64_t) { ticker.update(done, total); },
            [&] { return stopFlag.check(); });

        SavingsStats::record(summary, SavingsStats::url());

        const bool stopped = stopFlag.check();
        bool reread = false;
        auto finish = [&](VeltJob& job) {
            reread = true;
            if (isFinal(job.state)) {
                working = job;
                return false;
            }
            applyOutcome(job, summary, stopped);
            working = job;
            return true;
        };
        try {
            update(id, finish);
        } catch (const EngineError&) {
        }
        if (!reread) {
            applyOutcome(working, summary, stopped);
            try {
                save(working);
            } catch (const EngineError&) {
            }
        }
    } catch (const std::exception&) {
        // The runner reports through the job record only; the process must still end cleanly.
    }
}

} // namespace velt
