#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Varnock/Certificates/TrustStore.hpp"

namespace quorvel {

/// Every path and tool of LinuxTrustStore; tests point them into a temporary folder or at fakes.
struct LinuxTrustStoreOptions {
    /// The user's home; empty means $HOME (or the password database).
    std::filesystem::path homeDirectory;
    std::string certutilPath = "/usr/bin/certutil";
    /// Folder of locally added system roots and the file name the root gets there (.crt is required).
    std::filesystem::path systemCertificatesDirectory = "/usr/local/share/ca-certificates";
    std::string systemCertificateFileName = "quorvel-local-root-ca.crt";
    std::string updateCertificatesPath = "/usr/sbin/update-ca-certificates";
    std::string pkexecPath = "/usr/bin/pkexec";
    std::string shellPath = "/bin/sh";
    /// Run system commands directly instead of through pkexec; empty means "when running as root".
    std::optional<bool> alreadyAdministrator;
    /// The store the trust check verifies against; both empty means OpenSSL's default paths
    /// (which honour SSL_CERT_FILE and SSL_CERT_DIR).
    std::string systemTrustFile;
    std::string systemTrustDirectory;
};

/// User trust: the NSS shared database ~/.pki/nssdb (created when missing), which Chromium and
/// Chrome read, plus every Firefox profile's NSS database and the databases of Snap and Flatpak
/// Firefox and Chromium. System trust: the root copied into
/// the local CA folder and update-ca-certificates, run through pkexec unless already root.
class LinuxTrustStore : public TrustStore {
public:
    explicit LinuxTrustStore(LinuxTrustStoreOptions options = {});

    void installUserTrust(const std::filesystem::path& rootCertificate) override;
    void installSystemTrust(const std::filesystem::path& rootCertificate) override;
    void deleteUserTrust() override;
    void deleteSystemTrust() override;
    /// Names each NSS database ("nss:" + folder) and the system file that held the root.
    std::vector<std::string> removeEveryTrust() override;
    bool isTrustedForSSL(const std::filesystem::path& rootCertificate) override;

    /// The NSS databases of the user: the shared one first, then Firefox profiles that have one
    /// (plain, Snap, Flatpak), then the Snap and Flatpak Chromium/Chrome databases that exist.
    std::vector<std::filesystem::path> userDatabases() const;
    /// The shared NSS database folder.
    std::filesystem::path sharedDatabase() const;
    /// Where the root lands for system trust.
    std::filesystem::path systemCertificatePath() const;

private:
    /// Deletes every copy of the root from one database; how many there were.
    int deleteFromDatabase(const std::filesystem::path& database);
    void runAsAdministrator(const std::string& command, const std::string& standardInput = {});
    LinuxTrustStoreOptions options_;
};

} // namespace quorvel
