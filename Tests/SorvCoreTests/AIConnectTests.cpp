/*
 * Tests AIConnect, which adds, removes and detects one named server entry under "mcpServers" in a
 * client's JSON config file, keeping a ".bak" copy of the file as it was just before each write.
 * The AIConnectFiles fixture gives each test a fresh temporary folder and helpers to arrange
 * files, read them back and catch the ActionError an install raises. The file tests check refusal
 * of anything that is not a JSON object, byte-exact output, symlinks, permission bits and the
 * order in which backup and write happen. The later tests check the client target list, the
 * classification of where the application runs from, the bundled CLI path and the quoted shell
 * command.
 */
#include "SorvCore/AIConnect.hpp"

#include "KitTestSupport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Process.hpp"
#include "SorvCore/AgentAction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace AIConnect = sorv::AIConnect;
using AIConnect::LocationProblem;
using kittest::ScopedEnv;
using kittest::TempDir;

namespace {

// The command written into the entry; it reappears verbatim in kOnlyEntry.
const fs::path kCommand = "/usr/bin/rastaro";

// The exact bytes expected when the file holds nothing but this entry: two-space indent, " : "
// between key and value, sorted keys, no trailing newline. Tests compare whole files against this,
// so any change to the writer's layout fails them.
const std::string kOnlyEntry = R"({
  "mcpServers" : {
    "rastaro" : {
      "args" : [
        "mcp"
      ],
      "command" : "/usr/bin/rastaro"
    }
  }
})";

class AIConnectFiles : public testing::Test {
protected:
    // Points the target at a file inside the test's own temporary folder, so install never touches
    // a real config.
    sorv::MCPClientTarget target(const fs::path& file) {
        return {"cursor", "Cursor", file, "restart"};
    }
    // Paths are taken relative to the temporary folder; the default mimics a client's usual file
    // name so error messages mention "mcp.json".
    fs::path file(const std::string& relative = ".cursor/mcp.json") { return dir.path / relative; }
    // Creates the parent folders first, since the atomic write needs an existing folder; used only
    // to set up starting states.
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        platform::writeFileAtomically(path, bytes);
    }
    static std::string read(const fs::path& path) { return platform::readFile(path); }
    // The copy sits beside the given path with ".bak" appended, so mcp.json gets mcp.json.bak; for
    // a symlinked config this is beside the link, not the target.
    static fs::path backupOf(const fs::path& path) { return fs::path(path.string() + ".bak"); }
    // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
    // bits, so results compare directly with values like 0600u. A failed stat is reported as a
    // test failure and yields the masked zero from the value-initialised struct.
    static mode_t mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Turns the outcome into one string so a test can compare it with EXPECT_EQ; "(installed)"
    // marks success, and any exception other than ActionError escapes and fails the test.
    static std::string installError(const sorv::MCPClientTarget& target) {
        try {
            AIConnect::install("rastaro", kCommand, {"mcp"}, target);
        } catch (const sorv::ActionError& error) {
            return error.what();
        }
        return "(installed)";
    }

    TempDir dir;
};

} // namespace

// A missing file and its missing folders are created; no copy is made because there was nothing
// before, and isInstalled answers per server name.
TEST_F(AIConnectFiles, InstallIntoAMissingFileCreatesFolderAndFileWithoutACopy) {
    fs::path config = file("nested/.cursor/mcp.json");
    AIConnect::install("rastaro", kCommand, {"mcp"}, target(config));
    EXPECT_EQ(read(config), kOnlyEntry);
    EXPECT_FALSE(fs::exists(backupOf(config)));
    EXPECT_TRUE(AIConnect::isInstalled("rastaro", target(config)));
    EXPECT_FALSE(AIConnect::isInstalled("other", target(config)));
}

// An empty file counts as an empty object and is backed up, whereas a whitespace-only file is
// refused in the next test.
TEST_F(AIConnectFiles, InstallIntoAnEmptyFileKeepsAnEmptyCopy) {
    fs::path config = file();
    write(config, "");
    AIConnect::install("rastaro", kCommand, {"mcp"}, target(config));
    EXPECT_EQ(read(config), kOnlyEntry);
    ASSERT_TRUE(fs::is_regular_file(backupOf(config)));
    EXPECT_EQ(read(backupOf(config)), "");
}

