#include "VeltCore/FolderWatcher.hpp"
#include "VeltCore/Support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Reported {
    fs::path path;
    uintmax_t sizeWhenReported = 0;
};

/// A watched scratch folder and the groups its watcher reports, with waits that are generous
/// (a scan comes 2 s after the last change, plus 0.3 s per new image) but end as soon as a
/// group arrives.
class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rastaro-watch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = fs::canonical(pattern);
    }
    void TearDown() override {
        if (watcher) {
            watcher->stop();
        }
        watcher.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    void makeWatcher() {
        watcher = velt::FolderWatcher::make(folder, [this](const std::vector<fs::path>& group) {
            std::vector<Reported> reported;
            for (const auto& path : group) {
                std::error_code ignored;
                reported.push_back({path, fs::file_size(path, ignored)});
            }
            {
                std::lock_guard lock(mutex);
                groups.push_back(std::move(reported));
            }
            arrived.notify_all();
        });
    }

    /// The next group not yet taken, or none when nothing arrives within the limit.
    std::optional<std::vector<Reported>> nextGroup(std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, limit, [&] { return taken < groups.size(); })) {
            return std::nullopt;
        }
        return groups[taken++];
    }

    static std::vector<fs::path> paths(const std::vector<Reported>& group) {
        std::vector<fs::path> result;
        for (const auto& entry : group) {
            result.push_back(entry.path);
        }
        return result;
    }

    void write(const fs::path& name, const std::string& bytes = "not really an image") {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }

    fs::path folder;
    std::shared_ptr<velt::FolderWatcher> watcher;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<Reported>> groups;
    size_t taken = 0;
};

} // namespace

TEST_F(FolderWatcherTest, ReportsEachNewTopLevelImageOnceInOneSortedGroup) {
    write("present.jpg");
    makeWatcher();
    watcher->start();

    write("c.jpg");
    write("B.png");
    write("a.heic");
    write("notes.txt");
    write(".hidden.jpg");
    write("sub/inner.jpg");
    write("Converted/result.jpg");
    auto group = nextGroup();
    ASSERT_TRUE(group);
    EXPECT_EQ(paths(*group),
              (std::vector<fs::path>{folder / "B.png", folder / "a.heic", folder / "c.jpg"}));

    // Touching known images, and deleting one and copying it back, report nothing: the next
    // group holds only the image that is really new.
    write("present.jpg", "rewritten");
    fs::remove(folder / "c.jpg");
    write("c.jpg");
    write("later.tif");
    group = nextGroup();
    ASSERT_TRUE(group);
    EXPECT_EQ(paths(*group), std::vector<fs::path>{folder / "later.tif"});

    watcher->stop();
    write("after-stop.jpg");
    EXPECT_FALSE(nextGroup(4s)) << "a stopped watcher reported a group";
}

TEST_F(FolderWatcherTest, ReportsAFileBeingWrittenOnlyOnceItIsComplete) {
    makeWatcher();
    watcher->start();

    // Empty at first, then growing in small steps for longer than a scan interval: scans in
    // between must find it not ready.
    const fs::path slow = folder / "slow.jpg";
    std::string complete;
    {
        std::ofstream out(slow, std::ios::binary);
        out.flush();
        std::this_thread::sleep_for(2500ms);
        // Many small writes, so that every 0.3 s readiness window sees the size change.
        for (int step = 0; step < 200; ++step) {
            std::string chunk(500, static_cast<char>('a' + step % 26));
            out << chunk << std::flush;
            complete += chunk;
            std::this_thread::sleep_for(20ms);
        }
    }
    auto group = nextGroup();
    ASSERT_TRUE(group);
    ASSERT_EQ(group->size(), 1u);
    EXPECT_EQ(group->front().path, slow);
    EXPECT_EQ(group->front().sizeWhenReported, complete.size());

    write("next.png");
    group = nextGroup();
    ASSERT_TRUE(group);
    EXPECT_EQ(paths(*group), std::vector<fs::path>{folder / "next.png"}) << "reported twice";
}

TEST_F(FolderWatcherTest, ResultsWrittenDuringAHoldAreNotReported) {
    makeWatcher();
    watcher->start();

    watcher->holdScans();
    write("own-result.jpg");
    // Long enough for a scan to come due while the hold is on.
    std::this_thread::sleep_for(3s);
    watcher->resumeScans({folder / "own-result.jpg"});
    write("from-user.jpg");

    auto group = nextGroup();
    ASSERT_TRUE(group);
    EXPECT_EQ(paths(*group), std::vector<fs::path>{folder / "from-user.jpg"});
}

TEST_F(FolderWatcherTest, AFolderThatCannotBeWatchedGivesTheMessage) {
    struct Case {
        fs::path path;
    };
    write("file.jpg");
    for (const Case& c : {Case{folder / "missing"}, Case{folder / "file.jpg"}}) {
        auto failing = velt::FolderWatcher::make(c.path, [](const std::vector<fs::path>&) {});
        try {
            failing->start();
            ADD_FAILURE() << "started on " << c.path;
        } catch (const velt::EngineError& error) {
            EXPECT_EQ(std::string(error.what()), "Cannot watch " + c.path.string() + ".");
        }
    }
}
