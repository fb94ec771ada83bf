/*
 * Checks SavingsStats, the running totals of converted images kept in a JSON file. record adds a
 * VeltSummary's written results, load reads the file back and treats a damaged one as zero, and
 * decode parses text. Each test gets its own RASTARO_STATS_DIR through StatsFolder, so url() and
 * the file it names belong to that test alone. The cases cover accumulation, first-use time,
 * damaged and foreign files, saturation at the int64 limits, and recording from several threads
 * and processes at once.
 */
#include "JobTestSupport.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Environment.hpp"
#include "VeltCore/SavingsStats.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <thread>

using namespace velt;
using jobtests::StatsFolder;
namespace fs = std::filesystem;

namespace {

// A run of `converted` written images, each 1000 bytes before and 400 after, plus one kept and
// one failed image that must not count.
VeltSummary run(int converted, int64_t before = 1000, int64_t after = 400) {
    VeltSummary summary;
    for (int index = 0; index < converted; ++index) {
        summary.results.push_back({"/in/a" + std::to_string(index) + ".jpg",
                                   fs::path("/in/Converted/a" + std::to_string(index) + ".jpg"),
                                   before, after, std::nullopt, false});
    }
    // The kept and failed results carry sizes that would change the totals if they counted; every
    // test expects them to be ignored.
    summary.results.push_back({"/in/kept.jpg", std::nullopt, 5000, 5000, std::nullopt, true});
    summary.results.push_back({"/in/bad.jpg", std::nullopt, 7000, 0, "Not an image", false});
    return summary;
}

} // namespace

TEST(SavingsStats, UrlFollowsTheEnvironment) {
    StatsFolder folder;
    EXPECT_EQ(SavingsStats::url(), folder.path() / "stats.json");
    ::setenv("RASTARO_STATS_DIR", "", 1);
    // An empty variable counts as unset, so the path falls back to the platform data home.
    EXPECT_EQ(SavingsStats::url(), platform::dataHome() / "com.quenor.rastaro" / "stats.json");
}

TEST(SavingsStats, RunsWithoutConversionsTouchNothing) {
    StatsFolder folder;
    // run(0) still holds one kept and one failed result, yet neither counts, so no folder is
    // created and load gives default values.
    SavingsStats::record(run(0), SavingsStats::url());
    EXPECT_FALSE(fs::exists(folder.path()));
    EXPECT_EQ(SavingsStats::load(SavingsStats::url()), SavingsStats{});
}

TEST(SavingsStats, RunsAddUpAndFirstUseStays) {
    StatsFolder folder;
    // Floored to whole seconds, since firstUse is stored without fractions.
    const auto beforeFirst =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    SavingsStats::record(run(3), SavingsStats::url());
    SavingsStats first = SavingsStats::load(SavingsStats::url());
    EXPECT_EQ(first.files, 3);
    ASSERT_TRUE(first.firstUse.has_value());
    EXPECT_GE(*first.firstUse, beforeFirst);

    // Second run: 2 images of 100 bytes that grow to 300. Totals become 3000+200=3200 before and
    // 1200+600=1800 after, so saved is 1400, and firstUse keeps the first run's time.
    SavingsStats::record(run(2, 100, 300), SavingsStats::url());
    SavingsStats both = SavingsStats::load(SavingsStats::url());
    EXPECT_EQ(both.files, 5);
    EXPECT_EQ(both.bytesBefore, 3200);
    EXPECT_EQ(both.bytesAfter, 1800);
    EXPECT_EQ(both.firstUse, first.firstUse);
    EXPECT_EQ(both.saved(), 1400);

    const std::string text = platform::readFile(folder.stats());
    // The file is compact JSON with no spaces, and it stores firstUse in internet date-time form.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.find("\"firstUse\":\"" + internetDateTime(*first.firstUse) + "\""),
              std::string::npos);
}

TEST(SavingsStats, DamagedFilesLoadAsZeroAndAreReplaced) {
    struct Case {
        const char* name;
        const char* text;
    };
    // Each text must load as zero and then be replaced by the next record; fractional seconds, a
    // count of 2^63 and a deeply nested array all count as damage.
    const Case cases[] = {
        {"fractional seconds",
         R"({"files":9,"bytesBefore":9,"bytesAfter":1,"firstUse":"2025-03-04T10:20:30.5Z"})"},
        {"not JSON", "files=9"},
        {"missing member", R"({"files":9,"bytesBefore":9})"},
        {"wrong type", R"({"files":"9","bytesBefore":9,"bytesAfter":1})"},
        {"beyond 64 bits", R"({"files":9223372036854775808,"bytesBefore":9,"bytesAfter":1})"},
        {"deeply nested", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]"
                          "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatsFolder folder;
        fs::create_directories(folder.path());
        platform::writeFileAtomically(folder.stats(), c.text);
        EXPECT_EQ(SavingsStats::load(folder.stats()), SavingsStats{});
        SavingsStats::record(run(1), folder.stats());
        SavingsStats after = SavingsStats::load(folder.stats());
        // After record only the new run is counted: 1 file and 1000 bytes before.
        EXPECT_EQ(after.files, 1);
        EXPECT_EQ(after.bytesBefore, 1000);
        EXPECT_TRUE(after.firstUse.has_value());
    }
}