TEST_F(AIConnectFiles, FilesThatAreNotAJSONObjectAreNeverTouched) {
    struct Case {
        const char* contents;
        const char* message;
    };
    const Case cases[] = {
        {"[1, 2]", "mcp.json is not a JSON object; not touching it."},
        {"{\"a\": 1} [2]", "mcp.json is not valid JSON (line 1, column 10); not touching it."},
        // Only an object or an array may open the file.
        {"\"text\"", "mcp.json is not valid JSON (line 1, column 1); not touching it."},
        {"42", "mcp.json is not valid JSON (line 1, column 1); not touching it."},
        {"\n  true", "mcp.json is not valid JSON (line 2, column 3); not touching it."},
        {"null", "mcp.json is not valid JSON (line 1, column 1); not touching it."},
        {"{\"mcpServers\": {", "mcp.json is not valid JSON (line 1, column 16); not touching it."},
        {"{\n  \"a\": 1,\n}", "mcp.json is not valid JSON (line 3, column 1); not touching it."},
        {"  \n\n ", "mcp.json is not valid JSON (line 3, column 1); not touching it."},
        {"{\"a\": \"\xFF\"}", "mcp.json is not valid JSON (line 1, column 8); not touching it."},
    };
    fs::path config = file();
    // A copy made before the loop proves that refusing a file never replaces the backup either.
    write(backupOf(config), "earlier copy");
    for (const Case& c : cases) {
        write(config, c.contents);
        EXPECT_EQ(installError(target(config)), c.message) << c.contents;
        EXPECT_THROW(AIConnect::uninstall("rastaro", target(config)), sorv::ActionError);
        EXPECT_FALSE(AIConnect::isInstalled("rastaro", target(config)));
        EXPECT_EQ(read(config), c.contents);
        EXPECT_EQ(read(backupOf(config)), "earlier copy");
    }
}

// 100000 nested brackets must be refused with a distinct message and the file left as it was.
TEST_F(AIConnectFiles, DeeplyNestedFilesAreRefusedNotRecursedInto) {
    fs::path config = file();
    std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    write(config, deep);
    EXPECT_EQ(installError(target(config)),
              "mcp.json is nested too deeply to read; not touching it.");
    EXPECT_EQ(read(config), deep);
}

// Everything outside the entry survives, though keys are re-sorted at every level and the layout
// is rewritten. Numbers keep their source text: 9007199254740993 is one above 2^53 and would
// change as a double, 1.50 keeps its zero and 1E300 its capital E. The old entry is replaced
// whole, so its "env" member is gone, while the neighbour "other" keeps its own.
TEST_F(AIConnectFiles, InstallKeepsEverythingElseWithNumbersExactlyAsWritten) {
    fs::path config = file("Claude/claude_desktop_config.json");
    write(
        config,
        R"({"zeta": {"big": 9007199254740993, "huge": 18446744073709551615, "huger": 123456789012345678901234567890,
        "negative": -9223372036854775808, "fraction": 1.50, "exponent": 1E300, "tiny": 2.5e-3,
        "url": "https://example.com/a/b", "text": "ä \"q\" \n"},
      "mcpServers": {"other": {"command": "/x", "env": {"K": "V"}},
                     "rastaro": {"command": "/old", "args": [], "env": {"dropped": true}}},
      "alpha": [true, false, null, [], {}]})");
    AIConnect::install("rastaro", kCommand, {"mcp"}, target(config));
    EXPECT_EQ(read(config), R"({
  "alpha" : [
    true,
    false,
    null,
    [],
    {}
  ],
  "mcpServers" : {
    "other" : {
      "command" : "/x",
      "env" : {
        "K" : "V"
      }
    },
    "rastaro" : {
      "args" : [
        "mcp"
      ],
      "command" : "/usr/bin/rastaro"
    }
  },
  "zeta" : {
    "big" : 9007199254740993,
    "exponent" : 1E300,
    "fraction" : 1.50,
    "huge" : 18446744073709551615,
    "huger" : 123456789012345678901234567890,
    "negative" : -9223372036854775808,
    "text" : "ä \"q\" \n",
    "tiny" : 2.5e-3,
    "url" : "https://example.com/a/b"
  }
})");
}

