#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "quorvelctl/Envelope.hpp"

namespace quorvel::ctl {

/// Reads and changes the stored configuration for the rule commands.
///
/// A change is a read-modify-write of the whole snapshot. Two tool processes changing the
/// configuration at once would otherwise both read the old rules and the second save would
/// drop the first one's rule, so every change holds an exclusive lock on a file beside the
/// defaults domain from the read to the save.
class ConfigurationEditor {
public:
    ConfigurationEditor();

    /// The stored configuration, not normalised (reading never fails).
    QuorvelConfigurationSnapshot load() const;

    /// Under the edit lock: loads, lets `change` edit the snapshot (it may throw a CommandError,
    /// and nothing is written then), normalises, saves and announces. `result` receives the
    /// normalised snapshot before the save and returns the command's data; when it throws,
    /// nothing is written either.
    CommandOutcome edit(const std::function<void(QuorvelConfigurationSnapshot&)>& change,
                        const std::function<nlohmann::json(const QuorvelConfigurationSnapshot&)>& result);

    QuorvelConfigurationRepository& repository() { return *repository_; }

private:
    std::unique_ptr<QuorvelConfigurationRepository> repository_;
};

/// Reads a file, or standard input for "-"; throws CommandError io_error.
std::string readInputFile(const std::string& path);

/// Turns validation and storage failures into CommandErrors; rethrows anything else unchanged.
[[noreturn]] void rethrowAsCommandError(std::exception_ptr error);

} // namespace quorvel::ctl
