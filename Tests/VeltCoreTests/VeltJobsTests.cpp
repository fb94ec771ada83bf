/*
 * Tests the job record, its compact JSON encoding, the on-disk job store and the job runner.
 * Records built by sampleJob are encoded and decoded, saved to and loaded from the store folder
 * that each test's StatsFolder provides, then cancelled, updated at once from a forked process and
 * threads, and run to a final state. ProgressTicker and StopFlag get an injected clock, so their
 * throttling is checked without real waiting. Each store test creates its StatsFolder before the
 * store, because a default store's dir is expected to equal folder.jobs().
 */
#include "JobTestSupport.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/FileLock.hpp"
#include "VeltCore/SavingsStats.hpp"
#include "VeltCore/VeltJobs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

using namespace velt;
using jobtests::StatsFolder;
using jobtests::waitUntil;
namespace fs = std::filesystem;

namespace {

// Sets every option to a non-default value except keepFileDates, so a trip through VeltJob and
// options() shows each one is carried. The default file list holds slash-bearing paths that the
// escaping checks look for.
VeltJob sampleJob(std::vector<fs::path> files = {"/photos/a.jpg", "/photos/b.heic"}) {
    ConvertOptions options;
    options.format = OutputFormat::png;
    options.maxPixelSize = 2000;
    options.quality = 0.5;
    options.maxKB = 300;
    options.stripLocation = false;
    options.stripAllMetadata = true;
    options.outputDir = "/out/dir";
    options.keepOriginalIfLarger = false;
    return VeltJob(files, options);
}

// Returns the raw bytes stored at dir/<id>.json, so a test can check that an operation left a
// record byte-for-byte unchanged.
std::string fileText(const VeltJobStore& store, const std::string& id) {
    return platform::readFile(store.dir / (id + ".json"));
}

// Writes any file name into the store folder without going through save, so tests can plant
// misnamed, broken, non-.json or out-of-folder records; a name holding ".." lands outside dir.
void writeRecord(const VeltJobStore& store, const std::string& name, const std::string& text) {
    fs::create_directories(store.dir);
    platform::writeFileAtomically(store.dir / name, text);
}

} // namespace

TEST(VeltJob, NewRecordTakesTheOptions) {
    // Floored to whole milliseconds so the lower bound still holds if the new record's creation
    // time is cut to milliseconds.
    const auto before =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    VeltJob job = sampleJob();
    // The id shape is "j" plus eight lowercase hex digits, the only shape load accepts in
    // LoadsOnlyJobIds.
    EXPECT_TRUE(std::regex_match(job.id, std::regex("j[0-9a-f]{8}")));
    EXPECT_GE(job.created, before);
    EXPECT_EQ(job.files, (std::vector<std::string>{"/photos/a.jpg", "/photos/b.heic"}));
    EXPECT_EQ(job.format, "png");
    EXPECT_EQ(job.outputDir, "/out/dir");
    EXPECT_EQ(job.state, VeltJob::State::queued);
    ConvertOptions options = job.options();
    EXPECT_EQ(options.format, OutputFormat::png);
    EXPECT_EQ(options.maxPixelSize, 2000);
    EXPECT_EQ(options.maxKB, 300);
    EXPECT_EQ(options.quality, 0.5);
    EXPECT_FALSE(options.stripLocation);
    EXPECT_TRUE(options.stripAllMetadata);
    EXPECT_FALSE(options.keepOriginalIfLarger);
    EXPECT_EQ(options.outputDir, fs::path("/out/dir"));
    // keepFileDates was never set in sampleJob, yet options() hands it back as true.
    EXPECT_TRUE(options.keepFileDates);

    // An unrecognised format string does not fail; options() falls back to jpg.
    job.format = "webp";
    EXPECT_EQ(job.options().format, OutputFormat::jpg);
}