// A "mcpServers" that is not an object means not installed; uninstall then writes nothing and
// makes no copy, but install replaces it with an object and backs up the original.
TEST_F(AIConnectFiles, AServersMemberOfAnotherTypeIsReplacedOnInstallOnly) {
    fs::path config = file();
    const std::string original = R"({"mcpServers": ["rastaro"]})";
    write(config, original);
    EXPECT_FALSE(AIConnect::isInstalled("rastaro", target(config)));
    AIConnect::uninstall("rastaro", target(config));
    EXPECT_EQ(read(config), original);
    EXPECT_FALSE(fs::exists(backupOf(config)));

    AIConnect::install("rastaro", kCommand, {"mcp"}, target(config));
    EXPECT_EQ(read(config), kOnlyEntry);
    EXPECT_EQ(read(backupOf(config)), original);
}

// Uninstalling an absent name writes nothing. Removing the last entry leaves an empty "mcpServers"
// object rather than deleting the key, and each write refreshes the copy, so it ends up holding
// the state after install and the removal of "other".
TEST_F(AIConnectFiles, UninstallRemovesOnlyItsEntryAndWritesNothingWhenAbsent) {
    fs::path config = file();
    write(config, R"({"mcpServers": {"other": {"command": "/x"}}, "theme": "dark"})");
    AIConnect::uninstall("rastaro", target(config));
    EXPECT_FALSE(fs::exists(backupOf(config)));

    AIConnect::install("rastaro", kCommand, {"mcp"}, target(config));
    AIConnect::uninstall("other", target(config));
    AIConnect::uninstall("rastaro", target(config));
    EXPECT_EQ(read(config), "{\n  \"mcpServers\" : {},\n  \"theme\" : \"dark\"\n}");
    EXPECT_FALSE(AIConnect::isInstalled("rastaro", target(config)));
    // Each write replaces the copy with the file as it was just before.
    EXPECT_EQ(read(backupOf(config)), R"({
  "mcpServers" : {
    "rastaro" : {
      "args" : [
        "mcp"
      ],
      "command" : "/usr/bin/rastaro"
    }
  },
  "theme" : "dark"
})");

    // Uninstall from a missing file creates neither the file nor its folder.
    fs::path missing = file("none/mcp.json");
    AIConnect::uninstall("rastaro", target(missing));
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// Writing goes through the link to its target, keeping the link and the target's 0600 mode. The
// copy is a regular file beside the link with the target's old bytes and mode, and no copy appears
// beside the target.
TEST_F(AIConnectFiles, ASymlinkedFileIsRewrittenThroughTheLink) {
    fs::path real = file("dotfiles/cursor-mcp.json");
    fs::path link = file();
    write(real, "{}");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);

    AIConnect::install("rastaro", kCommand, {"mcp"}, target(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_EQ(read(real), kOnlyEntry);
    EXPECT_EQ(mode(real), 0600u);
    // The copy holds the old contents, not a second link to the new ones.
    fs::path backup = backupOf(link);
    EXPECT_FALSE(fs::is_symlink(backup));
    EXPECT_EQ(read(backup), "{}");
    EXPECT_EQ(mode(backup), 0600u);
    EXPECT_FALSE(fs::exists(backupOf(real)));

    // A link whose file is gone still stays a link: the file is created where it points.
    fs::remove(real);
    AIConnect::install("rastaro", kCommand, {"mcp"}, target(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(real), kOnlyEntry);
}

// A 0444 file is still rewritten and keeps 0444; the copy takes the config's mode and contents,
// replacing both the 0400 mode and the text of the older copy.
TEST_F(AIConnectFiles, AReadOnlyFileAndItsCopyKeepTheirPermissionBits) {
    fs::path config = file();
    write(config, "{\"keep\": 1}");
    ASSERT_EQ(::chmod(config.c_str(), 0444), 0);
    write(backupOf(config), "older copy");
    ASSERT_EQ(::chmod(backupOf(config).c_str(), 0400), 0);

    AIConnect::install("rastaro", kCommand, {"mcp"}, target(config));
    EXPECT_EQ(mode(config), 0444u);
    EXPECT_EQ(mode(backupOf(config)), 0444u);
    EXPECT_EQ(read(backupOf(config)), "{\"keep\": 1}");
    EXPECT_TRUE(AIConnect::isInstalled("rastaro", target(config)));

    AIConnect::uninstall("rastaro", target(config));
    EXPECT_EQ(mode(config), 0444u);
    EXPECT_EQ(read(config), "{\n  \"keep\" : 1,\n  \"mcpServers\" : {}\n}");
}

// When the copy's name is taken by a folder, install fails with a message naming that path before
// the config is written, and the folder's contents stay intact.
TEST_F(AIConnectFiles, ACopyNameTakenByAFolderStopsTheWriteAndKeepsTheFolder) {
    fs::path config = file();
    write(config, "{}");
    write(backupOf(config) / "inside.txt", "precious");
    std::string message = installError(target(config));
    EXPECT_NE(message.find(backupOf(config).string()), std::string::npos) << message;
    EXPECT_EQ(read(config), "{}");
    EXPECT_EQ(read(backupOf(config) / "inside.txt"), "precious");
}

// A folder in the config's place fails at reading, so no copy is made and the folder is left as it
// is.
TEST_F(AIConnectFiles, AFolderInPlaceOfTheFileIsReportedAndNeverWritten) {
    fs::path folder = file("folder/mcp.json");
    fs::create_directories(folder / "inside");
    std::string message = installError(target(folder));
    EXPECT_EQ(message, "Could not read " + folder.string() + ": Is a directory");
    EXPECT_FALSE(AIConnect::isInstalled("rastaro", target(folder)));
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(backupOf(folder)));
}

// Root bypasses permission bits, so the open would succeed and the test could not observe the
// error.
TEST_F(AIConnectFiles, AFileWithoutReadPermissionIsReportedAndNeverWritten) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    fs::path config = file();
    write(config, "{}");
    ASSERT_EQ(::chmod(config.c_str(), 0), 0);
    std::string message = installError(target(config));
    EXPECT_EQ(message, "Could not open " + config.string() + ": Permission denied");
    EXPECT_FALSE(AIConnect::isInstalled("rastaro", target(config)));
    EXPECT_FALSE(fs::exists(backupOf(config)));
}

