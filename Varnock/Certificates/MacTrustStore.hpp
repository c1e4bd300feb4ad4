#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Varnock/Certificates/TrustStore.hpp"

namespace quorvel {

/// Tools and home folder of MacTrustStore; tests substitute recording fakes.
struct MacTrustStoreOptions {
    std::string securityPath = "/usr/bin/security";
    std::string osascriptPath = "/usr/bin/osascript";
    /// The user's home; empty means $HOME (or the password database).
    std::filesystem::path homeDirectory;
};

/// Keychain trust through `security`; the system keychain through an osascript administrator
/// prompt.
class MacTrustStore : public TrustStore {
public:
    explicit MacTrustStore(MacTrustStoreOptions options = {});

    void installUserTrust(const std::filesystem::path& rootCertificate) override;
    void installSystemTrust(const std::filesystem::path& rootCertificate) override;
    void deleteUserTrust() override;
    void deleteSystemTrust() override;
    bool isTrustedForSSL(const std::filesystem::path& rootCertificate) override;

    /// The user's login keychain file.
    std::string loginKeychainPath() const;
    /// Runs `security` and treats a "certificate not found" failure as success.
    void runSecurityIgnoringNotFound(const std::vector<std::string>& arguments);

private:
    void runAsAdministrator(const std::string& command);
    MacTrustStoreOptions options_;
};

} // namespace quorvel