TEST(VeltJob, FileKeepsEveryFieldAndEscapesSlashes) {
    VeltJob job = sampleJob();
    // 1765900000123 ms must appear verbatim as the "created" number in the encoded text.
    job.created = Date(std::chrono::milliseconds(1765900000123));
    job.state = VeltJob::State::done;
    job.done = 2;
    job.converted = 1;
    job.kept = 1;
    job.failed = {"b.heic: Not an image"};
    // 9000000000 is beyond the 32-bit range, so the byte counts must survive as 64-bit integers.
    job.bytesBefore = 9000000000;
    job.bytesAfter = 1;
    job.outputFolders = {"/out/dir"};
    // Given to the microsecond; the decoded value only has to be within 1 ms of it.
    job.finished = Date(std::chrono::microseconds(1765900001234567));
    job.cancelRequested = true;

    const std::string text = encodeJob(job);
    // The encoding is a single line with no space after a colon.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\": "), std::string::npos);
    // Forward slashes inside strings are written escaped as \/.
    EXPECT_NE(text.find(R"("\/photos\/a.jpg")"), std::string::npos);
    EXPECT_NE(text.find(R"("created":1765900000123)"), std::string::npos);
    auto decoded = decodeJob(text);
    ASSERT_TRUE(decoded.has_value());
    // Dates travel in milliseconds; the finish time was given to the microsecond.
    EXPECT_EQ(decoded->finished.has_value(), true);
    EXPECT_LE(std::chrono::abs(*decoded->finished - *job.finished), std::chrono::milliseconds(1));
    // The tolerance has been checked, so the exact finish time is copied back and the rest of the
    // record can be compared whole.
    decoded->finished = job.finished;
    EXPECT_EQ(*decoded, job);

    // With the optionals reset and finished never set, their keys are left out rather than written
    // as null, and the record still round-trips.
    VeltJob bare = sampleJob();
    bare.maxPixelSize.reset();
    bare.maxKB.reset();
    bare.outputDir.reset();
    const std::string bareText = encodeJob(bare);
    for (const char* key : {"maxPixelSize", "maxKB", "outputDir", "finished"}) {
        EXPECT_EQ(bareText.find(key), std::string::npos) << key;
    }
    EXPECT_EQ(decodeJob(bareText), bare);
}

