/*
 * Turns the loose argument objects of action calls into typed values and runs actions by name.
 * Each Arguments reader looks a key up in the raw object. It accepts either the expected JSON kind
 * or a text that readNumber or a word list can read, so a caller passing "2,5" or "yes" still gets
 * a number or a boolean. The Schema builders make the JSON-Schema objects that ActionRegistry
 * reads back later. Its run takes the "required" list to reject absent or null arguments before
 * calling the action, and propertyType takes a property's "type" for the command line's parsing.
 */
#include "SorvCore/AgentAction.hpp"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace sorv {

namespace {

// strtod follows the process locale's decimal separator; numbers here never do.
locale_t cLocale() {
    // Created on the first call and then shared by every later strtod_l call in the process.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Lowers only ASCII A–Z; every other byte, including those of UTF-8 sequences, passes through
// unchanged.
std::string lowercased(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The pointer refers into `raw` and stays valid only while that object is unchanged; it is null
// when the key is absent.
const JSONValue* member(const JSONValue::Object& raw, const std::string& key) {
    auto found = raw.find(key);
    return found == raw.end() ? nullptr : &found->second;
}

} // namespace

// The Unicode space separators (general category Zs) and the tab, as UTF-8. Line breaks are
// deliberately absent: a number followed by a line break is not a number.
constexpr std::string_view kBlanks[] = {
    "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};

std::string_view trimBlanks(std::string_view text) {
    bool changed = true;
    // Passes repeat until one removes nothing, because one pass can miss a blank that an earlier
    // entry of the list would match. For " \t7", the tab test fails first, then the space is
    // removed, leaving "\t7"; only the second pass removes the tab.
    while (changed && !text.empty()) {
        changed = false;
        for (auto blank : kBlanks) {
            if (text.starts_with(blank)) {
                text.remove_prefix(blank.size());
                changed = true;
            }
            if (text.ends_with(blank)) {
                text.remove_suffix(blank.size());
                changed = true;
            }
        }
    }
    return text;
}

std::optional<double> readWholeNumber(const std::string& text) {
    // strtod skips leading white space of its own; a whole-text reading must not.
    if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) {
        return std::nullopt;
    }
    // strtod also takes "nan(...)" with a payload; only the bare word is a number here.
    if (text.find('(') != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    double value = ::strtod_l(text.c_str(), &end, cLocale());
    // Any text left unparsed makes the whole text unreadable: for "5kg", parsing stops at 'k'.
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Every comma becomes a full stop, so "1,5" reads as 1.5. A text with thousands separators such as
// "1,000.5" becomes "1.000.5", and parsing stops at the second full stop, so it fails.
std::optional<double> readNumber(const std::string& text) {
    std::string cleaned(trimBlanks(text));
    for (auto& c : cleaned) {
        if (c == ',') {
            c = '.';
        }
    }
    return readWholeNumber(cleaned);
}

std::string Arguments::string(const std::string& key) const {
    if (auto value = optionalString(key)) {
        return *value;
    }
    throw ActionError("Missing required string argument '" + key + "'.");
}

std::optional<std::string> Arguments::optionalString(const std::string& key) const {
    if (auto value = member(raw, key)) {
        return value->stringValue();
    }
    return std::nullopt;
}

double Arguments::number(const std::string& key) const {
    if (auto value = optionalNumber(key)) {
        return *value;
    }
    throw ActionError("Missing required number argument '" + key + "'.");
}

// A string member is read with readNumber, and any other member goes to doubleValue. A present but
// unreadable member therefore yields no value, just like an absent one, whereas numberIfPresent
// throws.
std::optional<double> Arguments::optionalNumber(const std::string& key) const {
    auto value = member(raw, key);
    if (!value) {
        return std::nullopt;
    }
    if (auto text = value->stringPtr()) {
        return readNumber(*text);
    }
    return value->doubleValue();
}

// An absent key and a JSON null both mean the number was not given. A present value must read as a
// number, either of numeric kind or as text through readNumber, or an ActionError names the key.
std::optional<double> Arguments::numberIfPresent(const std::string& key) const {
    auto value = member(raw, key);
    if (!value || value->kind() == JSONValue::Kind::null) {
        return std::nullopt;
    }
    if (auto number = value->doubleValue()) {
        return number;
    }
    if (auto text = value->stringPtr()) {
        if (auto number = readNumber(*text)) {
            return number;
        }
    }
    throw ActionError("'" + key + "' must be a number.");
}

// Only true, 1, yes and y are true among strings, in any ASCII case; every other string, such as
// "on", is false rather than the default. Arrays, objects and null fall back to defaultValue.
bool Arguments::boolean(const std::string& key, bool defaultValue) const {
    auto value = member(raw, key);
    if (!value) {
        return defaultValue;
    }
    switch (value->kind()) {
    case JSONValue::Kind::boolean:
        return *value->boolValue();
    case JSONValue::Kind::number:
        // A NaN is not zero, so it reads as true.
        return *value->doubleValue() != 0;
    case JSONValue::Kind::string: {
        auto text = lowercased(*value->stringPtr());
        return text == "true" || text == "1" || text == "yes" || text == "y";
    }
    default:
        return defaultValue;
    }
}

// A single string becomes a one-element list, and an empty string gives none. In an array,
// non-string and empty elements are dropped, so ["a", 3, ""] gives ["a"]. Any other kind gives an
// empty list.
std::vector<std::string> Arguments::stringList(const std::string& key) const {
    auto value = member(raw, key);
    if (!value) {
        return {};
    }
    if (auto text = value->stringPtr()) {
        return text->empty() ? std::vector<std::string>{} : std::vector<std::string>{*text};
    }
    std::vector<std::string> list;
    if (auto elements = value->arrayPtr()) {
        for (const auto& element : *elements) {
            auto text = element.stringPtr();
            if (text && !text->empty()) {
                list.push_back(*text);
            }
        }
    }
    return list;
}

namespace Schema {

// "required" is added only when names are given; without it, ActionRegistry::run checks no
// arguments for the action.
JSONValue object(JSONValue::Object properties, const std::vector<std::string>& required) {
    JSONValue::Object schema{{"type", "object"}, {"properties", JSONValue(std::move(properties))}};
    if (!required.empty()) {
        JSONValue::Array names(required.begin(), required.end());
        schema.emplace("required", JSONValue(std::move(names)));
    }
    return JSONValue(std::move(schema));
}

JSONValue string(const std::string& description,
                 const std::optional<std::vector<std::string>>& enumValues) {
    JSONValue::Object schema{{"type", "string"}, {"description", description}};
    if (enumValues) {
        schema.emplace("enum", JSONValue(JSONValue::Array(enumValues->begin(), enumValues->end())));
    }
    return JSONValue(std::move(schema));
}

JSONValue number(const std::string& description) {
    return JSONValue::object({{"type", "number"}, {"description", description}});
}

JSONValue integer(const std::string& description) {
    return JSONValue::object({{"type", "integer"}, {"description", description}});
}

JSONValue boolean(const std::string& description) {
    return JSONValue::object({{"type", "boolean"}, {"description", description}});
}

} // namespace Schema

// The search is linear in registration order, so with duplicate names the first action wins.
const AgentAction* ActionRegistry::action(const std::string& named) const {
    for (const auto& candidate : actions) {
        if (candidate.name == named) {
            return &candidate;
        }
    }
    return nullptr;
}

ActionResult ActionRegistry::run(const std::string& name,
                                 const JSONValue::Object& arguments) const {
    auto found = action(name);
    if (!found) {
        throw ActionError("Unknown action '" + name + "'.");
    }
    // Only the string entries of "required" are checked. A key that is present with JSON null
    // counts as missing, the same view of null that numberIfPresent takes.
    if (auto required = found->inputSchema["required"]; required && required->arrayPtr()) {
        for (const auto& element : *required->arrayPtr()) {
            auto key = element.stringPtr();
            if (!key) {
                continue;
            }
            auto value = member(arguments, *key);
            if (!value || value->kind() == JSONValue::Kind::null) {
                throw ActionError("Missing required argument '" + *key + "' for '" + name + "'.");
            }
        }
    }
    // The arguments object is copied into the Arguments the action receives, and anything the
    // action throws propagates unchanged.
    return found->run(Arguments(arguments));
}

// Gives the property's "type" text. It gives none when the action, its "properties", the property
// or its type is missing, and the command line treats none as an unknown option.
std::optional<std::string> ActionRegistry::propertyType(const std::string& actionName,
                                                        const std::string& key) const {
    auto found = action(actionName);
    if (!found) {
        return std::nullopt;
    }
    auto properties = found->inputSchema["properties"];
    if (!properties) {
        return std::nullopt;
    }
    auto property = (*properties)[key];
    if (!property) {
        return std::nullopt;
    }
    auto type = (*property)["type"];
    return type ? type->stringValue() : std::nullopt;
}

} // namespace sorv
