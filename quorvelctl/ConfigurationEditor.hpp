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

    /// The stored configuration, not normalised (reading never fails). Without a stored
    /// selection, the default one is computed (an application scan).
    QuorvelConfigurationSnapshot load() const;
    /// The same for commands that do not need the selection: an unstored one stays empty and
    /// nothing is scanned.
    QuorvelConfigurationSnapshot loadRules() const;

    /// Under the edit lock: loads, lets `change` edit the snapshot (it may throw a CommandError,
    /// and nothing is written then), normalises, saves and announces. `result` receives the
    /// normalised snapshot before the save and returns the command's data; when it throws,
    /// nothing is written either.
    CommandOutcome edit(const std::function<void(QuorvelConfigurationSnapshot&)>& change,
                        const std::function<nlohmann::json(const QuorvelConfigurationSnapshot&)>& result);

    /// edit() for a command that adds a rule: when the application selection is not empty, the
    /// message also says that the rules act only for the selected applications, naming them.
    CommandOutcome editAddingRule(const std::function<void(QuorvelConfigurationSnapshot&)>& change,
                                  const std::function<nlohmann::json(const QuorvelConfigurationSnapshot&)>& result);

    /// Under the edit lock: runs a whole-store write of the repository (import, reset) and
    /// turns its failures into CommandErrors; the message notes a change that was not announced.
    std::optional<std::string> write(
        const std::function<std::optional<QuorvelPostResult>(QuorvelConfigurationRepository&)>& operation);

    QuorvelConfigurationRepository& repository() { return *repository_; }

private:
    std::unique_ptr<QuorvelConfigurationRepository> repository_;
};

/// Reads a text file, or standard input for "-". Throws CommandError `errorCode` when it cannot
/// be read, and invalid_input (naming the file and the byte offset) when it is not UTF-8.
std::string readInputFile(const std::string& path, const std::string& errorCode = "io_error");

/// Writes `bytes` to `path` as a file only its owner can read (0600): a temporary file beside it,
/// then a rename, so a failed write leaves an existing file as it was. Throws CommandError
/// write_failed.
void writePrivateFile(const std::string& path, const std::string& bytes);

/// Methods in the one stored form every command writes: upper case, joined with ", ".
std::string normalizedMethods(const std::string& text);

/// Turns validation and storage failures into CommandErrors; rethrows anything else unchanged.
[[noreturn]] void rethrowAsCommandError(std::exception_ptr error);

} // namespace quorvel::ctl
