/*
 * Appends time-stamped lines to a log file for each application under the platform's state home.
 * fileURL only builds the path. write builds the line, creates the folder, opens the file for
 * appending and loops until every byte is out, silently dropping the message on any failure.
 */
#include "SorvCore/SorvLog.hpp"

#include "Platform/Environment.hpp"
#include "Platform/UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace fs = std::filesystem;

namespace sorv::SorvLog {

namespace {

// Formats the current time in UTC to whole seconds, as 2025-03-04T10:20:30Z. strftime returns the
// 20 characters it wrote, which the string takes as its length.
std::string timestamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

} // namespace

fs::path fileURL(const std::string& appID) {
    return platform::stateHome() / appID / "app.log";
}

void write(const std::string& message, const std::string& appID) {
    fs::path location = fileURL(appID);
    std::string line = timestamp() + " " + message + "\n";
    std::error_code ignored;
    // A failure here is ignored: if the folder is still missing, the open below fails and the
    // message is dropped.
    fs::create_directories(location.parent_path(), ignored);
    // O_APPEND makes each line one append, so writers in several processes never overwrite
    // each other's lines.
    platform::UniqueFd fd(
        ::open(location.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) {
        return;
    }
    const char* data = line.data();
    size_t left = line.size();
    // A short write moves the pointer on and writes the rest. EINTR retries; any other error, or a
    // write of zero bytes, abandons the remainder.
    while (left > 0) {
        ssize_t written = ::write(fd.get(), data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace sorv::SorvLog
