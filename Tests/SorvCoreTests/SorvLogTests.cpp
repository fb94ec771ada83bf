/*
 * Tests that SorvLog keeps its log under the XDG state folder, falling back to HOME/.local/state,
 * and makes missing folders on first write. Each message is appended as a line stamped with UTC
 * time, and a message is dropped without throwing when the folder cannot be made.
 */
#include "SorvCore/SorvLog.hpp"

#include "KitTestSupport.hpp"
#include "Platform/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace fs = std::filesystem;
using kittest::ScopedEnv;
using kittest::TempDir;

TEST(SorvLog, FileLivesInTheStateFolderOfTheApplication) {
    TempDir home;
    ScopedEnv setHome("HOME", home.path.string());
    {
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(sorv::SorvLog::fileURL("X"), home.path / ".local/state/X/app.log");
    }
    ScopedEnv state("XDG_STATE_HOME", (home.path / "state").string());
    EXPECT_EQ(sorv::SorvLog::fileURL("com.quenor.rastaro"),
              home.path / "state/com.quenor.rastaro/app.log");
    // fileURL only works out the path and creates no folder.
    EXPECT_FALSE(fs::exists(home.path / "state"));
}

TEST(SorvLog, WriteCreatesTheFileThenAppendsTimeStampedLines) {
    TempDir dir;
    // None of "deep/state" exists yet, so write has to create every folder on the way.
    ScopedEnv state("XDG_STATE_HOME", (dir.path / "deep/state").string());
    sorv::SorvLog::write("first message", "X");
    sorv::SorvLog::write("zweite Zeile — thứ hai", "X");

    std::string contents = platform::readFile(dir.path / "deep/state/X/app.log");
    // regex_match must cover the whole file, so exactly these two lines may be present.
    std::regex expected("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ first message\n"
                        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ zweite Zeile — thứ hai\n");
    EXPECT_TRUE(std::regex_match(contents, expected)) << contents;
}

TEST(SorvLog, AFolderThatCannotBeCreatedLosesTheMessageQuietly) {
    TempDir dir;
    // A plain file where the state folder should be makes creating "X" below it fail.
    platform::writeFileAtomically(dir.path / "blocker", "a file, not a folder");
    ScopedEnv state("XDG_STATE_HOME", (dir.path / "blocker").string());
    EXPECT_NO_THROW(sorv::SorvLog::write("lost", "X"));
    EXPECT_EQ(platform::readFile(dir.path / "blocker"), "a file, not a folder");
}