TEST(VeltJob, StrictReading) {
    const std::string good = encodeJob(sampleJob());
    // Applies one substitution at the first match in the valid text. A pattern that is not found
    // adds a failure and returns the text unchanged, so a stale pattern cannot pass by quietly
    // testing the valid record.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // Reading is lenient about unknown keys, null optionals and unescaped slashes, but rejects an
    // unknown state, a missing count, a fractional or quoted number, a non-string file entry, an
    // id holding a slash and a non-object top level.
    const Case cases[] = {
        {"as written", good, true},
        {"unknown key", replaced("{", R"({"later":[1,2],)"), true},
        {"null optional", replaced(R"("maxKB":300)", R"("maxKB":null)"), true},
        {"plain slashes", replaced(R"(\/photos\/a.jpg)", "/photos/a.jpg"), true},
        {"unknown state", replaced(R"("state":"queued")", R"("state":"paused")"), false},
        {"missing done", replaced(R"("done":0,)", ""), false},
        {"fractional count", replaced(R"("done":0)", R"("done":0.5)"), false},
        {"number as text", replaced(R"("kept":0)", R"("kept":"0")"), false},
        {"file not a text", replaced(R"("\/photos\/b.heic")", "7"), false},
        {"id with a slash", replaced(R"("id":"j)", R"("id":"..\/j)"), false},
        {"not an object", "[1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeJob(c.text).has_value(), c.readable);
    }
}

TEST(VeltJob, SummaryText) {
    // A default job has zero files; the percentage comes out as 0% instead of dividing by zero.
    VeltJob job;
    job.id = "j0000abcd";
    EXPECT_EQ(job.summary(), "Job j0000abcd: queued, 0 of 0 image(s) processed (0%).\n"
                             "Still working \u2014 call job_status again in a minute.");

    // 50 of 200 gives 25%.
    job.files.assign(200, "/x.jpg");
    job.done = 50;
    job.state = VeltJob::State::running;
    EXPECT_EQ(job.summary(), "Job j0000abcd: running, 50 of 200 image(s) processed (25%).\n"
                             "Still working \u2014 call job_status again in a minute.");

    // 2 of 3 gives 66%, so the percentage is truncated, not rounded from 66.7.
    job.files.assign(3, "/x.jpg");
    job.done = 2;
    job.state = VeltJob::State::done;
    job.converted = 1;
    job.bytesBefore = 0;
    job.bytesAfter = 0;
    job.kept = 1;
    job.outputFolders = {"/a/Converted", "/b/Converted"};
    // Twelve failures are added, but only f0 to f9 appear in the summary; f10 and f11 are left
    // out.
    for (int index = 0; index < 12; ++index) {
        job.failed.push_back("f" + std::to_string(index) + ".jpg: bad");
    }
    // rfind(..., 0) == 0 tests for a prefix. A finished job's text has no "Still working" line.
    const std::string text = job.summary();
    EXPECT_EQ(text.rfind("Job j0000abcd: done, 2 of 3 image(s) processed (66%). Converted 1: " +
                             formatBytes(0) + " \u2192 " + formatBytes(0) +
                             ". Kept 1 original(s) (new file would be larger). Saved to: "
                             "/a/Converted, /b/Converted\n- failed: f0.jpg: bad",
                         0),
              0u);
    EXPECT_NE(text.find("f9.jpg: bad"), std::string::npos);
    EXPECT_EQ(text.find("f10.jpg"), std::string::npos);
    EXPECT_EQ(text.find("Still working"), std::string::npos);
}

TEST(VeltJobStore, LoadsOnlyJobIds) {
    StatsFolder folder;
    VeltJobStore store;
    // A default-constructed store points at the jobs folder of the active StatsFolder.
    EXPECT_EQ(store.dir, folder.jobs());
    VeltJob job = sampleJob();
    store.save(job);
    EXPECT_EQ(store.load(job.id), job);
    // A record is known by its file name, whatever id it claims inside.
    writeRecord(store, "j00000001.json", fileText(store, job.id));
    EXPECT_EQ(store.load("j00000001")->id, "j00000001");

    // A record is planted outside the folder; "../outside" must not reach it. The other ids fail
    // by length, case, a non-hex digit, emptiness, an extension or a leading slash.
    writeRecord(store, "../outside.json", fileText(store, job.id));
    for (const char* id : {"../outside", "j0000000", "j000000001", "J00000001", "jABCDEF01",
                           "j0000000g", "", "j00000001.json", "/j00000001"}) {
        EXPECT_FALSE(store.load(id).has_value()) << id;
    }
    VeltJob bad = job;
    bad.id = "../escape";
    // Saving under a path-like id throws and writes nothing outside the folder.
    EXPECT_THROW(store.save(bad), EngineError);
    EXPECT_FALSE(fs::exists(folder.path() / "escape.json"));
}

TEST(VeltJobStore, LatestIsTheNewestReadableRecord) {
    StatsFolder folder;
    VeltJobStore store;
    // With no records, "latest" loads nothing and cancel reports "Job latest not found."
    EXPECT_FALSE(store.load("latest").has_value());
    try {
        store.cancel("latest");
        ADD_FAILURE() << "cancel of nothing succeeded";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.message, "Job latest not found.");
    }

    VeltJob older = sampleJob();
    // newer is both created and saved later than older.
    older.created -= std::chrono::hours(1);
    VeltJob newer = sampleJob();
    store.save(older);
    store.save(newer);
    // A broken record with a valid name, a valid record under a non-.json name and the lock file
    // must all be skipped when picking the latest.
    writeRecord(store, "j99999999.json", "{broken");
    writeRecord(store, "j88888888.txt", encodeJob(sampleJob()));
    writeRecord(store, ".lock", "");
    EXPECT_EQ(store.load("latest")->id, newer.id);
}

TEST(VeltJobStore, FirstSaveNeverReplacesAnotherJob) {
    StatsFolder folder;
    VeltJobStore store;
    VeltJob first = sampleJob();
    store.save(first);
    const std::string before = fileText(store, first.id);
    VeltJob second = sampleJob({"/other.jpg"});
    second.id = first.id;
    // saveNew gives the record a fresh id in place when its id is taken, and leaves the existing
    // file byte-identical.
    store.saveNew(second);
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(fileText(store, first.id), before);
    EXPECT_EQ(store.load(second.id)->files, std::vector<std::string>{"/other.jpg"});
}

