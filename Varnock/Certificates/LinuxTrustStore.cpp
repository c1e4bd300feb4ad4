/*
 * Adds a local root certificate to the user's NSS databases with certutil and to the system CA
 * folder through an administrator shell, removes it again, and checks trust with OpenSSL. Every
 * user operation walks userDatabases(), which starts with the shared database and adds the browser
 * databases found on disk. Before anything runs as root, verifiedRootPEM reads the root and its
 * private key through readPlainFile and re-encodes the certificate; those bytes reach the root
 * command on standard input. Deletions tolerate the tool's not-found output, so removing an absent
 * root does not fail.
 */
#include "Varnock/Certificates/LinuxTrustStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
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

// certutil addresses the SQLite-format database by the sql: prefix before its folder.
std::string nssDatabaseArgument(const fs::path& directory) { return "sql:" + directory.string(); }

// Root and key files are small; anything larger is not ours.
constexpr size_t kMaxRootFileSize = 64 * 1024;

// Reads a file the user controls, refusing a symlink, a FIFO or anything else that is not a
// plain file; errors name `reported`, the root being checked.
std::string readPlainFile(const fs::path& path, const fs::path& reported) {
    auto refuse = [&](const std::string& reason) { return CertificateAuthorityError::untrustableRoot(reported.string(), reason); };
    // O_NOFOLLOW makes a symlink at the final path component fail with ELOOP, and O_NONBLOCK keeps
    // the open from waiting on a FIFO that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP) throw refuse(path.string() + " 是符号链接。");
        throw refuse("无法打开 " + path.string() + "：" + std::strerror(error));
    }
    std::string content;
    struct stat info {};
    bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // The size from fstat is checked first, and the read loop checks again, so a file that grows
    // while being read is still capped at 64 KiB.
    bool small = regular && static_cast<size_t>(info.st_size) <= kMaxRootFileSize;
    if (small) {
        char buffer[8192];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            content.append(buffer, static_cast<size_t>(got));
            if (content.size() > kMaxRootFileSize) {
                small = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!regular) throw refuse(path.string() + " 不是普通文件。");
    if (!small) throw refuse(path.string() + " 超过 64 KiB。");
    return content;
}

