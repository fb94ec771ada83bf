/*
 * Implements an immutable JSON value held behind a shared pointer, with a parser of bounded depth
 * and a printer with fixed output. Parsing feeds the library's SAX events into Builder, which
 * assembles arrays and objects on an explicit stack and reports the first error as a
 * JSONParseError. Printing walks the value recursively, writes object keys in map order and
 * numbers in a fixed integer-or-shortest form, and throws Unprintable on a non-finite number or
 * invalid UTF-8, so the whole output collapses to "null". Accessors read the variant, and equality
 * compares kinds before payloads.
 */
#include "SorvCore/JSONValue.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <variant>

namespace sorv {

// Null needs no storage, so a default-built value allocates nothing.
struct JSONValue::Storage {
    // kind() maps the variant index to a Kind by this order of alternatives, so reordering them
    // changes every kind() result.
    std::variant<bool, double, std::string, Array, Object> payload;
};

namespace {

// Deeper documents are refused while parsing, so printing, comparing and destroying a parsed
// value never recurse further than this.
constexpr std::size_t kMaxDepth = 512;

// Removes the library's "[json.exception.parse_error.101] " tag, which means nothing to people.
std::string readableParseMessage(const std::string& message) {
    // Messages that do not start with '[', or that have no "] ", pass through unchanged.
    if (!message.empty() && message.front() == '[') {
        auto close = message.find("] ");
        if (close != std::string::npos) {
            return message.substr(close + 2);
        }
    }
    return message;
}

// Builds a JSONValue straight from the reader's events, with an explicit stack, so no input
// can make the conversion recurse.
class Builder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return add(JSONValue()); }
    bool boolean(bool value) override { return add(JSONValue(value)); }
    // Integers are stored as doubles, so those above 2^53 may round: 9007199254740993 reads back
    // as 9007199254740992.
    bool number_integer(number_integer_t value) override {
        return add(JSONValue(static_cast<double>(value)));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return add(JSONValue(static_cast<double>(value)));
    }
    bool number_float(number_float_t value, const string_t& text) override {
        // The reader gives an infinity for a literal too large for a double, such as 1e400. Such a
        // literal is refused here, because the printer could not write it back.
        if (!std::isfinite(value)) {
            return fail("parse error: number " + text + " is out of range");
        }
        return add(JSONValue(static_cast<double>(value)));
    }
    bool string(string_t& value) override { return add(JSONValue(std::move(value))); }
    bool binary(binary_t&) override { return fail("parse error: unexpected binary value"); }
    bool start_object(std::size_t) override { return open(true); }
    // The key waits in the frame until its value arrives; add then moves it into the object.
    bool key(string_t& value) override {
        stack_.back().key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    // Returning false stops the library, so sax_parse returns false and parse throws the stored
    // message.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        return fail(readableParseMessage(error.what()));
    }

    JSONValue result;
    std::string error;

private:
    struct Frame {
        bool isObject = false;
        JSONValue::Array array;
        JSONValue::Object object;
        std::string key;
    };

    // A value with no open container becomes the document's root. Inside an object,
    // insert_or_assign means a repeated key keeps its last value: {"a":1,"a":2} gives a = 2.
    bool add(JSONValue value) {
        if (stack_.empty()) {
            result = std::move(value);
        } else if (stack_.back().isObject) {
            stack_.back().object.insert_or_assign(std::move(stack_.back().key), std::move(value));
        } else {
            stack_.back().array.push_back(std::move(value));
        }
        return true;
    }

    bool open(bool isObject) {
        // The stack size counts the containers still open, so 512 nested levels are accepted and
        // the 513th opening bracket fails.
        if (stack_.size() >= kMaxDepth) {
            return fail("parse error: nesting is deeper than " + std::to_string(kMaxDepth) +
                        " levels");
        }
        stack_.push_back(Frame{isObject, {}, {}, {}});
        return true;
    }

    bool close() {
        // The frame is moved out before the pop so its contents survive. The finished container
        // then goes into the new top frame, or becomes the result if no frame is left.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return frame.isObject ? add(JSONValue(std::move(frame.object)))
                              : add(JSONValue(std::move(frame.array)));
    }

    bool fail(std::string message) {
        // Only the first message is kept; later calls to fail still return false without replacing
        // it.
        if (error.empty()) {
            error = std::move(message);
        }
        return false;
    }

    std::vector<Frame> stack_;
};

