#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorv {

/// Thrown by JSONValue::parse; what() is the JSON reader's own message.
class JSONParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The kit's one in-memory JSON document: bool, number (always a double), string, array,
/// object, null. Immutable once built; copies share the document.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;

    enum class Kind { boolean, number, string, array, object, null };

    JSONValue() noexcept;
    JSONValue(std::nullptr_t) noexcept;
    JSONValue(bool value) noexcept;
    JSONValue(double value) noexcept;
    template <
        typename Integer,
        std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
    JSONValue(Integer value) noexcept : JSONValue(static_cast<double>(value)) {}
    JSONValue(const char* value);
    JSONValue(std::string value);
    JSONValue(std::string_view value);
    JSONValue(Array value);
    JSONValue(Object value);

    /// An array literal: JSONValue::array({1, "two", nullptr}).
    static JSONValue array(std::initializer_list<JSONValue> elements);
    /// A dictionary literal: JSONValue::object({{"a", 1}, {"b", true}}). A key written twice
    /// keeps its later value.
    static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);

    Kind kind() const noexcept;

    std::optional<std::string> stringValue() const;
    std::optional<double> doubleValue() const noexcept;
    /// The number truncated toward zero; none when not finite or outside the int64 range.
    std::optional<int64_t> intValue() const noexcept;
    std::optional<bool> boolValue() const noexcept;
    std::optional<Array> arrayValue() const;
    std::optional<Object> objectValue() const;

    /// Borrowing forms of the accessors above: nullptr when the case differs.
    const std::string* stringPtr() const noexcept;
    const Array* arrayPtr() const noexcept;
    const Object* objectPtr() const noexcept;

    /// The member under `key` of an object; none when absent or when this is not an object.
    std::optional<JSONValue> operator[](const std::string& key) const;

    /// Reads one JSON document (RFC 8259). Throws JSONParseError, also for nesting deeper than
    /// 512 levels, a number beyond the range of a double and an escape that is not valid UTF-8
    /// (a lone surrogate), so that no input can exhaust the stack or smuggle in an infinity.
    static JSONValue parse(std::string_view text);
    /// Compact text with sorted keys and unescaped slashes; "null" when it cannot be written.
    std::string jsonLine() const;
    /// Indented text (two spaces, " : " between key and value); "null" when it cannot be written.
    std::string prettyJSON() const;

    friend bool operator==(const JSONValue& lhs, const JSONValue& rhs) noexcept;

private:
    struct Storage;
    std::shared_ptr<const Storage> storage_;
};

} // namespace sorv
