#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "quorvelctl/CommandLine.hpp"

namespace quorvel::ctl {

/// What a successful command hands back: the envelope's "data" and optional "message".
struct CommandOutcome {
    nlohmann::json data;
    std::optional<std::string> message;
};

/// A reported failure: the envelope's error code, message and details, and the exit status.
class CommandError : public std::runtime_error {
public:
    CommandError(std::string code, const std::string& message, std::map<std::string, std::string> details = {},
                 int exitStatus = 1)
        : std::runtime_error(message), code(std::move(code)), details(std::move(details)), exitStatus(exitStatus) {}
    std::string code;
    std::map<std::string, std::string> details;
    int exitStatus;
};

using Handler = std::function<CommandOutcome(const Invocation&)>;
/// Command id → its handler.
using HandlerTable = std::map<std::string, Handler>;

/// The success document, compact or pretty with sorted keys.
std::string successEnvelope(const nlohmann::json& data, const std::optional<std::string>& message, bool pretty);
/// The error document; details are always written, empty as {}.
std::string errorEnvelope(const std::string& code, const std::string& message,
                          const std::map<std::string, std::string>& details, bool pretty);

/// Runs a handler and prints exactly one envelope on standard output; returns the exit status.
int runHandler(const Handler& handler, const Invocation& invocation);
/// Prints one error envelope and returns its exit status.
int printError(const std::string& code, const std::string& message,
               const std::map<std::string, std::string>& details, bool pretty, int exitStatus);

/// Maps known exception types (manifest errors, JSON errors, file errors) to a CommandError.
CommandError translateException(std::exception_ptr error);

} // namespace quorvel::ctl