TEST(VeltJobStore, CancelQueuedRunningAndFinished) {
    StatsFolder folder;
    VeltJobStore store;
    VeltJob queued = sampleJob();
    store.save(queued);
    // A queued job is finalised at once: state cancelled, flag set, finish time stamped, and the
    // returned record equals the stored one.
    VeltJob cancelled = store.cancel(queued.id);
    EXPECT_EQ(cancelled.state, VeltJob::State::cancelled);
    EXPECT_TRUE(cancelled.cancelRequested);
    EXPECT_TRUE(cancelled.finished.has_value());
    EXPECT_EQ(encodeJob(*store.load(queued.id)), encodeJob(cancelled));

    VeltJob running = sampleJob();
    running.state = VeltJob::State::running;
    store.save(running);
    // "latest" picks the running job, saved last. Only the request flag is set; state and finish
    // time are left for the runner.
    EXPECT_EQ(store.cancel("latest").id, running.id);
    auto stored = store.load(running.id);
    EXPECT_EQ(stored->state, VeltJob::State::running);
    EXPECT_TRUE(stored->cancelRequested);
    EXPECT_FALSE(stored->finished.has_value());

    struct Case {
        VeltJob::State state;
        const char* word;
    };
    // Each final state refuses cancellation with a message naming that state, and the record file
    // stays unchanged.
    for (Case c : {Case{VeltJob::State::done, "done"}, Case{VeltJob::State::failed, "failed"},
                   Case{VeltJob::State::cancelled, "cancelled"}}) {
        VeltJob finished = sampleJob();
        finished.state = c.state;
        store.save(finished);
        const std::string text = fileText(store, finished.id);
        try {
            store.cancel(finished.id);
            ADD_FAILURE() << "cancelled a finished job";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.message, "Job " + finished.id + " is already " + c.word + ".");
        }
        EXPECT_EQ(fileText(store, finished.id), text);
    }
    // An id with no record throws.
    EXPECT_THROW(store.cancel("j12345678"), EngineError);
}

// Progress writes and a cancellation racing on one record: the request must survive every
// write, whichever thread or process comes last.
TEST(VeltJobStore, CancellationSurvivesConcurrentProgressWrites) {
    StatsFolder folder;
    VeltJobStore store;
    // Ten rounds give the race several chances to interleave.
    for (int round = 0; round < 10; ++round) {
        VeltJob job = sampleJob();
        job.state = VeltJob::State::running;
        store.save(job);
        // Each call makes 20 read-modify-write updates; the child starts at 1000, so its counts
        // differ from the thread's.
        auto progress = [&](int from) {
            for (int count = from; count < from + 20; ++count) {
                store.update(job.id, [count](VeltJob& record) {
                    record.done = count;
                    return true;
                });
            }
        };
        // A forked child writes the same record, so exclusion must hold across processes, not only
        // threads. The child leaves with _exit so the test framework's exit handlers do not run in
        // it.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            progress(1000);
            ::_exit(0);
        }
        std::thread writer(progress, 0);
        std::thread canceller([&] { store.cancel(job.id); });
        writer.join();
        canceller.join();
        int status = 0;
        ::waitpid(child, &status, 0);
        auto stored = store.load(job.id);
        ASSERT_TRUE(stored.has_value());
        // The request must outlast every progress write. The state stays running because no runner
        // finalises the job.
        EXPECT_TRUE(stored->cancelRequested) << "round " << round;
        EXPECT_EQ(stored->state, VeltJob::State::running);
    }
}

