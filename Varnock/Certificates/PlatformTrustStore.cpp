/*
 * Picks the build platform's trust store (Mac on Apple builds, Linux otherwise) and derives a
 * root's key path, e.g. /ca/root.pem to /ca/root.key.pem.
 */
#include "Varnock/Certificates/LinuxTrustStore.hpp"
#include "Varnock/Certificates/MacTrustStore.hpp"

namespace quorvel {

std::filesystem::path rootPrivateKeyPath(const std::filesystem::path& rootCertificate) {
    return rootCertificate.parent_path() / (rootCertificate.stem().string() + ".key.pem");
}

std::shared_ptr<TrustStore> makePlatformTrustStore() {
#ifdef __APPLE__
    return std::make_shared<MacTrustStore>();
#else
    return std::make_shared<LinuxTrustStore>();
#endif
}

} // namespace quorvel
