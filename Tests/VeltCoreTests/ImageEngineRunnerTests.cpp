/*
 * Tests the runner that converts many images at once. costEstimate and concurrencyLimit size the
 * parallelism from image headers and a memory budget. runBounded runs the work under that cap,
 * reports progress after each image and asks a stop query. convertAll does the same over real
 * files. The runBounded tests pass fake work returning done(url), so only the scheduling is
 * observed. The convertAll tests check the sorted order, the failure messages and the outputs left
 * on disk.
 */
#include "VeltCore/ImageEngineRunner.hpp"

#include "Platform/Process.hpp"

#include "../Support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fixtures::Kind;
using velt::ConvertOptions;
using velt::ConvertResult;
namespace ImageEngine = velt::ImageEngine;
namespace detail = velt::ImageEngine::detail;

// These paths are never created on disk. The fake work only receives them.
std::vector<fs::path> names(int count) {
    std::vector<fs::path> urls;
    for (int i = 0; i < count; ++i) {
        urls.push_back(fs::path("/photos") / ("img" + std::to_string(i) + ".jpg"));
    }
    return urls;
}

// A result that counts as written: the output path is simply set to the source path.
ConvertResult done(const fs::path& url) {
    ConvertResult result;
    result.source = url;
    result.output = url;
    return result;
}

// Clamped to at least 1, so expectations stay valid even if the platform reports no processors.
int64_t cores() {
    return std::max(1, platform::activeProcessorCount());
}

// Plain large images compress to almost nothing, so a 100-megapixel file costs little to make;
// the limit only reads their headers.
fs::path largeImage(const fixtures::TempFolder& folder, const std::string& name, int width,
                    int height) {
    // The image libraries must be set up before vips is called directly here.
    platform::initImageLibraries();
    const vips::VImage image =
        vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3));
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", 50));
    return fixtures::writeBytes(folder / name, fixtures::detail::toString(buffer, size));
}

} // namespace

TEST(ImageEngineRunner, CostEstimateCountsQuarterSourceAndOutputPixels) {
    struct Case {
        int64_t width;
        int64_t height;
        std::optional<int64_t> maxPixelSize;
        double pixels;
    };
    // The estimate counts a quarter of the source pixels plus the output pixels. For 6000x4000
    // that is 6M plus 24M. An edge of 2000 scales each side by a third, giving 24M/9 for the
    // output. 4000x6000 with an edge of 3000 halves each side, giving 6M plus 6M.
    const Case cases[] = {
        {6000, 4000, std::nullopt, 30'000'000.0},
        {6000, 4000, 2000, 6'000'000.0 + 24'000'000.0 / 9.0},
        {6000, 4000, 8000, 30'000'000.0}, // never enlarged
        {4000, 6000, 3000, 6'000'000.0 + 6'000'000.0},
        {6000, 4000, 0, 30'000'000.0}, // below 1 means no limit, as in conversion
        {0, 0, std::nullopt, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(detail::costEstimate(c.width, c.height, c.maxPixelSize), c.pixels, 1.0)
            << c.width << "x" << c.height;
    }
}

TEST(ImageEngineRunner, LimitFollowsBudgetAndCores) {
    fixtures::TempFolder folder;
    const fs::path photo24 = largeImage(folder, "24mp.jpg", 6000, 4000);
    const fs::path photo100 = largeImage(folder, "100mp.jpg", 10000, 10000);
    const fs::path small = fixtures::write(folder / "small.png", Kind::png);
    const fs::path text = fixtures::writeBytes(folder / "text.jpg", "not an image");
    ConvertOptions noLimit;
    ConvertOptions edge2000;
    edge2000.maxPixelSize = 2000;

    struct Case {
        const char* name;
        std::vector<fs::path> urls;
        ConvertOptions options;
        double budget;
        int64_t limit;
    };
    // Eight unreadable samples followed by a 100 MP file still give cores(), so only the first
    // eight entries are sampled, and unreadable ones add nothing.
    std::vector<fs::path> unreadableFirst(8, text);
    unreadableFirst.push_back(photo100); // the ninth is never sampled
    const Case cases[] = {
        {"empty list", {}, noLimit, ImageEngine::memoryBudgetBytes, cores()},
        {"24 MP one at a time", {photo24}, noLimit, ImageEngine::memoryBudgetBytes, 1},
        {"24 MP to 2000 px",
         {photo24},
         edge2000,
         ImageEngine::memoryBudgetBytes,
         std::min<int64_t>(cores(), 5)},
        {"100 MP", {small, photo100}, noLimit, ImageEngine::memoryBudgetBytes, 1},
        {"small images", {small, small, small}, noLimit, ImageEngine::memoryBudgetBytes, cores()},
        {"only unreadable samples", unreadableFirst, noLimit, ImageEngine::memoryBudgetBytes,
         cores()},
        {"budget for two",
         {photo24},
         noLimit,
         2 * 240'000'000.0 + 1,
         std::min<int64_t>(cores(), 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImageEngine::concurrencyLimit(c.urls, c.options, c.budget), c.limit) << c.name;
    }
}

TEST(ImageEngineRunner, NeverRunsMoreThanTheLimitAndReportsEveryImage) {
    for (int64_t limit : {int64_t{1}, int64_t{3}, int64_t{8}}) {
        std::atomic<int> inFlight{0};
        std::atomic<int> most{0};
        auto work = [&](const fs::path& url) {
            const int now = ++inFlight;
            // The compare-exchange loop raises most to the highest concurrency seen. A failed
            // exchange reloads seen, and the loop retries only while now is still higher.
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // The pause lets tasks overlap so the cap is actually tested.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --inFlight;
            return done(url);
        };
        std::vector<std::pair<int64_t, int64_t>> calls;
        auto progress = [&](int64_t finished, int64_t total) {
            calls.emplace_back(finished, total);
        };

        const auto results = detail::runBounded(names(10), limit, work, progress, {});

        EXPECT_LE(most.load(), limit);
        EXPECT_EQ(results.size(), 10u);
        ASSERT_EQ(calls.size(), 10u);
        // Progress must report the counts 1 to 10 in order, each with the total of 10.
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i], std::make_pair(static_cast<int64_t>(i + 1), int64_t{10}));
        }
    }
}

