#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Reading and writing the small JSON records that processes share on disk (stats.json and
/// the job files). They are parsed by the same library as JSONValue, but kept as library values
/// so that 64-bit counts survive exactly.
namespace velt::StoredJSON {

/// The document, or none when the text is not JSON or is nested deeper than any of our records
/// (a damaged file must never exhaust the stack).
std::optional<nlohmann::json> parse(std::string_view text);

/// An integer member: a JSON integer in the signed 64-bit range, or a fraction-free number
/// that fits; anything else gives none.
std::optional<int64_t> int64(const nlohmann::json& value);

/// Compact text of an object whose members keep their insertion order. Throws
/// nlohmann::json::type_error for text that is not UTF-8 rather than store a changed path.
std::string dump(const nlohmann::ordered_json& value);

} // namespace velt::StoredJSON
