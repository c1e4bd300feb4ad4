#pragma once

#include <chrono>
#include <functional>
#include <istream>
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

/// Longest line the server reads; a longer one is dropped unread and answered with an error.
inline constexpr size_t mcpMaximumLineBytes = 1u << 20;

/// Longest a tool call may run (an administrator prompt included) before it is stopped.
inline constexpr std::chrono::seconds mcpToolTimeout{120};

/// Arguments the server adds to tools: `overwrite` to tools that write a file, `includeSecrets`
/// to tools that return or write traffic (which is redacted without it).
inline constexpr const char* mcpOverwriteArgument = "overwrite";
inline constexpr const char* mcpIncludeSecretsArgument = "includeSecrets";

/// What readBoundedLine found.
enum class LineRead { line, tooLong, end };

/// Reads one line without its line feed into `line`, keeping at most `limit` bytes: a longer
/// line is consumed to its end and reported as tooLong (with `line` empty).
LineRead readBoundedLine(std::istream& in, std::string& line, size_t limit);

/// The answer to one line of the protocol stream, or null when none is due (a notification).
nlohmann::json mcpAnswer(const std::string& line, const McpToolRunner& runTool);

} // namespace quorvel::ctl
