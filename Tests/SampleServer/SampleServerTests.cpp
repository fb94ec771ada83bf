// The sample program as a separate process: exit codes, the split between standard output and
// standard error, the English re-launch and the ends of the MCP loop.

#include "SorvCore/JSONValue.hpp"

#include "../SorvCoreTests/PrintJSON.hpp"
#include "../Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using sorv::JSONValue;
namespace fs = std::filesystem;

namespace {

// A macro giving the path of the built sample program. posix_spawn always starts this path,
// whatever argv0 says.
const std::string kProgram = SAMPLE_SERVER;

// launch sets exitCode to the exit status, or to 128 plus the signal number when a signal killed
// the child. For example, death by SIGPIPE (13) gives 141.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// One run of the child. argv0 becomes argv[0] only and need not name a real program. input is
// written to the child's standard input, which is then closed.
struct Launch {
    Launch(std::vector<std::string> arguments, std::map<std::string, std::string> environment)
        : arguments(std::move(arguments)), environment(std::move(environment)) {}

    std::vector<std::string> arguments;
    /// The whole environment of the child; nothing is inherited from the test.
    std::map<std::string, std::string> environment;
    std::string argv0 = kProgram;
    std::string input;
    /// Closes the read end of the child's standard output before it starts writing.
    bool closeOutput = false;
};

// Owns one descriptor and closes it on destruction or reset. Copying is deleted so that no
// descriptor is closed twice. -1 means empty, and resetting an empty one only keeps -1.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

std::pair<int, int> makePipe() {
    int fds[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three copies posix_spawn makes
    // onto 0, 1 and 2, since dup2 clears the flag on the copy. A child that held a copy of inW
    // would never see end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {fds[0], fds[1]};
}

// Reads until read returns 0, which happens once every write end is closed. A read error (-1) also
// ends the loop and returns what was read so far.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// Spawns the program on three fresh pipes. It then feeds input on one thread, reads standard error
// on another and reads standard output on this one. A child that fills one pipe while the test
// blocks on another therefore cannot deadlock. waitpid runs only after the feeder and both readers
// have finished.
Outcome launch(const Launch& request) {
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    Descriptor inR(inRead), inW(inWrite), outR(outRead), outW(outWrite), errR(errRead),
        errW(errWrite);
    // Closing the only read end before the spawn means every write the child makes to standard
    // output finds no reader.
    if (request.closeOutput) {
        outR.reset();
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inR.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outW.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errW.get(), STDERR_FILENO);
    // The test ignores SIGPIPE for its own writes; the child must start with the default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // setsigdefault has no effect unless this flag is set. Without it the child would inherit
    // SetUpTestSuite's SIG_IGN for SIGPIPE, because ignored signals stay ignored across exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvStrings{request.argv0};
    argvStrings.insert(argvStrings.end(), request.arguments.begin(), request.arguments.end());
    // argv points into argvStrings, and envp into envStrings. Neither vector changes after the
    // pointers are taken, so the pointers stay valid through posix_spawn.
    std::vector<char*> argv;
    for (auto& argument : argvStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : request.environment) {
        envStrings.push_back(name + "=" + value);
    }
    // Sanitizer settings of the test run reach the child too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        // A sanitizer option is added only when the request does not set that variable itself.
        if (const char* value = std::getenv(name); value && !request.environment.count(name)) {
            envStrings.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned =
        ::posix_spawn(&pid, kProgram.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns an error number instead of setting errno. On this throw, the Descriptors
    // close all six pipe ends.
    if (spawned != 0) {
        throw std::runtime_error("posix_spawn failed");
    }
    // drain sees end of file only once every write end is closed, so the parent's copies of outW
    // and errW must go. Closing inR makes the feeder's writes fail with EPIPE instead of blocking
    // forever after the child exits.
    inR.reset();
    outW.reset();
    errW.reset();

    Outcome outcome;
    std::thread feeder([&] {
        std::string_view rest = request.input;
        while (!rest.empty()) {
            auto written = ::write(inW.get(), rest.data(), rest.size());
            // With SIGPIPE ignored in this process, a child that stopped reading makes write fail.
            // Feeding then stops, and closing inW gives the child end of input.
            if (written <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        inW.reset();
    });
    std::thread errReader([&] { outcome.err = drain(errR.get()); });
    // With closeOutput there is no read end left to drain, so out stays empty.
    if (!request.closeOutput) {
        outcome.out = drain(outR.get());
    }
    feeder.join();
    errReader.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit(1) gives 1, and death by SIGKILL (9) gives 137.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// An environment the sample program takes as English already. The re-launch test expects it to be
// left alone, with no SORV_USER_* variables added.
const std::map<std::string, std::string> kEnglish{{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "en"}};

using fixtures::TempFolder;

class SampleServer : public testing::Test {
protected:
    // Ignored so that writing into a pipe whose reader is gone fails with EPIPE instead of killing
    // the test process. launch restores the default for the child.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

} // namespace

TEST_F(SampleServer, CommandLineRoads) {
    TempFolder folder;
    auto file = (folder.path() / "note.txt").string();
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
        std::string err;
    };
    // The cases run in order against one file. The first write creates it, the bare second write
    // is refused, and the third replaces it. read_text then sees 4 bytes and 1 line, and the final
    // check expects "new\n".
    const Case cases[] = {
        {{"--version"}, 0, "0.1.0\n", ""},
        {{"always_fail"}, 1, "", "error: This action always fails.\n"},
        {{"write_text", "--path", file, "--text", "hi\n", "--repeat", "2"},
         0,
         "Wrote 6 bytes to " + file + "\n",
         ""},
        {{"write_text", "--path", file},
         1,
         "",
         "error: '" + file + "' exists already; pass overwrite to replace it.\n"},
        {{"write_text", "--path", file, "--text", "new\n", "--overwrite"},
         0,
         "Wrote 4 bytes to " + file + "\n",
         ""},
        {{"read_text", "--path", file, "--json"},
         0,
         "{\n  \"data\" : {\n    \"bytes\" : 4,\n    \"lines\" : 1,\n    \"path\" : \"" + file +
             "\"\n  },\n  \"text\" : \"new\\n\"\n}\n",
         ""},
        {{"read_text"}, 1, "", "error: Missing required argument 'path' for 'read_text'.\n"},
        {{"read_text", "--size", "1"},
         1,
         "",
         "error: Unknown option --size for 'read_text'. Options: --path\n"},
        {{"write_text", "--path", file, "--repeat", "two"},
         1,
         "",
         "error: --repeat must be a number.\n"},
        {{"no_such_action"}, 1, "", "error: Unknown action 'no_such_action'.\n"},
    };
    for (const auto& c : cases) {
        auto outcome = launch({c.arguments, kEnglish});
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.arguments.front();
        EXPECT_EQ(outcome.out, c.out) << c.arguments.front();
        EXPECT_EQ(outcome.err, c.err) << c.arguments.front();
    }
    std::ifstream written(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "new\n");
}

TEST_F(SampleServer, UsageListsTheSampleActions) {
    // The expected text fixes the registry order, lists each action's options sorted by name, and
    // marks only write_text with "*".
    auto outcome = launch({{"list"}, kEnglish});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "rastaro-sample \u2014 commands:\n"
                           "  mcp    run as MCP server (stdio)\n"
                           "  list   show actions\n"
                           "\n"
                           "  read_text\n"
                           "      Reads a text file and counts its lines.\n"
                           "      --path <string>  The file to read.\n"
                           "  write_text *\n"
                           "      Writes a text file, replacing it only when asked to.\n"
                           "      --overwrite <boolean>  Replace an existing file.\n"
                           "      --path <string>  The file to write.\n"
                           "      --repeat <integer>  How many times to write it.\n"
                           "      --text <string>  The text to write.\n"
                           "  always_fail\n"
                           "      Fails every time, for tests of failure paths.\n"
                           "  show_process\n"
                           "      Shows the command line and language settings of this process.\n"
                           "\n"
                           "  * = changes files. Add --json for JSON output.\n");
}

TEST_F(SampleServer, EnglishRelaunchRunsTheProgramItselfOnce) {
    const std::string realPath = fs::canonical(kProgram).string();
    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        std::string argv0Seen; // what the action sees as its own argv[0]
        JSONValue expected;    // LC_ALL, LANGUAGE, SORV_USER_LOCALE, SORV_USER_LANGS
        JSONValue userLanguages;
    };
    // LANGUAGE "vi:en_GB" turns into SORV_USER_LANGS "vi,en-GB": colons become commas and
    // underscores become hyphens. SORV_USER_* values already set are kept, and an empty
    // SORV_USER_LANGS yields no languages. Where the environment is English already, nothing is
    // recorded and the languages are ["en"].
    const Case cases[] = {
        {"records the user's settings",
         {{"LANG", "vi_VN.UTF-8"}, {"LANGUAGE", "vi:en_GB"}},
         realPath,
         JSONValue::object({{"LC_ALL", "C.UTF-8"},
                            {"LANGUAGE", "en"},
                            {"SORV_USER_LOCALE", "vi_VN.UTF-8"},
                            {"SORV_USER_LANGS", "vi,en-GB"}}),
         JSONValue::array({"vi", "en-GB"})},
        {"keeps what a parent set",
         {{"LC_ALL", "de_DE.UTF-8"}, {"SORV_USER_LOCALE", "fr_FR.UTF-8"}, {"SORV_USER_LANGS", ""}},
         realPath,
         JSONValue::object({{"LC_ALL", "C.UTF-8"},
                            {"LANGUAGE", "en"},
                            {"SORV_USER_LOCALE", "fr_FR.UTF-8"},
                            {"SORV_USER_LANGS", ""}}),
         JSONValue::array({})},
        {"leaves an English environment alone", kEnglish, "bogus-name",
         JSONValue::object({{"LC_ALL", "C.UTF-8"},
                            {"LANGUAGE", "en"},
                            {"SORV_USER_LOCALE", nullptr},
                            {"SORV_USER_LANGS", nullptr}}),
         JSONValue::array({"en"})},
    };
    for (const auto& c : cases) {
        Launch request({"show_process", "--json"}, c.environment);
        // A name that is no program at all: only /proc/self/exe can start the program again.
        request.argv0 = "bogus-name";
        auto outcome = launch(request);
        ASSERT_EQ(outcome.exitCode, 0) << c.name << outcome.err;
        auto data = (*JSONValue::parse(outcome.out)["data"]);
        EXPECT_EQ(*data["environment"], c.expected) << c.name;
        EXPECT_EQ(*data["userLanguages"], c.userLanguages) << c.name;
        // When the program starts itself again, the inner process sees the program's canonical
        // path as argv[0]. When it runs only once, argv[0] stays "bogus-name".
        EXPECT_EQ(*data["commandLine"], JSONValue::array({c.argv0Seen, "show_process", "--json"}))
            << c.name;
    }
}

TEST_F(SampleServer, MCPLoopEndsWithZero) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                             "\n";
    struct Case {
        std::string name;
        std::string input;
        bool closeOutput;
        std::string out;
    };
    const Case cases[] = {
        {"input closed at once", "", false, ""},
        {"input ends after a request", ping, false,
         R"({"id":1,"jsonrpc":"2.0","result":{}})"
         "\n"},
        {"output closed", ping + ping + ping, true, ""},
    };
    for (const auto& c : cases) {
        // Each case runs both with an English environment and with an empty one, which makes the
        // program start itself again before the MCP loop.
        for (const auto& environment : {kEnglish, std::map<std::string, std::string>{}}) {
            Launch request({"mcp"}, environment);
            request.input = c.input;
            // In the "output closed" case the three ping replies have no reader, yet the loop must
            // still exit with 0 and leave standard error empty.
            request.closeOutput = c.closeOutput;
            auto outcome = launch(request);
            EXPECT_EQ(outcome.exitCode, 0) << c.name;
            EXPECT_EQ(outcome.out, c.out) << c.name;
            EXPECT_EQ(outcome.err, "") << c.name;
        }
    }
}
