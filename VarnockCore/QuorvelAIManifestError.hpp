#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

/// Failures of the agent resource operations; what() is the complete user-facing message.
class QuorvelAIManifestError : public std::runtime_error {
public:
    enum class Kind { resourceNotFound, commandNotFound, workspaceNotFound, skillExists };

    /// A resource file (name + "." + extension) exists in none of the resource folders.
    static QuorvelAIManifestError resourceNotFound(const std::string& fileName);
    /// No command of the manifest has this id.
    static QuorvelAIManifestError commandNotFound(const std::string& commandId);
    /// The workspace path (as passed in) is missing or not a folder.
    static QuorvelAIManifestError workspaceNotFound(const std::string& path);
    /// The skill file already exists and force was not given.
    static QuorvelAIManifestError skillExists(const std::string& filePath);

    /// Which case this is.
    Kind kind() const { return kind_; }
    /// The case's payload (file name, command id, workspace path or skill file path).
    const std::string& payload() const { return payload_; }

private:
    QuorvelAIManifestError(Kind kind, std::string payload, const std::string& message)
        : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

} // namespace quorvel