TEST(SavingsStats, ReadsWhatOthersMayWrite) {
    struct Case {
        const char* text;
        std::optional<SavingsStats> expected;
    };
    const Date stamp = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) +
                       std::chrono::hours(10) + std::chrono::minutes(20) + std::chrono::seconds(30);
    // Member order and extra members do not matter, null firstUse means none, and an offset is
    // converted, so 11:20:30+01:00 equals stamp. A space in place of T is rejected. Aggregate
    // order is files, bytesBefore, bytesAfter, firstUse.
    const Case cases[] = {
        {R"({"bytesAfter":1,"files":2,"bytesBefore":3,"extra":[1]})", SavingsStats{2, 3, 1, {}}},
        {R"({"files":2,"bytesBefore":3,"bytesAfter":1,"firstUse":null})",
         SavingsStats{2, 3, 1, {}}},
        {R"({"files":2,"bytesBefore":3,"bytesAfter":1,"firstUse":"2025-03-04T10:20:30Z"})",
         SavingsStats{2, 3, 1, stamp}},
        {R"({"files":2,"bytesBefore":3,"bytesAfter":1,"firstUse":"2025-03-04T11:20:30+01:00"})",
         SavingsStats{2, 3, 1, stamp}},
        {R"({"files":2,"bytesBefore":3,"bytesAfter":1,"firstUse":"2025-03-04 10:20:30"})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SavingsStats::decode(c.text), c.expected);
    }
}

TEST(SavingsStats, FileWithoutFirstUseGetsOneOnTheNextRun) {
    StatsFolder folder;
    fs::create_directories(folder.path());
    platform::writeFileAtomically(folder.stats(),
                                  R"({"files":4,"bytesBefore":40,"bytesAfter":20})");
    // A valid file without firstUse is added to, giving 4+1 files, and it gains a first-use time.
    SavingsStats::record(run(1), folder.stats());
    SavingsStats after = SavingsStats::load(folder.stats());
    EXPECT_EQ(after.files, 5);
    EXPECT_TRUE(after.firstUse.has_value());
}

// A file that exists but cannot be read must not be replaced by one run's figures.
TEST(SavingsStats, UnreadableFileIsLeftAlone) {
    StatsFolder folder;
    fs::create_directories(folder.path());
    fs::create_symlink("stats.json", folder.stats()); // reading it fails with ELOOP
    SavingsStats::record(run(1), folder.stats());
    // record must keep the self-referring link rather than replace it with a new file.
    EXPECT_TRUE(fs::is_symlink(folder.stats()));
}

TEST(SavingsStats, SumsSaturateInsteadOfOverflowing) {
    StatsFolder folder;
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    fs::create_directories(folder.path());
    platform::writeFileAtomically(
        folder.stats(),
        R"({"files":9223372036854775807,"bytesBefore":9223372036854775000,"bytesAfter":-9223372036854775807})");
    // Adding 2 files and 2000 bytes would pass the maximum, so both totals stop there; saved,
    // bytesBefore minus a near-minimum bytesAfter, would overflow and is clamped to the maximum
    // too.
    SavingsStats::record(run(2), folder.stats());
    SavingsStats after = SavingsStats::load(folder.stats());
    EXPECT_EQ(after.files, top);
    EXPECT_EQ(after.bytesBefore, top);
    EXPECT_EQ(after.saved(), top);
    // saved is negative when images grew: 10 - 25 = -15.
    EXPECT_EQ((SavingsStats{1, 10, 25, {}}.saved()), -15);
}

TEST(SavingsStats, NewFolderIsCreatedOnTheFirstRun) {
    StatsFolder folder;
    fs::path deep = folder.path() / "a" / "b" / "stats.json";
    // record creates the two missing folder levels above the file.
    SavingsStats::record(run(1), deep);
    EXPECT_EQ(SavingsStats::load(deep).files, 1);
}

// Threads and processes recording at the same moment must all be counted.
TEST(SavingsStats, ConcurrentRecordingLosesNoRun) {
    StatsFolder folder;
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kRuns = 15;
    auto recordMany = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kRuns; ++i) {
                    SavingsStats::record(run(1), folder.stats());
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    };
    // All children are forked before the parent starts any thread, so each fork copies a
    // single-threaded process.
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child records its share and leaves with _exit, so it never returns into the test
        // framework.
        if (child == 0) {
            recordMany();
            ::_exit(0);
        }
        children.push_back(child);
    }
    recordMany();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SavingsStats total = SavingsStats::load(folder.stats());
    // 4 processes × 3 threads × 15 runs = 180 files, each adding 1000 bytes before.
    EXPECT_EQ(total.files, (kProcesses + 1) * kThreads * kRuns);
    EXPECT_EQ(total.bytesBefore, total.files * 1000);
}
