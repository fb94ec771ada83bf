/*
 * Guards the JSON records that processes share on disk: parse turns malformed or over-nested text
 * into none instead of letting an exception escape, int64 admits only numbers that fit a signed
 * 64-bit integer exactly, and dump writes compact text.
 */
#include "VeltCore/StoredJSON.hpp"

#include <cmath>
#include <limits>

namespace velt::StoredJSON {

namespace {
constexpr int kMaxDepth = 16;
struct TooDeep {};
} // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
    try {
        // The parser calls this at each event with the current nesting depth; throwing TooDeep
        // aborts the parse at depth 17, and returning true keeps every value.
        auto guard = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxDepth) {
                throw TooDeep{};
            }
            return true;
        };
        return nlohmann::json::parse(text.begin(), text.end(), guard);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

std::optional<int64_t> int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        // An unsigned value such as 2^63 is above the signed range and gives none.
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^63 is the first double above the range; -2^63 itself fits.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -0x1p63 &&
            number < 0x1p63) {
            return static_cast<int64_t>(number);
        }
    }
    return std::nullopt;
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump();
}

} // namespace velt::StoredJSON