// The root as PEM, once it is a plain file holding exactly one CA certificate whose public key is
// that of the private key beside it: only such bytes are handed to a command run as root.
std::string verifiedRootPEM(const fs::path& rootCertificate) {
    auto refuse = [&](const std::string& reason) {
        return CertificateAuthorityError::untrustableRoot(rootCertificate.string(), reason);
    };
    const std::string content = readPlainFile(rootCertificate, rootCertificate);
    using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
    using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
    BIOPtr input(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    X509Ptr certificate(nullptr, X509_free);
    int blocks = 0;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Every PEM block counts, whatever its type; only the first is decoded, and only when it
        // is a certificate. A certificate followed by its key is 2 blocks and is refused.
        if (PEM_read_bio(input.get(), &name, &header, &data, &length) != 1) break;
        ++blocks;
        if (blocks == 1 && std::strcmp(name, PEM_STRING_X509) == 0) {
            const unsigned char* cursor = data;
            certificate.reset(d2i_X509(nullptr, &cursor, length));
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // Failed parses leave entries on OpenSSL's per-thread error queue; clearing it keeps them from
    // showing up in a later, unrelated OpenSSL call.
    ERR_clear_error();
    if (blocks != 1 || !certificate) throw refuse("文件里应当恰好有一个证书。");
    if (!(X509_get_extension_flags(certificate.get()) & EXFLAG_CA)) throw refuse("它不是 CA 证书。");

    // The key is read under the same plain-file rules from the path rootPrivateKeyPath gives, and
    // its refusals still name the root certificate.
    const std::string keyText = readPlainFile(rootPrivateKeyPath(rootCertificate), rootCertificate);
    BIOPtr keyInput(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyInput.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    const bool matches = key && X509_check_private_key(certificate.get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches) throw refuse("它的公钥与本机根私钥不匹配。");

    // Re-encoding the parsed certificate returns only its PEM block, without any text that
    // surrounded it in the file.
    BIOPtr output(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(output.get(), certificate.get());
    char* bytes = nullptr;
    long size = BIO_get_mem_data(output.get(), &bytes);
    return std::string(bytes, static_cast<size_t>(size));
}

bool hasNSSDatabase(const fs::path& directory) {
    std::error_code ec;
    // A folder counts as an NSS database only when cert9.db exists in it; an error while checking
    // counts as absent.
    return fs::exists(directory / "cert9.db", ec);
}

} // namespace

LinuxTrustStore::LinuxTrustStore(LinuxTrustStoreOptions options) : options_(std::move(options)) {
    // An empty home option is filled from userHomeDirectory() once, at construction.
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
    // A missing or unreadable profiles folder sets ec and yields no profiles instead of throwing.
    for (fs::directory_iterator it(profilesDirectory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && hasNSSDatabase(it->path())) profiles.push_back(it->path());
    }
    std::sort(profiles.begin(), profiles.end());
    return profiles;
}

} // namespace

std::vector<fs::path> LinuxTrustStore::userDatabases() const {
    const fs::path& home = options_.homeDirectory;
    // The shared database is listed even when it does not exist yet; installUserTrust creates it,
    // and deletion skips it while it is absent.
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
    // Only the shared database is created; Firefox and sandboxed browser databases are used only
    // when the browser already made them.
    if (!hasNSSDatabase(shared)) {
        fs::create_directories(shared);
        // Access is limited to the owner (0700) before certutil writes into the folder.
        fs::permissions(shared, fs::perms::owner_all, fs::perm_options::replace);
        // The new database gets an empty password, and the later -A and -D calls pass no password.
        runCommand(options_.certutilPath, {"-N", "--empty-password", "-d", nssDatabaseArgument(shared)});
    }
    // A failure in one database throws out of the loop, leaving the databases after it untouched.
    for (const auto& database : userDatabases()) {
        // "C,," trusts the root to issue TLS server certificates, nothing else.
        runCommand(options_.certutilPath, {"-A", "-d", nssDatabaseArgument(database), "-n", kRootCommonName,
                                           "-t", "C,,", "-i", rootCertificate.string()});
    }
}

int LinuxTrustStore::deleteFromDatabase(const fs::path& database) {
    if (!hasNSSDatabase(database)) return 0;
    int removed = 0;
    // Each -D call removes one certificate under the nickname. Example: with two copies, two calls
    // succeed and the third reports not found, so the loop breaks and returns 2.
    for (int i = 0; i < kMaxDeletionsPerDatabase; ++i) {
        try {
            runCommand(options_.certutilPath, {"-D", "-d", nssDatabaseArgument(database), "-n", kRootCommonName});
            ++removed;
        } catch (const CertificateAuthorityError& error) {
            if (error.kind() == CertificateAuthorityError::Kind::commandFailed &&
                isDeleteCertificateNotFoundOutput(error.detail()))
                break;
            // Other command failures are rethrown; a launch failure is a plain std::runtime_error
            // and is not caught here at all.
            throw;
        }
    }
    return removed;
}

void LinuxTrustStore::deleteUserTrust() {
    // The counts are not needed here, so a database without a copy is passed over silently.
    for (const auto& database : userDatabases()) deleteFromDatabase(database);
}

std::vector<std::string> LinuxTrustStore::removeEveryTrust() {
    std::vector<std::string> removed;
    for (const auto& database : userDatabases())
        if (deleteFromDatabase(database) > 0) removed.push_back("nss:" + database.string());
    std::error_code ec;
    // The system file is reported as removed when it existed before the deletion ran;
    // deleteSystemTrust checks the path again itself.
    if (fs::exists(systemCertificatePath(), ec)) {
        deleteSystemTrust();
        removed.push_back(systemCertificatePath().string());
    }
    return removed;
}

void LinuxTrustStore::runAsAdministrator(const std::string& command, const std::string& standardInput) {
    // An explicit option wins; otherwise an effective uid of 0 means the shell runs directly,
    // under the default tool timeout.
    bool direct = options_.alreadyAdministrator.value_or(geteuid() == 0);
    if (direct) runCommand(options_.shellPath, {"-c", command}, {.standardInput = standardInput});
    // pkexec waits for a person to answer its prompt: no timeout.
    else runCommand(options_.pkexecPath, {options_.shellPath, "-c", command},
                    {.standardInput = standardInput, .timeout = std::nullopt});
}

void LinuxTrustStore::installSystemTrust(const fs::path& rootCertificate) {
    // Root never opens a path the user can change (a symlink there would make it copy any
    // file into the CA folder): the checked bytes arrive on its standard input.
    const std::string pem = verifiedRootPEM(rootCertificate);
    const std::string directory = options_.systemCertificatesDirectory.string();
    // The steps are chained with &&, so the file is installed only once the folder exists, and the
    // update tool runs only after the install succeeded. install reads the verified PEM from
    // /dev/stdin and gives it mode 0644.
    runAsAdministrator("/bin/mkdir -p " + shellQuoted(directory) + " && /usr/bin/install -m 0644 /dev/stdin " +
                           shellQuoted(systemCertificatePath().string()) + " && " +
                           shellQuoted(options_.updateCertificatesPath),
                       pem);
}

void LinuxTrustStore::deleteSystemTrust() {
    std::error_code ec;
    // Nothing installed: no administrator prompt for nothing.
    if (!fs::exists(systemCertificatePath(), ec)) return;
    // rm -f does not fail if the file vanished after the existence check above.
    runAsAdministrator("/bin/rm -f " + shellQuoted(systemCertificatePath().string()) + " && " +
                       shellQuoted(options_.updateCertificatesPath) + " --fresh");
}

bool LinuxTrustStore::isTrustedForSSL(const fs::path& rootCertificate) {
    std::unique_ptr<X509, decltype(&X509_free)> root(nullptr, X509_free);
    if (FILE* file = std::fopen(rootCertificate.c_str(), "rb")) {
        root.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    // A root that cannot be opened or parsed returns false rather than throwing.
    if (!root) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // With neither option set, OpenSSL's default locations are used; with one set, only that one
    // is loaded and the other is passed as null.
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
