#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/QuorvelCommandManifest.hpp"

namespace quorvel::ctl {

/// The manifest compiled into the tool (the same bytes as resources/QuorvelAI/command-manifest.json).
extern const std::string_view embeddedCommandManifest;

/// The decoded built-in manifest, parsed once per process.
const QuorvelCommandManifest& builtInManifest();
/// The built-in manifest as raw JSON (it carries keys the model drops, such as annotations).
const nlohmann::json& builtInManifestJSON();

/// A command line that does not fit the manifest (exit status 2).
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message, std::map<std::string, std::string> details = {})
        : std::runtime_error(message), details(std::move(details)) {}
    std::map<std::string, std::string> details;
};

/// A command line matched against the manifest, with typed checks done and defaults filled in.
struct Invocation {
    const Command* command = nullptr;
    /// Argument name → value as text ("true"/"false" for booleans); given values and defaults.
    std::map<std::string, std::string> values;
    /// Names of the arguments given on the command line.
    std::vector<std::string> given;
    bool pretty = false;

    bool has(const std::string& name) const;
    bool isGiven(const std::string& name) const;
    std::string string(const std::string& name) const;
    std::optional<std::string> optional(const std::string& name) const;
    bool flag(const std::string& name) const;
    int64_t integer(const std::string& name) const;
    /// Every value of a repeatable argument, in the order given (none when not given).
    std::vector<std::string> all(const std::string& name) const;
};

/// Removes every "--pretty" before a "--" and says whether there was one.
bool takePrettyFlag(std::vector<std::string>& arguments);

/// Matches the arguments (without the program name) to the command with the longest argv prefix
/// and checks every argument against its declaration. Throws UsageError.
Invocation parseCommandLine(const QuorvelCommandManifest& manifest, std::vector<std::string> arguments);

/// Splits a command line as written in the manifest's examples (single and double quotes, backslash).
std::vector<std::string> splitExampleLine(const std::string& line);

/// A whole decimal number: digits only (no sign, no spaces), within int64; nothing otherwise.
std::optional<int64_t> parseStrictInteger(std::string_view text);

/// True for 8-4-4-4-12 hexadecimal digits.
bool isUUIDText(const std::string& text);

} // namespace quorvel::ctl