// With room for two, the fourth image is still converting when the third one finishes and the
// stop arrives: it finishes and is reported, and nothing after it starts.
TEST(ImageEngineRunner, StopLetsImagesInFlightFinishAndStartsNoMore) {
    const std::vector<fs::path> urls = names(10);
    std::mutex mutex;
    std::condition_variable stopSeen;
    bool stopped = false;
    std::atomic<int> started{0};
    auto work = [&](const fs::path& url) {
        ++started;
        if (url == urls[3]) {
            std::unique_lock lock(mutex);
            // The fourth image blocks until the stop has been signalled, so it is still in flight
            // when the stop arrives.
            stopSeen.wait_for(lock, std::chrono::seconds(10), [&] { return stopped; });
        }
        return done(url);
    };
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto progress = [&](int64_t finished, int64_t total) { calls.emplace_back(finished, total); };
    auto shouldStop = [&] {
        // The stop answers true only after three progress reports, and at that point it releases
        // the fourth image.
        if (calls.size() < 3) {
            return false;
        }
        std::lock_guard lock(mutex);
        stopped = true;
        stopSeen.notify_all();
        return true;
    };

    const auto results = detail::runBounded(urls, 2, work, progress, shouldStop);

    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(results.back().source, urls[3]);
    // The last report is 4 of 10: the image held during the stop still counts.
    EXPECT_EQ(calls.back(), std::make_pair(int64_t{4}, int64_t{10}));
}

// The stop query is asked once after every finished image, those that finish after a stop
// included; only the starts it answered "stop" for are left out.
TEST(ImageEngineRunner, AsksTheStopQueryAfterEveryFinishedImage) {
    int asked = 0;
    // The query answers "stop" from its third call on. With two running, four images start, and
    // the fourth one's finish is asked about too, making four calls.
    auto shouldStop = [&] { return ++asked >= 3; };
    const auto results = detail::runBounded(names(6), 2, done, {}, shouldStop);
    EXPECT_EQ(results.size(), 4u);
    EXPECT_EQ(asked, 4);
}

TEST(ImageEngineRunner, FailingWorkBecomesThatImagesFailure) {
    auto work = [](const fs::path& url) -> ConvertResult {
        if (url.filename() == "img1.jpg") {
            throw std::runtime_error("decoder exploded");
        }
        return done(url);
    };
    // The exception thrown by work becomes that image's error message, and the other images still
    // complete.
    const auto results = detail::runBounded(names(3), 2, work, {}, {});
    ASSERT_EQ(results.size(), 3u);
    const auto failed = std::find_if(results.begin(), results.end(),
                                     [](const ConvertResult& r) { return r.error.has_value(); });
    ASSERT_NE(failed, results.end());
    EXPECT_EQ(failed->source.filename(), "img1.jpg");
    EXPECT_EQ(failed->error, "decoder exploded");
}

