#include "Varnock/Certificates/LinuxTrustStore.hpp"

#include <algorithm>
#include <memory>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Varnock/Certificates/CertificateAuthorityError.hpp"
#include "Varnock/Certificates/HomeDirectory.hpp"
#include "Varnock/Host/ProcessRunner.hpp"

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// A nickname can hold several certificates (one per regenerated root); never loop forever.
constexpr int kMaxDeletionsPerDatabase = 32;

std::string nssDatabaseArgument(const fs::path& directory) { return "sql:" + directory.string(); }

bool hasNSSDatabase(const fs::path& directory) {
    std::error_code ec;
    return fs::exists(directory / "cert9.db", ec);
}

} // namespace

LinuxTrustStore::LinuxTrustStore(LinuxTrustStoreOptions options) : options_(std::move(options)) {
    if (options_.homeDirectory.empty()) options_.homeDirectory = userHomeDirectory();
}

fs::path LinuxTrustStore::sharedDatabase() const { return options_.homeDirectory / ".pki" / "nssdb"; }

fs::path LinuxTrustStore::systemCertificatePath() const {
    return options_.systemCertificatesDirectory / options_.systemCertificateFileName;
}

namespace {

// Firefox keeps one NSS database per profile; sorted so that the order is stable.
std::vector<fs::path> firefoxProfiles(const fs::path& profilesDirectory) {
    std::vector<fs::path> profiles;
    std::error_code ec;
    for (fs::directory_iterator it(profilesDirectory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && hasNSSDatabase(it->path())) profiles.push_back(it->path());
    }
    std::sort(profiles.begin(), profiles.end());
    return profiles;
}

} // namespace

std::vector<fs::path> LinuxTrustStore::userDatabases() const {
    const fs::path& home = options_.homeDirectory;
    std::vector<fs::path> databases{sharedDatabase()};
    // Snap and Flatpak browsers have homes of their own (Ubuntu's Firefox is a Snap), so they
    // never read ~/.mozilla or ~/.pki; their databases are used when the browser made them.
    for (const fs::path& profiles : {home / ".mozilla" / "firefox",
                                     home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
                                     home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox"}) {
        for (fs::path& profile : firefoxProfiles(profiles)) databases.push_back(std::move(profile));
    }
    for (const fs::path& database : {home / "snap" / "chromium" / "current" / ".pki" / "nssdb",
                                     home / ".var" / "app" / "org.chromium.Chromium" / ".pki" / "nssdb",
                                     home / ".var" / "app" / "com.google.Chrome" / ".pki" / "nssdb"}) {
        if (hasNSSDatabase(database)) databases.push_back(database);
    }
    return databases;
}

void LinuxTrustStore::installUserTrust(const fs::path& rootCertificate) {
    const fs::path shared = sharedDatabase();
    if (!hasNSSDatabase(shared)) {
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::owner_all, fs::perm_options::replace);
        runCommand(options_.certutilPath, {"-N", "--empty-password", "-d", nssDatabaseArgument(shared)});
    }
    for (const auto& database : userDatabases()) {
        // "C,," trusts the root to issue TLS server certificates, nothing else.
        runCommand(options_.certutilPath, {"-A", "-d", nssDatabaseArgument(database), "-n", kRootCommonName,
                                           "-t", "C,,", "-i", rootCertificate.string()});
    }
}

void LinuxTrustStore::deleteUserTrust() {
    for (const auto& database : userDatabases()) {
        if (!hasNSSDatabase(database)) continue;
        for (int i = 0; i < kMaxDeletionsPerDatabase; ++i) {
            try {
                runCommand(options_.certutilPath, {"-D", "-d", nssDatabaseArgument(database), "-n", kRootCommonName});
            } catch (const CertificateAuthorityError& error) {
                if (error.kind() == CertificateAuthorityError::Kind::commandFailed &&
                    isDeleteCertificateNotFoundOutput(error.detail()))
                    break;
                throw;
            }
        }
    }
}

void LinuxTrustStore::runAsAdministrator(const std::string& command) {
    bool direct = options_.alreadyAdministrator.value_or(geteuid() == 0);
    if (direct) runCommand(options_.shellPath, {"-c", command});
    else runCommand(options_.pkexecPath, {options_.shellPath, "-c", command});
}

void LinuxTrustStore::installSystemTrust(const fs::path& rootCertificate) {
    const std::string directory = options_.systemCertificatesDirectory.string();
    runAsAdministrator("/bin/mkdir -p " + shellQuoted(directory) + " && /usr/bin/install -m 0644 " +
                       shellQuoted(rootCertificate.string()) + " " + shellQuoted(systemCertificatePath().string()) +
                       " && " + shellQuoted(options_.updateCertificatesPath));
}

void LinuxTrustStore::deleteSystemTrust() {
    std::error_code ec;
    // Nothing installed: no administrator prompt for nothing.
    if (!fs::exists(systemCertificatePath(), ec)) return;
    runAsAdministrator("/bin/rm -f " + shellQuoted(systemCertificatePath().string()) + " && " +
                       shellQuoted(options_.updateCertificatesPath) + " --fresh");
}

bool LinuxTrustStore::isTrustedForSSL(const fs::path& rootCertificate) {
    std::unique_ptr<X509, decltype(&X509_free)> root(nullptr, X509_free);
    if (FILE* file = std::fopen(rootCertificate.c_str(), "rb")) {
        root.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    if (!root) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (options_.systemTrustFile.empty() && options_.systemTrustDirectory.empty()) {
        X509_STORE_set_default_paths(store.get());
    } else {
        X509_STORE_load_locations(store.get(),
                                  options_.systemTrustFile.empty() ? nullptr : options_.systemTrustFile.c_str(),
                                  options_.systemTrustDirectory.empty() ? nullptr
                                                                        : options_.systemTrustDirectory.c_str());
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
    bool trusted = false;
    if (X509_STORE_CTX_init(context.get(), store.get(), root.get(), nullptr) == 1) {
        // A self-signed root verifies only when the store itself holds it.
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
        X509_STORE_CTX_set_trust(context.get(), X509_TRUST_SSL_SERVER);
        trusted = X509_verify_cert(context.get()) == 1;
    }
    ERR_clear_error();
    return trusted;
}

} // namespace quorvel
