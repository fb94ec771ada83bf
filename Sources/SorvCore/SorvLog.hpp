#pragma once

#include <filesystem>
#include <string>

/// The kit's plain-text log: one line per message, time stamp first, in a file named after the
/// application that writes it. It only grows.
namespace sorv::SorvLog {

/// $XDG_STATE_HOME/<appID>/app.log (default ~/.local/state/<appID>/app.log). Does not touch
/// the disk.
std::filesystem::path fileURL(const std::string& appID);

/// Appends "<UTC time, ISO 8601> <message>\n", creating the folder and the file when needed.
/// Never fails: a message that cannot be written is lost.
void write(const std::string& message, const std::string& appID);

} // namespace sorv::SorvLog