TEST(ImageEngineRunner, EmptyListReturnsAtOnceWithoutProgress) {
    bool called = false;
    const velt::VeltSummary summary = ImageEngine::convertAll(
        {}, ConvertOptions(), [&](int64_t, int64_t) { called = true; },
        [&] { return called = true; });
    EXPECT_TRUE(summary.results.empty());
    EXPECT_FALSE(called);
}

TEST(ImageEngineRunner, ConvertsRealImagesSortedWithFailuresCounted) {
    fixtures::TempFolder folder;
    std::vector<fs::path> urls = {
        fixtures::write(folder / "b.png", Kind::png),
        fixtures::write(folder / "a.heic", Kind::heic),
        fixtures::writeBytes(folder / "notes.jpg", "this is not a photo"),
        fixtures::write(folder / "C.webp", Kind::webp),
        fixtures::writeBytes(folder / "empty.jpg", ""),
        folder / "vanished.jpg",
        fixtures::write(folder / "d.jpg", Kind::jpeg),
    };
    ConvertOptions options;
    options.keepOriginalIfLarger = false;
    std::vector<int64_t> finished;
    std::mutex mutex;

    const velt::VeltSummary summary =
        ImageEngine::convertAll(urls, options, [&](int64_t count, int64_t total) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(total, 7);
            finished.push_back(count);
        });

    ASSERT_EQ(summary.results.size(), urls.size());
    // Results come back sorted by path string, whatever order they finished in.
    EXPECT_TRUE(std::is_sorted(summary.results.begin(), summary.results.end(),
                               [](const ConvertResult& a, const ConvertResult& b) {
                                   return a.source.string() < b.source.string();
                               }));
    EXPECT_EQ(summary.converted(), 4);
    // The text file, the empty file and the vanished path fail. The set folds the two identical
    // empty-file messages into one.
    ASSERT_EQ(summary.failed().size(), 3u);
    std::set<std::string> messages;
    for (const ConvertResult& failure : summary.failed()) {
        messages.insert(*failure.error);
    }
    EXPECT_EQ(messages, (std::set<std::string>{"File is empty (0 bytes).",
                                               "Not an image, or the file is damaged."}));
    // Progress is recorded under a lock, and the counts must still arrive as 1 to 7 in order.
    EXPECT_EQ(finished, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
    // Only one output folder appears, because every source sits in the same folder.
    EXPECT_EQ(summary.outputDirs(), std::vector<fs::path>{folder / "Converted"});
}

// A stopped run leaves exactly the outputs of the images it reports, and no temporary files.
TEST(ImageEngineRunner, StoppedRunLeavesOnlyReportedOutputs) {
    fixtures::TempFolder folder;
    fixtures::ImageRecipe recipe;
    recipe.width = 640;
    recipe.height = 480;
    recipe.noisy = true;
    std::vector<fs::path> urls;
    for (int i = 0; i < 12; ++i) {
        urls.push_back(
            fixtures::write(folder / ("p" + std::to_string(10 + i) + ".png"), Kind::png, recipe));
    }
    std::atomic<int64_t> finished{0};
    const velt::VeltSummary summary = ImageEngine::convertAll(
        urls, ConvertOptions(), [&](int64_t count, int64_t) { finished = count; },
        [&] { return finished.load() >= 2; });

    EXPECT_LT(summary.results.size(), urls.size());
    // Every reported result has a matching progress call, and no more than that.
    EXPECT_EQ(static_cast<int64_t>(summary.results.size()), finished.load());
    std::set<fs::path> reported;
    for (const ConvertResult& result : summary.results) {
        ASSERT_TRUE(result.output) << (result.error ? *result.error : "");
        reported.insert(*result.output);
    }
    std::set<fs::path> present;
    for (const auto& entry : fs::directory_iterator(folder / "Converted")) {
        present.insert(entry.path());
    }
    // The Converted folder holds exactly the reported outputs, with no temporary files and no
    // outputs from unreported images.
    EXPECT_EQ(present, reported);
}