// Printing stops at the first value that JSON cannot hold; the caller then prints "null".
struct Unprintable {};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        // low and high bound only the second byte. E0 needs A0 or more (no overlong 3-byte forms),
        // ED stops at 9F (no surrogates), F0 needs 90 or more (no overlong 4-byte forms), and F4
        // stops at 8F (nothing above U+10FFFF). Lead bytes C0, C1, F5 and above, and stray
        // continuation bytes, all fall to the else branch.
        unsigned char low = 0x80, high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            if (byte == 0xE0) {
                low = 0xA0;
            } else if (byte == 0xED) {
                high = 0x9F;
            }
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) {
                low = 0x90;
            } else if (byte == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        // A multi-byte sequence cut off by the end of the text is rejected.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            unsigned char min = k == 1 ? low : 0x80;
            unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

void writeNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        throw Unprintable{};
    }
    // For example, 3.0 prints "3" and 2.5 falls through; a whole number of 1e15 or more goes on to
    // the forms below.
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        // Counts and byte sizes must read as integers, never as "3.0"; -0.0 becomes 0 here.
        out += fmt::format("{}", static_cast<int64_t>(value));
        return;
    }
    // If the shortest text {fmt} writes already has a point or an exponent, it is used as it is.
    auto shortest = fmt::format("{}", value);
    if (shortest.find_first_of(".e") != std::string::npos) {
        out += shortest;
        return;
    }
    // {fmt} writes whole numbers up to 16 digits without an exponent, which would read as the
    // integer form; large whole numbers keep the floating-point form instead.
    std::string_view digits(shortest);
    std::string sign;
    if (digits.front() == '-') {
        sign = "-";
        digits.remove_prefix(1);
    }
    // For example, 1e15 prints as "1000000000000000" (16 digits), so the exponent is 15; trimming
    // trailing zeros leaves "1", and the output is "1e+15". Likewise, 1.5e15 gives "1.5e+15".
    auto exponent = digits.size() - 1;
    auto significant = digits.substr(0, digits.find_last_not_of('0') + 1);
    out += sign;
    out += significant.front();
    if (significant.size() > 1) {
        out += '.';
        out += significant.substr(1);
    }
    out += fmt::format("e+{:02}", exponent);
}

void writeString(std::string& out, const std::string& text) {
    if (!isValidUTF8(text)) {
        throw Unprintable{};
    }
    out += '"';
    // Bytes of 0x80 and above are copied unchanged, since the text is already valid UTF-8; only
    // quotes, backslashes and control characters are escaped.
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// The compact form has no spaces at all. The pretty form puts each element or member on its own
// line, two spaces deeper per level, with " : " between key and value, and the closing bracket
// back at the parent's level. Empty containers stay "[]" and "{}". For example, {"a":[1]} prints
// pretty as {, then two spaces and "a" : [, then four spaces and 1, then two spaces and ], then }.
void write(std::string& out, const JSONValue& value, bool pretty, int indent) {
    switch (value.kind()) {
    case JSONValue::Kind::null:
        out += "null";
        return;
    case JSONValue::Kind::boolean:
        out += *value.boolValue() ? "true" : "false";
        return;
    case JSONValue::Kind::number:
        writeNumber(out, *value.doubleValue());
        return;
    case JSONValue::Kind::string:
        writeString(out, *value.stringPtr());
        return;
    case JSONValue::Kind::array: {
        const auto& elements = *value.arrayPtr();
        out += '[';
        bool first = true;
        for (const auto& element : elements) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (pretty) {
                newline(out, indent + 1);
            }
            write(out, element, pretty, indent + 1);
        }
        if (pretty && !elements.empty()) {
            newline(out, indent);
        }
        out += ']';
        return;
    }
    case JSONValue::Kind::object: {
        // std::map already iterates in ascending byte order of the keys.
        const auto& members = *value.objectPtr();
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (pretty) {
                newline(out, indent + 1);
            }
            writeString(out, key);
            out += pretty ? " : " : ":";
            write(out, member, pretty, indent + 1);
        }
        if (pretty && !members.empty()) {
            newline(out, indent);
        }
        out += '}';
        return;
    }
    }
}

std::string print(const JSONValue& value, bool pretty) {
    std::string out;
    try {
        write(out, value, pretty, 0);
    } catch (const Unprintable&) {
        // The partly written text is dropped: one unprintable value anywhere makes the whole
        // result "null", not just that member.
        return "null";
    }
    return out;
}

} // namespace

// Both the default constructor and the nullptr one leave the storage empty, which kind() reads as
// null, and no allocation happens.
JSONValue::JSONValue() noexcept = default;
JSONValue::JSONValue(std::nullptr_t) noexcept {}
JSONValue::JSONValue(bool value) noexcept
    : storage_(std::make_shared<const Storage>(Storage{value})) {}
JSONValue::JSONValue(double value) noexcept
    : storage_(std::make_shared<const Storage>(Storage{value})) {}
