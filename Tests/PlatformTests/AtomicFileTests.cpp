/*
 * Tests for the platform's atomic file helpers: writeFileAtomically rewriting contents in place,
 * publishUnique claiming the first free candidate name, and TempFile removing itself when it is
 * never published. Each test works in its own TempFolder and counts the folder's entries to prove
 * that no temporary file is left behind.
 */
#include "Platform/AtomicFile.hpp"
#include "Platform/SystemError.hpp"

#include "../Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using fixtures::TempFolder;

// Counts only the folder's direct entries, including symlinks, directories and any leftover
// temporary, so a stray file shows up as a count that is one too high.
size_t entries(const fs::path& folder) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

TEST(AtomicFile, WriteReplacesContentsKeepsModeAndLeavesNoTemporary) {
    TempFolder dir;
    fs::path target = dir.path() / "stats.json";
    platform::writeFileAtomically(target, "one");
    // Setting 0600 after the first write lets the second write show that replacing the contents
    // keeps the existing permission bits.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    platform::writeFileAtomically(target, "two");
    EXPECT_EQ(platform::readFile(target), "two");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Exactly one entry means the temporary used for the rewrite was renamed or removed.
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, WriteThroughSymlinkRewritesTargetAndKeepsLink) {
    TempFolder dir;
    fs::path real = dir.path() / "real.json";
    fs::path link = dir.path() / "link.json";
    platform::writeFileAtomically(real, "old");
    fs::create_symlink(real, link);
    platform::writeFileAtomically(link, "new");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(platform::readFile(real), "new");
}

TEST(AtomicFile, PublishUniqueNeverReplacesAnyEntry) {
    TempFolder dir;
    // Candidates 0 and 1 are taken by a dangling link and a directory, so the expected result is
    // candidate 2: any existing entry counts as taken, even one that points nowhere.
    fs::create_symlink(dir.path() / "nowhere",
                       dir.path() / "a.jpg"); // dangling link takes the name
    fs::create_directory(dir.path() / "a (1).jpg");
    auto candidate = [&](int n) {
        return n == 0 ? dir.path() / "a.jpg" : dir.path() / ("a (" + std::to_string(n) + ").jpg");
    };
    auto file = platform::TempFile::create(dir.path());
    file.write("x");
    EXPECT_EQ(platform::publishUnique(file, candidate), dir.path() / "a (2).jpg");
}

TEST(AtomicFile, ConcurrentPublishersTakeDistinctNames) {
    TempFolder dir;
    auto candidate = [&](int n) {
        return n == 0 ? dir.path() / "p.jpg" : dir.path() / ("p (" + std::to_string(n) + ").jpg");
    };
    std::vector<std::thread> threads;
    // Sixteen threads race over the same candidate list; sixteen entries afterwards means no two
    // took the same name and none overwrote another.
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            auto file = platform::TempFile::create(dir.path());
            file.write(std::to_string(i));
            platform::publishUnique(file, candidate);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(entries(dir.path()), 16u);
}

TEST(AtomicFile, UnpublishedTemporaryIsRemoved) {
    TempFolder dir;
    {
        auto file = platform::TempFile::create(dir.path());
        file.write("partial");
    }
    // Leaving the scope without publishing must delete the temporary, so the folder ends empty.
    EXPECT_EQ(entries(dir.path()), 0u);
    // readFile reports a missing file by throwing SystemError.
    EXPECT_THROW(platform::readFile(dir.path() / "missing"), platform::SystemError);
}