TEST(VeltJobStoreRunner, ProgressTickerWritesAboutFiftyTimes) {
    struct Case {
        int64_t total;
        std::vector<int64_t> writes;
    };
    // Expected for 200 items: 1, 5, 9 ... 197, then 200, which is every fourth count (200 / 50)
    // plus the final count. For 10 items every count is written. The clock is frozen, so only the
    // counts drive these writes.
    std::vector<int64_t> every4;
    for (int64_t n = 1; n < 200; n += 4) {
        every4.push_back(n);
    }
    every4.push_back(200);
    const Case cases[] = {
        {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {200, every4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        std::vector<int64_t> written;
        auto now = VeltJobStore::ProgressTicker::Clock::now();
        VeltJobStore::ProgressTicker ticker([&](int64_t n) { written.push_back(n); },
                                            [&] { return now; });
        for (int64_t n = 1; n <= c.total; ++n) {
            ticker.update(n, c.total);
        }
        EXPECT_EQ(written, c.writes);
    }

    std::vector<int64_t> written;
    auto now = VeltJobStore::ProgressTicker::Clock::now();
    VeltJobStore::ProgressTicker ticker([&](int64_t n) { written.push_back(n); },
                                        [&] { return now; });
    // 2 is off the every-four grid and skipped; after 2001 ms, 3 is written though also off the
    // grid, so elapsed time alone forces a write.
    ticker.update(1, 200);
    ticker.update(2, 200);
    now += std::chrono::milliseconds(2001);
    ticker.update(3, 200);
    EXPECT_EQ(written, (std::vector<int64_t>{1, 3}));
}

TEST(VeltJobStoreRunner, StopFlagReadsAtMostOnceASecondAndLatches) {
    int reads = 0;
    bool requested = false;
    auto now = VeltJobStore::StopFlag::Clock::now();
    VeltJobStore::StopFlag flag(
        [&] {
            ++reads;
            return requested;
        },
        [&] { return now; });
    // The first check reads the source. Then, with the request set, no reread happens until more
    // than 1000 ms have passed: exactly 1000 ms still returns false with a single read.
    EXPECT_FALSE(flag.check());
    requested = true;
    EXPECT_FALSE(flag.check());
    now += std::chrono::milliseconds(1000);
    EXPECT_FALSE(flag.check());
    EXPECT_EQ(reads, 1);
    now += std::chrono::milliseconds(1);
    // At 1001 ms it reads again and sees the request; from then on it stays true without reading,
    // even after 5 s and with the request withdrawn.
    EXPECT_TRUE(flag.check());
    requested = false;
    now += std::chrono::seconds(5);
    EXPECT_TRUE(flag.check());
    EXPECT_EQ(reads, 2);
}

TEST(VeltJobStoreRunner, MissingJobCreatesNothing) {
    StatsFolder folder;
    // An unknown id, "latest" with no records and a path-like id all return without creating even
    // the jobs folder.
    VeltJobStore().run("j12345678");
    VeltJobStore().run("latest");
    VeltJobStore().run("../../etc/passwd");
    EXPECT_FALSE(fs::exists(folder.jobs()));
}

TEST(VeltJobStoreRunner, RunsAJobAndRecordsIt) {
    StatsFolder folder;
    fixtures::TempFolder images;
    // Ten good images plus one broken file: done counts all 11, converted 10, and the single
    // failure begins with the file name.
    auto files = jobtests::tinyImages(images.path(), 10);
    fixtures::writeBytes(images / "broken.jpg", "not an image");
    files.push_back(images / "broken.jpg");
    VeltJobStore store;
    VeltJob job(files, ConvertOptions{});
    store.save(job);
    store.run("latest");

    auto done = store.load(job.id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->state, VeltJob::State::done);
    EXPECT_EQ(done->done, 11);
    EXPECT_EQ(done->converted, 10);
    EXPECT_EQ(done->failed.size(), 1u);
    EXPECT_EQ(done->failed[0].rfind("broken.jpg: ", 0), 0u);
    // Outputs go to a Converted folder beside the images, the savings stats count the 10 files,
    // and the lock file is left in the jobs folder.
    EXPECT_EQ(done->outputFolders, std::vector<std::string>{(images / "Converted").string()});
    EXPECT_TRUE(done->finished.has_value());
    EXPECT_EQ(SavingsStats::load(SavingsStats::url()).files, 10);
    EXPECT_TRUE(fs::exists(folder.jobs() / ".lock"));

    // Running a finished job again changes nothing and counts nothing twice.
    const std::string text = fileText(store, job.id);
    // Rerunning a finished job writes nothing, counts nothing again and makes no numbered
    // duplicate such as "img000 (1).jpg".
    store.run(job.id);
    EXPECT_EQ(fileText(store, job.id), text);
    EXPECT_EQ(SavingsStats::load(SavingsStats::url()).files, 10);
    EXPECT_FALSE(fs::exists(images / "Converted" / "img000 (1).jpg"));
}

TEST(VeltJobStoreRunner, FinalStateRules) {
    StatsFolder folder;
    fixtures::TempFolder images;
    std::vector<fs::path> broken;
    // With all 60 files broken the job ends failed, and the failure list is capped at 50 entries,
    // starting with bad0.jpg.
    for (int index = 0; index < 60; ++index) {
        broken.push_back(fixtures::writeBytes(images / ("bad" + std::to_string(index) + ".jpg"),
                                              "not an image"));
    }
    VeltJobStore store;
    VeltJob failing(broken, ConvertOptions{});
    store.save(failing);
    store.run(failing.id);
    auto failed = store.load(failing.id);
    EXPECT_EQ(failed->state, VeltJob::State::failed);
    EXPECT_EQ(failed->failed.size(), 50u);
    EXPECT_EQ(failed->failed[0].rfind("bad0.jpg: ", 0), 0u);

    // A job with no files ends done and adds nothing to the savings stats.
    VeltJob empty(std::vector<fs::path>{}, ConvertOptions{});
    store.save(empty);
    store.run(empty.id);
    EXPECT_EQ(store.load(empty.id)->state, VeltJob::State::done);
    EXPECT_EQ(SavingsStats::load(SavingsStats::url()).files, 0);
}

// A job waits for the one before it; cancelled while waiting, it never converts anything.
TEST(VeltJobStoreRunner, CancelledWhileWaitingConvertsNothing) {
    StatsFolder folder;
    fixtures::TempFolder images;
    auto files = jobtests::tinyImages(images.path(), 3);
    VeltJobStore store;
    VeltJob job(files, ConvertOptions{});
    store.save(job);
    fs::create_directories(store.dir);
    // Holding the lock makes run wait inside the thread; the cancel lands while it waits. After
    // release, the job ends cancelled with done 0, no Converted folder and no stats file.
    auto running = platform::FileLock::acquire(store.dir / ".lock");
    std::thread runner([&] { store.run(job.id); });
    store.cancel(job.id);
    running.release();
    runner.join();
    auto stored = store.load(job.id);
    EXPECT_EQ(stored->state, VeltJob::State::cancelled);
    EXPECT_EQ(stored->done, 0);
    EXPECT_FALSE(fs::exists(images / "Converted"));
    EXPECT_FALSE(fs::exists(folder.stats()));
}

TEST(VeltJobStore, SpawnFailureKeepsTheQueuedRecord) {
    StatsFolder folder;
    VeltJobStore store;
    VeltJob job = sampleJob();
    try {
        // spawn is handed a job that was never saved; the record stays queued after the start
        // fails, and the error carries a number in parentheses.
        store.spawn(job, folder.path() / "no-such-program");
        ADD_FAILURE() << "spawned a missing program";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.message, "Could not start the background job (2).");
    }
    EXPECT_EQ(store.load(job.id)->state, VeltJob::State::queued);
}

#ifdef RASTARO_JOBRUNNER
// A real job process, started through a symbolic link to the runner program.
TEST(VeltJobStore, SpawnedProcessRunsTheJob) {
    StatsFolder folder;
    fixtures::TempFolder images;
    auto files = jobtests::tinyImages(images.path(), 5);
    fs::path link = folder.path() / "runner-link";
    fs::create_directories(folder.path());
    // The runner is reached through a symbolic link; waitUntil polls the record until its state is
    // final.
    fs::create_symlink(RASTARO_JOBRUNNER, link);
    VeltJobStore store;
    VeltJob job(files, ConvertOptions{});
    store.spawn(job, link);
    ASSERT_TRUE(waitUntil([&] {
        auto stored = store.load(job.id);
        return stored && isFinal(stored->state);
    }));
    EXPECT_EQ(store.load(job.id)->state, VeltJob::State::done);
    EXPECT_EQ(store.load(job.id)->converted, 5);
    EXPECT_EQ(SavingsStats::load(SavingsStats::url()).files, 5);
}
#endif
