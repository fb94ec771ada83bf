#pragma once

// Lets GoogleTest show JSON values as their text in failure messages.

#include "SorvCore/JSONValue.hpp"

#include <ostream>

namespace sorv {

inline void PrintTo(const JSONValue& value, std::ostream* out) {
    *out << value.jsonLine();
}

} // namespace sorv