// NaN has no JSON form, so writeConfig throws; install with a command path holding byte \xFF also
// throws. Both happen before any copy or write, as the unchanged file and copy show.
TEST_F(AIConnectFiles, AValueThatCannotBeWrittenLeavesFileAndCopyAlone) {
    fs::path config = file();
    write(config, "{}");
    write(backupOf(config), "older copy");
    std::string message;
    try {
        AIConnect::writeConfig({{"x", std::nan("")}}, config);
    } catch (const sorv::ActionError& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "Could not write mcp.json: it holds a number that is not finite.");
    EXPECT_THROW(AIConnect::install("rastaro", "/opt/\xFF/rastaro", {"mcp"}, target(config)),
                 sorv::ActionError);
    EXPECT_EQ(read(config), "{}");
    EXPECT_EQ(read(backupOf(config)), "older copy");
}

// The would-be parent folder is a regular file, so creating it fails and the message names that
// path.
TEST_F(AIConnectFiles, AFolderThatCannotBeCreatedIsReported) {
    write(file("blocker"), "a file");
    std::string message = installError(target(file("blocker/mcp.json")));
    EXPECT_TRUE(message.starts_with("Could not create the folder " + file("blocker").string()))
        << message;
}

// all() lists exactly two targets in a fixed order, each below $HOME; the restart hint may be
// either of two texts, and cursor() equals the second entry.
TEST(MCPClientTarget, ClientFilesLieBelowTheHomeFolder) {
    TempDir home;
    ScopedEnv setHome("HOME", home.path.string());
    std::vector<sorv::MCPClientTarget> all = sorv::MCPClientTarget::all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "claude-desktop");
    EXPECT_EQ(all[0].displayName, "Claude Desktop");
    EXPECT_EQ(all[0].configURL, home.path / ".config/Claude/claude_desktop_config.json");
    EXPECT_EQ(all[1].id, "cursor");
    EXPECT_EQ(all[1].displayName, "Cursor");
    EXPECT_EQ(all[1].configURL, home.path / ".cursor/mcp.json");
    EXPECT_TRUE(all[0].restartHint == "Quit and reopen Claude Desktop to load the new tools." ||
                all[0].restartHint == "Thoát rồi mở lại Claude Desktop để nạp công cụ mới.");
    EXPECT_EQ(sorv::MCPClientTarget::cursor(), all[1]);
}

