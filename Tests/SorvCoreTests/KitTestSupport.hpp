#pragma once

#include "../Support/TempFolder.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kittest {

/// A fresh folder under the temporary directory, removed with everything in it.
struct TempDir {
    fixtures::TempFolder folder;
    std::filesystem::path path = folder.path();
};

/// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

} // namespace kittest
