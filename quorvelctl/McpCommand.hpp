#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Varnock/Host/ProcessRunner.hpp"

namespace quorvel::ctl {

/// Runs one tool call's command line (the words after the program name) and returns what the
/// process left behind. The server runs this executable again; fuzzing passes a stand-in.
using McpToolRunner = std::function<ProcessResult(const std::vector<std::string>& words)>;

/// Deepest nesting of arrays and objects a message may have; deeper lines are parse errors.
inline constexpr size_t mcpMaximumNestingDepth = 64;

/// The answer to one line of the protocol stream, or null when none is due (a notification).
nlohmann::json mcpAnswer(const std::string& line, const McpToolRunner& runTool);

} // namespace quorvel::ctl