// classify takes the home folder as a second argument, here "/Users/u". Matching is case-sensitive
// and by whole path components: "/applications" and "/Users/uv" are refused, as is "/usrlocal".
// Any AppTranslocation component wins over a /Volumes prefix. Home's .local/bin is accepted under
// "/Users/u", but "/home/u/.local/bin" is not, because that is not the home passed in.
TEST(AIConnect, ClassifyJudgesTheApplicationsPlace) {
    struct Case {
        const char* path;
        std::optional<LocationProblem> expected;
    };
    const Case cases[] = {
        {"/Applications/Utilities/X.app", std::nullopt},
        {"/Users/u/Applications/X.app", std::nullopt},
        {"/Volumes/Disk/X.app", LocationProblem::runningFromDiskImage},
        {"/Users/u/Downloads/X.app", LocationProblem::notInApplications},
        {"/private/var/folders/x/AppTranslocation/ABC/d/X.app", LocationProblem::translocated},
        {"/Volumes/Disk/AppTranslocation/X.app", LocationProblem::translocated},
        {"/applications/X.app", LocationProblem::notInApplications},
        {"/Users/uv/Applications/X.app", LocationProblem::notInApplications},
        // The places of a Linux installation.
        {"/usr/bin/RastaroApp", std::nullopt},
        {"/usr/local/bin/RastaroApp", std::nullopt},
        {"/opt/rastaro/bin/RastaroApp", std::nullopt},
        {"/Users/u/.local/bin/RastaroApp", std::nullopt},
        {"/media/u/USB/RastaroApp", LocationProblem::runningFromDiskImage},
        {"/run/media/u/USB/RastaroApp", LocationProblem::runningFromDiskImage},
        {"/mnt/share/RastaroApp", LocationProblem::runningFromDiskImage},
        {"/tmp/.mount_RastarXyZ/usr/bin/RastaroApp", LocationProblem::translocated},
        {"/home/u/.local/bin/RastaroApp", LocationProblem::notInApplications},
        {"/home/u/Downloads/RastaroApp", LocationProblem::notInApplications},
        {"/usrlocal/RastaroApp", LocationProblem::notInApplications},
        {"/tmp/build/RastaroApp", LocationProblem::notInApplications},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AIConnect::classify(c.path, "/Users/u"), c.expected) << c.path;
    }
}