// Without this overload a string literal would become a bool, because a pointer-to-bool conversion
// beats the user-defined conversions to the string types.
JSONValue::JSONValue(const char* value) : JSONValue(std::string(value)) {}
JSONValue::JSONValue(std::string value)
    : storage_(std::make_shared<const Storage>(Storage{std::move(value)})) {}
JSONValue::JSONValue(std::string_view value) : JSONValue(std::string(value)) {}
JSONValue::JSONValue(Array value)
    : storage_(std::make_shared<const Storage>(Storage{std::move(value)})) {}
JSONValue::JSONValue(Object value)
    : storage_(std::make_shared<const Storage>(Storage{std::move(value)})) {}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) {
    return JSONValue(Array(elements));
}

// A key repeated in the list keeps its last value: object({{"a", 1}, {"a", 2}}) holds a = 2.
JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
    Object object;
    for (const auto& [key, value] : members) {
        object.insert_or_assign(key, value);
    }
    return JSONValue(std::move(object));
}

JSONValue::Kind JSONValue::kind() const noexcept {
    if (!storage_) {
        return Kind::null;
    }
    switch (storage_->payload.index()) {
    case 0:
        return Kind::boolean;
    case 1:
        return Kind::number;
    case 2:
        return Kind::string;
    case 3:
        return Kind::array;
    default:
        return Kind::object;
    }
}

std::optional<std::string> JSONValue::stringValue() const {
    if (auto text = stringPtr()) {
        return *text;
    }
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const noexcept {
    if (storage_) {
        if (auto number = std::get_if<double>(&storage_->payload)) {
            return *number;
        }
    }
    return std::nullopt;
}

std::optional<int64_t> JSONValue::intValue() const noexcept {
    auto number = doubleValue();
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    // Truncates toward zero without refusing fractions: 2.9 gives 2 and −2.9 gives −2.
    double truncated = std::trunc(*number);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(truncated);
}

std::optional<bool> JSONValue::boolValue() const noexcept {
    if (storage_) {
        if (auto flag = std::get_if<bool>(&storage_->payload)) {
            return *flag;
        }
    }
    return std::nullopt;
}

std::optional<JSONValue::Array> JSONValue::arrayValue() const {
    if (auto elements = arrayPtr()) {
        return *elements;
    }
    return std::nullopt;
}

std::optional<JSONValue::Object> JSONValue::objectValue() const {
    if (auto members = objectPtr()) {
        return *members;
    }
    return std::nullopt;
}

const std::string* JSONValue::stringPtr() const noexcept {
    return storage_ ? std::get_if<std::string>(&storage_->payload) : nullptr;
}

const JSONValue::Array* JSONValue::arrayPtr() const noexcept {
    return storage_ ? std::get_if<Array>(&storage_->payload) : nullptr;
}

const JSONValue::Object* JSONValue::objectPtr() const noexcept {
    return storage_ ? std::get_if<Object>(&storage_->payload) : nullptr;
}

// Returns a copy. Both a non-object and a missing key give nullopt, while a member stored as null
// comes back as a present null value.
std::optional<JSONValue> JSONValue::operator[](const std::string& key) const {
    if (auto members = objectPtr()) {
        auto found = members->find(key);
        if (found != members->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

JSONValue JSONValue::parse(std::string_view text) {
    Builder builder;
    // The two flags turn on strict mode, so any text after the value is an error, and leave
    // comments not ignored, so they are errors too.
    bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
    if (!parsed) {
        // A failure that recorded no message still throws, with a generic text.
        throw JSONParseError(builder.error.empty() ? std::string("parse error") : builder.error);
    }
    return std::move(builder.result);
}

std::string JSONValue::jsonLine() const {
    return print(*this, false);
}

std::string JSONValue::prettyJSON() const {
    return print(*this, true);
}

// Kinds are compared first, so the number 1 and the string "1" differ. Numbers use ==, so 0 equals
// −0. Arrays and objects compare through their containers' own ==, which calls this operator again
// for each element.
bool operator==(const JSONValue& lhs, const JSONValue& rhs) noexcept {
    auto kind = lhs.kind();
    if (kind != rhs.kind()) {
        return false;
    }
    switch (kind) {
    case JSONValue::Kind::null:
        return true;
    case JSONValue::Kind::boolean:
        return *lhs.boolValue() == *rhs.boolValue();
    case JSONValue::Kind::number:
        return *lhs.doubleValue() == *rhs.doubleValue();
    case JSONValue::Kind::string:
        return *lhs.stringPtr() == *rhs.stringPtr();
    case JSONValue::Kind::array:
        return *lhs.arrayPtr() == *rhs.arrayPtr();
    case JSONValue::Kind::object:
        return *lhs.objectPtr() == *rhs.objectPtr();
    }
    return false;
}

} // namespace sorv
