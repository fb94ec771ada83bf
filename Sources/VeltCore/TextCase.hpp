#pragma once

#include <string>

namespace velt {

/// The text with A-Z turned into a-z and every other byte kept, so UTF-8 stays intact and the
/// result never depends on the process locale. Extensions, format names and recency words are
/// all ASCII, which is all this has to compare.
inline std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

} // namespace velt
