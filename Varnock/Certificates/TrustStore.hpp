#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

/// The common name (and trust-store nickname) of the local root.
inline constexpr const char* kRootCommonName = "quorvel Local Root CA";

/// Where the operating system keeps trust in the local root. Every operation blocks until its
/// tools finish (an administrator prompt included) and throws CertificateAuthorityError or
/// std::runtime_error on failure; deleting an entry that is not there succeeds.
class TrustStore {
public:
    virtual ~TrustStore() = default;
    /// Trusts the root for the current user's applications.
    virtual void installUserTrust(const std::filesystem::path& rootCertificate) = 0;
    /// Trusts the root system-wide, with administrator rights. The Linux store first checks,
    /// unprivileged, that the file is one CA certificate matching the key beside it.
    virtual void installSystemTrust(const std::filesystem::path& rootCertificate) = 0;
    /// Removes the user entries of the root.
    virtual void deleteUserTrust() = 0;
    /// Removes the system entry of the root, with administrator rights when there is one.
    virtual void deleteSystemTrust() = 0;
    /// Removes every entry of the root this store may have installed, the user's and the
    /// system's, in one step, and names each place an entry was removed from.
    virtual std::vector<std::string> removeEveryTrust() {
        deleteUserTrust();
        deleteSystemTrust();
        return {};
    }
    /// Whether the system accepts the root for TLS; never throws.
    virtual bool isTrustedForSSL(const std::filesystem::path& rootCertificate) = 0;
};

/// Where the authority keeps a root's private key: "<name>.key.pem" beside "<name>.pem".
std::filesystem::path rootPrivateKeyPath(const std::filesystem::path& rootCertificate);

/// The trust store of the platform this was built for.
std::shared_ptr<TrustStore> makePlatformTrustStore();

} // namespace quorvel
