#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {

/// A failure of the certificate authority or a trust store; `what()` is the user-facing text.
class CertificateAuthorityError : public std::runtime_error {
public:
    enum class Kind { commandFailed, missingCertificate, invalidHostname, mintRefused, untrustableRoot };

    /// `command` ran and exited non-zero; `output` is what it printed.
    static CertificateAuthorityError commandFailed(const std::string& command, const std::string& output);
    /// The leaf certificate file at `path` is missing after minting.
    static CertificateAuthorityError missingCertificate(const std::string& path);
    /// The host normalised to nothing.
    static CertificateAuthorityError invalidHostname();
    /// A leaf was not minted: too much work queued, a recent failure, or nobody waits for it.
    static CertificateAuthorityError mintRefused(const std::string& reason);
    /// The root certificate file is not one we may hand to the system trust store.
    static CertificateAuthorityError untrustableRoot(const std::string& path, const std::string& reason);

    Kind kind() const { return kind_; }
    /// The command line (commandFailed only).
    const std::string& command() const { return command_; }
    /// The tool's output (commandFailed) or the file path (missingCertificate).
    const std::string& detail() const { return detail_; }

private:
    CertificateAuthorityError(Kind kind, std::string description, std::string command, std::string detail)
        : std::runtime_error(std::move(description)), kind_(kind), command_(std::move(command)),
          detail_(std::move(detail)) {}
    Kind kind_;
    std::string command_;
    std::string detail_;
};

/// How long a tool may run before it is killed and the call fails.
inline constexpr std::chrono::seconds kToolTimeout{60};

struct CommandOptions {
    std::string standardInput;
    /// Absent only for commands that wait for a person (an administrator prompt).
    std::optional<std::chrono::milliseconds> timeout = kToolTimeout;
};

/// Runs `program` (absolute path) with `arguments`, no shell. A launch failure throws
/// std::runtime_error; a non-zero exit or a timeout throws commandFailed with the command line
/// and its output.
void runCommand(const std::string& program, const std::vector<std::string>& arguments,
                const CommandOptions& options = {});

/// True when a trust tool's output says the certificate to delete was not there.
bool isDeleteCertificateNotFoundOutput(const std::string& output);

} // namespace quorvel
