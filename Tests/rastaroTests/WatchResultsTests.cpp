/*
 * Tests rastaro::resultsInFolder, which takes a watched folder, the source files, the output
 * extension and a result object holding a converted count and a list of output paths, and returns
 * the result files in that folder. Each test gets a fresh canonical temporary root with an inbox
 * folder inside it, removed after the test.
 */
#include "rastaro/WatchMode.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using sorv::JSONValue;

namespace {

class WatchResults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rastaro-results-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Resolved with canonical so expected paths match results that come out resolved, as the
        // symbolic link test requires.
        root = fs::canonical(pattern);
        folder = root / "inbox";
        fs::create_directory(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }

    // Builds the result object: the converted count plus the listed output paths as strings.
    static JSONValue data(int64_t converted, const std::vector<fs::path>& outputs) {
        JSONValue::Array listed;
        for (const auto& output : outputs) {
            listed.emplace_back(output.string());
        }
        return JSONValue::object({{"converted", converted}, {"outputs", JSONValue(listed)}});
    }

    fs::path root;
    fs::path folder;
};

} // namespace

TEST_F(WatchResults, ListedOutputsInTheFolderAreTheResults) {
    touch("a.png");
    touch("b.png");
    touch("a (1).png");
    // converted equals the number of listed outputs, so the listing counts as complete. The
    // unlisted "a (1).png" is left out, and the b.png listed outside the folder is dropped.
    auto results =
        rastaro::resultsInFolder(folder, {folder / "a.jpg", folder / "b.jpg"}, "png",
                                 data(2, {folder / "a.png", root / "elsewhere" / "b.png"}));
    // Complete listing: nothing is guessed, and outputs outside the folder do not matter.
    EXPECT_EQ(results, std::vector<fs::path>{folder / "a.png"});
}

TEST_F(WatchResults, ACutListingAddsEveryImageNamedLikeAResult) {
    for (const char* name : {"a.png", "a (2).png", "a (12).png", "b.png", "a (x).png", "ab.png",
                             "a.jpg", "a (2) (3).png", "c.png", "a ().png"}) {
        touch(name);
    }
    // 300 converted against one listed output marks the listing as cut. Every file named after a
    // source stem with the output extension, bare or with a digits-only " (n)" suffix, is added
    // and the list comes back sorted, while "a (x)", "ab", "a.jpg", "a (2) (3)", "c" and "a ()"
    // are not.
    auto results = rastaro::resultsInFolder(folder, {folder / "a.heic", folder / "b.tif"}, "png",
                                            data(300, {folder / "b.png"}));
    EXPECT_EQ(results, (std::vector<fs::path>{folder / "a (12).png", folder / "a (2).png",
                                              folder / "a.png", folder / "b.png"}));
}

TEST_F(WatchResults, PathsThroughASymbolicLinkComeOutResolved) {
    fs::create_directory_symlink(folder, root / "link");
    touch("a.jpg");
    // Inputs go through the link, but the result comes back under the real folder path.
    auto results = rastaro::resultsInFolder(root / "link", {root / "link" / "a.heic"}, "jpg",
                                            data(1, {root / "link" / "a.jpg"}));
    EXPECT_EQ(results, std::vector<fs::path>{folder / "a.jpg"});
}
