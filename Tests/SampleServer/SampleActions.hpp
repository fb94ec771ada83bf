#pragma once

#include "SorvCore/AgentAction.hpp"

namespace sample {

/// A small registry for tests of the agent front ends: one action that only reads, one that
/// writes a file, one that always fails, and one that reports how the process was started.
sorv::ActionRegistry registry();

inline constexpr const char* kServerName = "rastaro-sample";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kInstructions = "Sample tools for testing the agent front ends.";

} // namespace sample
