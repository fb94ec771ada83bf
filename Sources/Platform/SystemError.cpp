/*
 * Builds SystemError messages as `what`, ": " and the strerror text of the error number.
 */
#include "Platform/SystemError.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

// errno is read as this call is evaluated, so nothing may run between the failing call and this
// one.
void throwSystemError(const std::string& what) { throwSystemError(what, errno); }

void throwSystemError(const std::string& what, int code) {
    throw SystemError(what + ": " + std::strerror(code), code);
}

} // namespace platform
