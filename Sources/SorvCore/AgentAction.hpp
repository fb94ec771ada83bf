#pragma once

#include "SorvCore/JSONValue.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorv {

/// The system's readable error: what() is exactly the message shown to people.
class ActionError : public std::exception {
public:
    explicit ActionError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

/// The outcome of an action: a text for people and an optional data object for programs.
struct ActionResult {
    ActionResult(std::string text, std::optional<JSONValue> data = std::nullopt)
        : text(std::move(text)), data(std::move(data)) {}

    std::string text;
    std::optional<JSONValue> data;

    bool operator==(const ActionResult&) const = default;
};

/// The argument object of one action call with forgiving typed readers.
struct Arguments {
    explicit Arguments(JSONValue::Object raw = {}) : raw(std::move(raw)) {}

    std::string string(const std::string& key) const;
    std::optional<std::string> optionalString(const std::string& key) const;
    double number(const std::string& key) const;
    std::optional<double> optionalNumber(const std::string& key) const;
    std::optional<double> numberIfPresent(const std::string& key) const;
    bool boolean(const std::string& key, bool defaultValue) const;
    std::vector<std::string> stringList(const std::string& key) const;

    JSONValue::Object raw;
};

/// `text` without the tabs and Unicode space separators (general category Zs) at both ends;
/// line breaks stay.
std::string_view trimBlanks(std::string_view text);

/// Reads a text as a number the forgiving way: trims blanks and tabs, turns commas into full
/// stops, then parses the whole text (decimal, hex float, inf, infinity, nan).
std::optional<double> readNumber(const std::string& text);

/// Reads the whole text as a number without trimming or comma conversion (the command line's
/// strict reading): decimal, hex float, inf, infinity, nan in any letter case.
std::optional<double> readWholeNumber(const std::string& text);

/// One named operation that an AI assistant, a terminal or a desktop automation can run.
struct AgentAction {
    std::string name;
    std::string title;
    std::string description;
    JSONValue inputSchema;
    bool readOnly = false;
    bool destructive = false;
    /// Must be safe to call from several threads at once.
    std::function<ActionResult(const Arguments&)> run;
};

/// Builders of the JSON-Schema fragments of action input schemas.
namespace Schema {
JSONValue object(JSONValue::Object properties, const std::vector<std::string>& required = {});
JSONValue string(const std::string& description,
                 const std::optional<std::vector<std::string>>& enumValues = std::nullopt);
JSONValue number(const std::string& description);
JSONValue integer(const std::string& description);
JSONValue boolean(const std::string& description);
} // namespace Schema

/// The ordered list of actions, with look-up and a run that checks required arguments first.
struct ActionRegistry {
    explicit ActionRegistry(std::vector<AgentAction> actions = {}) : actions(std::move(actions)) {}

    const AgentAction* action(const std::string& named) const;
    /// Throws ActionError (unknown action, missing argument) or whatever the action throws.
    ActionResult run(const std::string& name, const JSONValue::Object& arguments) const;
    std::optional<std::string> propertyType(const std::string& action,
                                            const std::string& key) const;

    std::vector<AgentAction> actions;
};

} // namespace sorv
