/*
 * Process facts from Linux: the path of the running executable via /proc/self/exe, and how many
 * processors this process may use, read from its affinity mask.
 */
#include "Platform/Process.hpp"

#include "Platform/SystemError.hpp"

#include <sched.h>
#include <unistd.h>

#include <thread>

namespace platform {

std::filesystem::path selfExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throwSystemError("Could not read /proc/self/exe", error.value());
    }
    return path;
}

int activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can be narrower than the machine, for example under taskset or a container
    // limit.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) {
            return count;
        }
    }
    // Used when the mask cannot be read; 0 means unknown, so the result is never below 1.
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

} // namespace platform
