#pragma once

#include "SorvCore/AgentAction.hpp"
#include "SorvCore/JSONValue.hpp"
#include "VeltCore/Support.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

/// The product's seven agent actions: what the MCP server offers, what the command line runs
/// and what the desktop automations call, all through `registry`.
namespace velt::VeltActions {

/// What an AI assistant is told about using the actions (the MCP server's instructions).
extern const char* const instructions;

/// True only in the MCP server, set once at start-up: then conversions of more than
/// `backgroundThreshold` images run as background jobs.
extern std::atomic<bool> backgroundJobsEnabled;

inline constexpr int64_t backgroundThreshold = 150;

const sorv::JSONValue& pathsSchema();
/// The seven actions in listing order.
const std::vector<sorv::AgentAction>& all();
const sorv::ActionRegistry& registry();

/// The existing files and folders that the "paths" argument names, as standardised absolute
/// paths in the given order. Throws ActionError when it names nothing or nothing exists.
std::vector<std::filesystem::path> paths(const sorv::Arguments& arguments);

/// The text for people about a finished run; `verb` starts it ("Converted").
std::string summaryText(const VeltSummary& summary, const std::string& verb);
/// The data object for programs about a finished run.
sorv::JSONValue summaryData(const VeltSummary& summary);

// The handlers the table binds. Each may run on several threads at once and keeps no state.
sorv::ActionResult convertImages(const sorv::Arguments& arguments);
sorv::ActionResult removeLocation(const sorv::Arguments& arguments);
sorv::ActionResult listImages(const sorv::Arguments& arguments);
sorv::ActionResult imageInfo(const sorv::Arguments& arguments);
sorv::ActionResult jobStatus(const sorv::Arguments& arguments);
sorv::ActionResult cancelJob(const sorv::Arguments& arguments);
sorv::ActionResult savingsStats(const sorv::Arguments& arguments);

/// The options that convert_images reads from its arguments, refusing bad values in the order
/// the action checks them. Throws ActionError.
ConvertOptions convertOptions(const sorv::Arguments& arguments);

} // namespace velt::VeltActions
