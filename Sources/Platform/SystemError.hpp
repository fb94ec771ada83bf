#pragma once

#include <stdexcept>
#include <string>

namespace platform {

/// A failed operating-system call, with a readable English message such as
/// "Could not open /a/b: Permission denied". Callers above the platform layer turn it into
/// their own error type (ActionError, EngineError) with this message or one of their own.
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

/// Throws a SystemError for the current errno: what + ": " + strerror(errno).
[[noreturn]] void throwSystemError(const std::string& what);
[[noreturn]] void throwSystemError(const std::string& what, int code);

} // namespace platform