// appLocation consults the APPIMAGE variable only for a path under a "/tmp/.mount_" folder. Unset
// or relative, the mounted path stays and is translocated; absolute, it replaces the path and is
// then classified itself, so ~/.local/bin passes and Downloads does not. HOME carries a trailing
// slash here, and classification still matches under it.
TEST(AIConnect, AppLocationUndoesAnAppImageMountWhenItKnowsTheOriginal) {
    ScopedEnv home("HOME", "/home/u/");
    const fs::path mounted = "/tmp/.mount_RastarXyZ/usr/bin/RastaroApp";
    {
        ScopedEnv image("APPIMAGE", std::nullopt);
        EXPECT_EQ(AIConnect::appLocation(mounted),
                  (AIConnect::AppLocation{mounted, LocationProblem::translocated}));
        EXPECT_EQ(AIConnect::originalPath(mounted), std::nullopt);
    }
    {
        ScopedEnv image("APPIMAGE", "/home/u/.local/bin/Rastaro.AppImage");
        EXPECT_EQ(AIConnect::appLocation(mounted),
                  (AIConnect::AppLocation{"/home/u/.local/bin/Rastaro.AppImage", std::nullopt}));
        EXPECT_EQ(AIConnect::appLocation("/usr/bin/RastaroApp"),
                  (AIConnect::AppLocation{"/usr/bin/RastaroApp", std::nullopt}));
        // Only a mounted image is replaced by its original.
        EXPECT_EQ(AIConnect::originalPath("/home/u/Downloads/RastaroApp"), std::nullopt);
    }
    {
        ScopedEnv image("APPIMAGE", "/home/u/Downloads/Rastaro.AppImage");
        EXPECT_EQ(AIConnect::appLocation(mounted),
                  (AIConnect::AppLocation{"/home/u/Downloads/Rastaro.AppImage",
                                          LocationProblem::notInApplications}));
    }
    {
        ScopedEnv image("APPIMAGE", "relative/Rastaro.AppImage");
        EXPECT_EQ(AIConnect::appLocation(mounted).problem, LocationProblem::translocated);
    }
    // An App Translocation path has no original to be found on this system.
    const fs::path translocated = "/private/var/folders/x/AppTranslocation/ABC/d/X.app";
    EXPECT_EQ(AIConnect::appLocation(translocated),
              (AIConnect::AppLocation{translocated, LocationProblem::translocated}));
    EXPECT_EQ(AIConnect::appLocation("/home/u/Downloads/RastaroApp").problem,
              LocationProblem::notInApplications);
}

// The CLI is the named program in the same folder as the given application path, or as the running
// executable when none is given.
TEST(AIConnect, BundledCLIIsTheProgramBesideTheApplication) {
    EXPECT_EQ(AIConnect::bundledCLI("rastaro", "/usr/bin/RastaroApp"), "/usr/bin/rastaro");
    EXPECT_EQ(AIConnect::bundledCLI("rastaro"),
              platform::selfExecutable().parent_path() / "rastaro");
}

// The path is wrapped in double quotes with a backslash before each ", \, $ and `, so "a\"b"
// becomes a\"b inside the quotes and $(touch x) stays literal text.
TEST(AIConnect, ClaudeCodeCommandQuotesThePathForAPosixShell) {
    EXPECT_EQ(AIConnect::claudeCodeCommand("rastaro", "/opt/My Apps/bin/rastaro"),
              "claude mcp add --scope user rastaro -- \"/opt/My Apps/bin/rastaro\" mcp");
    EXPECT_EQ(AIConnect::claudeCodeCommand("rastaro", "/home/u/a\"b\\c$(touch x)`id`/rastaro"),
              "claude mcp add --scope user rastaro -- "
              "\"/home/u/a\\\"b\\\\c\\$(touch x)\\`id\\`/rastaro\" mcp");
}

// These paths hold a space, quotes, backslash, $, backquotes, ;, |, a newline, a non-ASCII letter
// and *; the shell must hand each back unchanged.
TEST(AIConnect, TheQuotedPathReachesTheShellUnchanged) {
    const std::string paths[] = {"/opt/My Apps/rastaro", "/tmp/a\"b\\c$HOME`echo no`'d'/x;y|z",
                                 "/tmp/ä\n$(echo no)/*"};
    for (const std::string& path : paths) {
        std::string command = AIConnect::claudeCodeCommand("rastaro", path);
        // Let a real shell run the command with "claude" standing for printf.
        std::string script = "claude() { shift 6; printf %s \"$1\"; }; " + command;
        // The script is wrapped in single quotes for /bin/sh -c, each ' inside becoming '\''
        // (close, escaped quote, reopen).
        std::string shellQuoted = "'";
        for (char c : script) {
            shellQuoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        shellQuoted += "'";
        FILE* shell = ::popen(("/bin/sh -c " + shellQuoted).c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string output;
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, shell)) > 0;) {
            output.append(buffer, n);
        }
        // A zero status shows the shell parsed and ran the whole command.
        EXPECT_EQ(::pclose(shell), 0);
        EXPECT_EQ(output, path);
    }
}
