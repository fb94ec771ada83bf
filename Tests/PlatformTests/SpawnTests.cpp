#include "Platform/FileLock.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/SystemError.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "rastaro-spawn-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for another process; the bound only keeps a broken build from hanging.
template <typename Condition> bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// The child must start clean whatever state the spawning process is in: an ignored SIGTERM, a
// blocked SIGUSR1 and a descriptor opened without close-on-exec must not reach it.
TEST(Spawn, ChildStartsWithADetachedCleanSlate) {
    TempDir dir;
    const fs::path marker = dir.path / "leak";
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t oldMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
    int leaked = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600); // deliberately inheritable

    pid_t child = platform::spawnDetached("/bin/sleep", {"30"});

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &previous, nullptr);

    // posix_spawn returns once the program runs, so its /proc entry shows what it inherited.
    const fs::path proc = "/proc/" + std::to_string(child);
    // The program may have opened files of its own (locale data) by now; ours must be absent.
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator(proc / "fd", gone)) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code closedMeanwhile;
        const fs::path target = fs::read_symlink(entry.path(), closedMeanwhile);
        if (fd < 3) {
            EXPECT_EQ(target, "/dev/null") << fd;
        } else {
            EXPECT_NE(target, marker) << "descriptor " << fd << " was inherited";
        }
    }

    std::istringstream status(slurp(proc / "status"));
    uint64_t blocked = ~0ull;
    uint64_t ignored = ~0ull;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            blocked = std::stoull(line.substr(7), nullptr, 16);
        } else if (line.rfind("SigIgn:", 0) == 0) {
            ignored = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u);

    // Field 6 of stat is the session; the name in field 2 is "(sleep)" without blanks.
    std::istringstream stat(slurp(proc / "stat"));
    std::string field;
    for (int index = 0; index < 6; ++index) {
        stat >> field;
    }
    EXPECT_EQ(field, std::to_string(child)) << "not a session leader";

    ::kill(child, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "left a zombie";
}

TEST(Spawn, ReportsTheErrorNumberAndLeavesNoZombie) {
    try {
        platform::spawnDetached("/nonexistent/program", {});
        ADD_FAILURE() << "started a missing program";
    } catch (const platform::SystemError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }

    pid_t child = platform::spawnDetached("/bin/true", {});
    // A zombie keeps its /proc entry until it is reaped.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }));
}

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
    TempDir dir;
    const fs::path file = dir.path / ".lock";
    auto first = platform::FileLock::acquire(file);
    EXPECT_TRUE(first.isLocked());
    std::atomic<bool> released{false};
    std::atomic<bool> acquiredBeforeRelease{false};
    std::thread second([&] {
        auto lock = platform::FileLock::acquire(file);
        acquiredBeforeRelease = !released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    first.release();
    second.join();
    EXPECT_FALSE(acquiredBeforeRelease.load());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(first.isLocked());

    EXPECT_THROW(platform::FileLock::acquire(dir.path / "missing" / ".lock"),
                 platform::SystemError);
}
