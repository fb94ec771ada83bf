#include "Platform/Spawn.hpp"

#include "Platform/SystemError.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

namespace {

class SpawnAttributes {
public:
    SpawnAttributes() {
        check(::posix_spawnattr_init(&attributes_));
        initialised_ = true;
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        // The job must not inherit an ignored SIGTERM or a blocked SIGINT from whoever
        // started the server, or it could never be stopped.
        check(::posix_spawnattr_setsigdefault(&attributes_, &all));
        check(::posix_spawnattr_setsigmask(&attributes_, &none));
        check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                           POSIX_SPAWN_SETSIGMASK));
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (initialised_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    const posix_spawnattr_t* get() const noexcept { return &attributes_; }

private:
    static void check(int result) {
        if (result != 0) {
            throwSystemError("Could not prepare a process start", result);
        }
    }
    posix_spawnattr_t attributes_{};
    bool initialised_ = false;
};

class SpawnFileActions {
public:
    SpawnFileActions() {
        check(::posix_spawn_file_actions_init(&actions_));
        initialised_ = true;
        check(::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
        check(::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
        check(::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Our own descriptors are all close-on-exec; this also covers those that libraries
        // or a parent process left open without the flag.
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
#endif
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() {
        if (initialised_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    const posix_spawn_file_actions_t* get() const noexcept {
        return &actions_;
    }

private:
    static void check(int result) {
        if (result != 0) {
            throwSystemError("Could not prepare a process start", result);
        }
    }
    posix_spawn_file_actions_t actions_{};
    bool initialised_ = false;
};

// posix_spawn cannot double-fork, so the child stays ours until it is waited for. A thread
// that waits for exactly this child reaps it whenever it ends, without touching SIGCHLD or
// any other child of the process; if the process ends first, the child passes to init.
void reapInBackground(pid_t child) {
    try {
        std::thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the zombie lasts until this process ends; the job runs regardless.
    }
}

} // namespace

pid_t spawnDetached(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments) {
    SpawnAttributes attributes;
    SpawnFileActions fileActions;
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (std::string& argument : owned) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    int result = ::posix_spawn(&child, owned.front().c_str(), fileActions.get(), attributes.get(),
                               argv.data(), environ);
    if (result != 0) {
        throwSystemError("Could not start " + program.string(), result);
    }
    reapInBackground(child);
    return child;
}

} // namespace platform
