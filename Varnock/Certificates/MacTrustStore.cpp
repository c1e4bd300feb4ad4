/*
 * Manages the same local root on macOS through the security tool. User trust lives in the login
 * keychain, and system trust in the System keychain through an administrator prompt run by
 * osascript. Deletions swallow only the tool's not-found failure. The trust check reports any
 * failure of verify-cert as untrusted.
 */
#include "Varnock/Certificates/MacTrustStore.hpp"

#include "Varnock/Certificates/CertificateAuthorityError.hpp"
#include "Varnock/Certificates/HomeDirectory.hpp"
#include "Varnock/Host/ProcessRunner.hpp"

namespace fs = std::filesystem;

namespace quorvel {

namespace {

constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";

bool isNotFound(const CertificateAuthorityError& error) {
    // Only a commandFailed error whose output reads as not found counts; launch failures and the
    // other kinds still propagate.
    return error.kind() == CertificateAuthorityError::Kind::commandFailed &&
           isDeleteCertificateNotFoundOutput(error.detail());
}

} // namespace

MacTrustStore::MacTrustStore(MacTrustStoreOptions options) : options_(std::move(options)) {
    if (options_.homeDirectory.empty()) options_.homeDirectory = userHomeDirectory();
}

std::string MacTrustStore::loginKeychainPath() const {
    return options_.homeDirectory.string() + "/Library/Keychains/login.keychain-db";
}

void MacTrustStore::runAsAdministrator(const std::string& command) {
    // The administrator prompt waits for a person: no timeout.
    runCommand(options_.osascriptPath, {"-e", administratorAppleScript(command)}, {.standardInput = {}, .timeout = std::nullopt});
}

void MacTrustStore::runSecurityIgnoringNotFound(const std::vector<std::string>& arguments) {
    try {
        runCommand(options_.securityPath, arguments);
    } catch (const CertificateAuthorityError& error) {
        if (!isNotFound(error)) throw;
    }
}

void MacTrustStore::installUserTrust(const fs::path& rootCertificate) {
    // The certificate is trusted as a root for the ssl policy only, in the login keychain under
    // the configured home.
    runCommand(options_.securityPath, {"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "ssl", "-k",
                                       loginKeychainPath(), rootCertificate.string()});
}

void MacTrustStore::installSystemTrust(const fs::path& rootCertificate) {
    runAsAdministrator(options_.securityPath + " add-trusted-cert -d -r trustRoot -p ssl -k " + kSystemKeychain +
                       " " + shellQuoted(rootCertificate.string()));
}

void MacTrustStore::deleteUserTrust() {
    // The certificate is found by its common name, kRootCommonName; a missing one is ignored, so
    // deleting twice does not fail.
    runSecurityIgnoringNotFound({"delete-certificate", "-c", kRootCommonName, loginKeychainPath()});
}

void MacTrustStore::deleteSystemTrust() {
    try {
        runAsAdministrator(options_.securityPath + " delete-certificate -c " + shellQuoted(kRootCommonName) + " " +
                           kSystemKeychain);
    } catch (const CertificateAuthorityError& error) {
        // As with the login keychain, only a not-found failure from the administrator command is
        // ignored.
        if (!isNotFound(error)) throw;
    }
}

bool MacTrustStore::isTrustedForSSL(const fs::path& rootCertificate) {
    try {
        runCommand(options_.securityPath, {"verify-cert", "-c", rootCertificate.string(), "-p", "ssl"});
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace quorvel
