/*
 * Tests a certificate authority that runs an openssl tool to make a local root and per-host leaf
 * certificates, keeps leaves on disk, and caches TLS contexts in memory for reuse. OpenSSL helpers
 * read certificates, validity spans and serials, and a memory-BIO handshake checks that a minted
 * context is accepted by a client trusting only the root. The fixture copies a shared, ready-made
 * root into a fresh temporary folder before each test and shares a recording trust store with the
 * authority. Tests replace the tool with recording stubs or shell wrappers to see its arguments,
 * overlapping runs and failures. A disabled child test is run in two processes at once by the last
 * test, which then checks that both minted into one folder consistently.
 */
#include "Varnock/Certificates/CertificateAuthority.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "Varnock/Host/ProcessRunner.hpp"
#include "support/TestCertificates.hpp"
#include "support/TestFiles.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Keeps only the permission bits of st_mode, including setuid, setgid and sticky, so a private key
// compares equal to 0600 and a folder to 0700 whatever its file type.
unsigned modeOf(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Returns an empty pointer when the file cannot be opened or holds no PEM certificate; callers
// then test it with ASSERT_TRUE or pass it on to OpenSSL.
X509Ptr readCertificate(const fs::path& path) {
    X509Ptr certificate(nullptr, X509_free);
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    return certificate;
}

// Overwrites the file with one PEM certificate; a file that cannot be opened is skipped without a
// report.
void writeCertificate(const fs::path& path, X509* certificate) {
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        PEM_write_X509(file, certificate);
        std::fclose(file);
    }
}

// Converts the ASN.1 serial to a BIGNUM and prints it as uppercase hexadecimal, so serials from
// different leaves can be compared as plain strings in a set.
std::string serialOf(const fs::path& path) {
    auto certificate = readCertificate(path);
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate.get()), nullptr);
    char* hex = BN_bn2hex(number);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

// Counts whole days from notBefore to notAfter and drops the leftover seconds, so a span of 825
// days and a few seconds still reads as 825.
long validityDays(X509* certificate) {
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate));
    return days;
}

// protocol holds the ALPN protocol the client saw chosen; error holds the client's certificate
// verification text when the handshake stops.
struct HandshakeResult {
    bool succeeded = false;
    std::string protocol;
    std::string error;
};

// A TLS handshake through a memory BIO pair: a client that trusts only `root` and checks `host`.
HandshakeResult handshake(const SSLContextPtr& server, const fs::path& root, const std::string& host) {
    HandshakeResult result;
    // The client trusts only the given root file and requires peer verification, so a leaf signed
    // by any other key, or one that does not name the host, fails the handshake.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(clientContext.get(), root.c_str(), nullptr);
    SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientContext.get()), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> serverSide(SSL_new(server.get()), SSL_free);
    // An IP literal is checked against the certificate's address entries; a name is sent as SNI
    // and checked against its DNS names, which is what makes the wildcard and long-name tests
    // meaningful.
    if (CertificateAuthority::isIPAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), host.c_str());
    } else {
        SSL_set_tlsext_host_name(client.get(), host.c_str());
        SSL_set1_host(client.get(), host.c_str());
    }
    // ALPN protocol list in its length-prefixed wire form; sizeof minus one drops the NUL that
    // ends the string literal. The tests expect the server side to settle on http/1.1.
    static const unsigned char protocols[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(client.get(), protocols, sizeof protocols - 1);
    BIO *clientBio = nullptr, *serverBio = nullptr;
    // A BIO pair joins the two ends in memory with default buffer sizes, so no socket is needed;
    // each SSL then uses its end for both reading and writing.
    BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_bio(serverSide.get(), serverBio, serverBio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(serverSide.get());
    // Each round lets the client and then the server advance one step; a handshake needs several
    // exchanges, and 50 rounds bounds an exchange that never completes.
    for (int round = 0; round < 50; ++round) {
        int c = SSL_do_handshake(client.get());
        int s = SSL_do_handshake(serverSide.get());
        if (c == 1 && s == 1) {
            const unsigned char* chosen = nullptr;
            unsigned int length = 0;
            SSL_get0_alpn_selected(client.get(), &chosen, &length);
            result.protocol.assign(reinterpret_cast<const char*>(chosen), length);
            result.succeeded = true;
            return result;
        }
        // WANT_READ and WANT_WRITE only mean the client waits for the server's next message; any
        // other client error ends the attempt with the verification result, which reads "ok" when
        // the failure was not about the certificate.
        int ce = SSL_get_error(client.get(), c);
        if (c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) {
            result.error = X509_verify_cert_error_string(SSL_get_verify_result(client.get()));
            // Empties this thread's OpenSSL error queue so a failed handshake does not leave
            // errors that later checks in the same test would see.
            ERR_clear_error();
            return result;
        }
    }
    result.error = "handshake did not finish";
    return result;
}

/// Records what the authority asks of the trust store; can be told to fail.
class RecordingTrustStore : public TrustStore {
public:
    // Each trust request in call order; installs record the file name of the root they were given.
    std::vector<std::string> calls;
    // What isTrustedForSSL answers when it does not throw.
    bool trusted = false;
    // Makes deleteUserTrust throw a command failure and isTrustedForSSL throw a plain
    // runtime_error; deleteSystemTrust and the installs never fail.
    bool failDeletions = false;
    void installUserTrust(const fs::path& root) override { calls.push_back("installUser " + root.filename().string()); }
    void installSystemTrust(const fs::path& root) override { calls.push_back("installSystem " + root.filename().string()); }
    void deleteUserTrust() override {
        calls.push_back("deleteUser");
        if (failDeletions) throw CertificateAuthorityError::commandFailed("certutil -D", "SEC_ERROR_BAD_DATABASE");
    }
    void deleteSystemTrust() override { calls.push_back("deleteSystem"); }
    bool isTrustedForSSL(const fs::path&) override {
        calls.push_back("check");
        if (failDeletions) throw std::runtime_error("boom");
        return trusted;
    }
};

// Each test gets its own temporary directory with the shared root installed under root, and the
// same trust store object the authority uses, so tests can read its recorded calls afterwards.
class CertificateAuthorityTest : public ::testing::Test {
protected:
    void SetUp() override { installSharedTestRoot(root); }

    // Defaults to the system openssl; tests pass a stub path to record runs or to make any run
    // fail.
    std::unique_ptr<CertificateAuthority> makeAuthority(const std::string& openssl = "/usr/bin/openssl") {
        return std::make_unique<CertificateAuthority>(root, trust, openssl);
    }

    // Puts the shared "seed.test" leaf on disk under the file names of `host` (an exact name), so
    // the authority reuses it without running a tool.
    void seedLeaf(const std::string& host) {
        const fs::path seed = sharedTestRootDirectory() / "Generated";
        const fs::path generated = root / "Generated";
        fs::create_directories(generated);
        fs::copy_file(seed / "seed.test.key.pem", generated / (host + ".key.pem"), fs::copy_options::overwrite_existing);
        fs::copy_file(seed / "seed.test.cert.pem", generated / (host + ".cert.pem"), fs::copy_options::overwrite_existing);
        // Writing exactly the text the authority would generate for host is what lets the copied
        // leaf be reused; a different .ext forces a new mint, as a test below shows.
        writeFile(generated / (host + ".ext"), CertificateAuthority::extensionText(host));
    }

    TempDir temp;
    // Depends on temp being declared, and so built, before root.
    fs::path root = temp.path() / "Certificates";
    std::shared_ptr<RecordingTrustStore> trust = std::make_shared<RecordingTrustStore>();
};

} // namespace

// IsolatedHome points the home and data folders at a scratch location, so every path is checked
// against the XDG data home without touching the real one.
TEST(CertificateAuthorityPaths, DerivesEveryPathFromTheRootFolder) {
    IsolatedHome home;
    CertificateAuthority authority;
    EXPECT_EQ(authority.rootDirectory(), home.dataHome() / "quorvel" / "Certificates");
    EXPECT_EQ(authority.caCertificatePath(), authority.rootDirectory() / "quorvelRootCA.pem");
    EXPECT_EQ(authority.caKeyPath(), authority.rootDirectory() / "quorvelRootCA.key.pem");
    EXPECT_EQ(authority.certificatesDirectory(), authority.rootDirectory() / "Generated");
    EXPECT_FALSE(fs::exists(authority.rootDirectory()));  // nothing is created up front

    // With XDG_DATA_HOME unset the default root falls back to .local/share under the home folder.
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(CertificateAuthority::defaultRootDirectory(), home.root() / ".local/share/quorvel/Certificates");
}

// The shared root was made once by the real tool; this checks its subject, an 825-day span, CA
// status with path length 0, only certificate and CRL signing as key usages, a 2048-bit key, and
// private modes on the key, the root folder and the Generated folder.
TEST(CertificateAuthorityRoot, SharedRootHasTheDesignedShapeAndPrivateFiles) {
    const fs::path shared = sharedTestRootDirectory();
    auto certificate = readCertificate(shared / "quorvelRootCA.pem");
    ASSERT_TRUE(certificate);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=quorvel Local Root CA/O=quorvel/OU=Local HTTPS Interception");
    EXPECT_EQ(validityDays(certificate.get()), 825);
    EXPECT_EQ(X509_check_ca(certificate.get()), 1);
    EXPECT_EQ(X509_get_pathlen(certificate.get()), 0);
    EXPECT_EQ(X509_get_key_usage(certificate.get()), uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())), 2048);
    EXPECT_EQ(modeOf(shared / "quorvelRootCA.key.pem"), 0600u);
    EXPECT_EQ(modeOf(shared), 0700u);
    EXPECT_EQ(modeOf(shared / "Generated"), 0700u);
    EXPECT_EQ(modeOf(shared / "Generated" / "seed.test.key.pem"), 0600u);
}

TEST(CertificateAuthorityRoot, GeneratesOnlyWhenBothRootFilesAreMissing) {
    TempDir temp;
    RecordingTool openssl(temp.path(), "openssl");
    const fs::path root = temp.path() / "Certificates";
    CertificateAuthority authority(root, std::make_shared<RecordingTrustStore>(), openssl.path());

    // Either root file alone counts as present: with only the certificate, then only the key,
    // ensureRootCA runs nothing and leaves the kept file as it was.
    fs::create_directories(root);
    writeFile(authority.caCertificatePath(), "kept");
    authority.ensureRootCA();
    fs::remove(authority.caCertificatePath());
    writeFile(authority.caKeyPath(), "kept");
    authority.ensureRootCA();
    EXPECT_TRUE(openssl.calls().empty());
    EXPECT_EQ(fileBytes(authority.caKeyPath()), "kept");

    // Only when both files are gone does one req -x509 run make the key and certificate together,
    // after which both folders exist with mode 0700.
    fs::remove(authority.caKeyPath());
    authority.ensureRootCA();
    ASSERT_EQ(openssl.calls().size(), 1u);
    EXPECT_EQ(openssl.calls()[0],
              (std::vector<std::string>{"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "825", "-nodes",
                                        "-subj", "/CN=quorvel Local Root CA/O=quorvel/OU=Local HTTPS Interception",
                                        "-keyout", authority.caKeyPath().string(), "-out",
                                        authority.caCertificatePath().string(), "-addext",
                                        "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext",
                                        "keyUsage=critical,keyCertSign,cRLSign", "-addext",
                                        "subjectKeyIdentifier=hash"}));
    EXPECT_TRUE(fs::is_directory(authority.certificatesDirectory()));
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(authority.certificatesDirectory()), 0700u);
}

// The stub exits with 1 and prints to both streams; the error keeps the full command line joined
// by spaces, and its message quotes that line in backticks followed by stdout and then stderr on a
// new line.
TEST(CertificateAuthorityRoot, ReportsAFailedToolWithItsCommandLineAndOutput) {
    TempDir temp;
    RecordingTool openssl(temp.path(), "openssl");
    openssl.respond(1, "out\n", "err\n");
    CertificateAuthority authority(temp.path() / "ca", std::make_shared<RecordingTrustStore>(), openssl.path());
    try {
        authority.ensureRootCA();
        FAIL() << "expected commandFailed";
    } catch (const CertificateAuthorityError& error) {
        EXPECT_EQ(error.kind(), CertificateAuthorityError::Kind::commandFailed);
        const std::string expectedCommand =
            openssl.path() + " req -x509 -newkey rsa:2048 -sha256 -days 825 -nodes -subj /CN=quorvel Local Root "
            "CA/O=quorvel/OU=Local HTTPS Interception -keyout " + authority.caKeyPath().string() + " -out " +
            authority.caCertificatePath().string() + " -addext basicConstraints=critical,CA:TRUE,pathlen:0 -addext "
            "keyUsage=critical,keyCertSign,cRLSign -addext subjectKeyIdentifier=hash";
        EXPECT_EQ(error.command(), expectedCommand);
        EXPECT_EQ(std::string(error.what()), "`" + expectedCommand + "` 执行失败：out\n\nerr\n");
    }

    openssl.respond(2, "", "\xff\xfe not text");  // undecodable output counts as none
    try {
        authority.ensureRootCA();
        FAIL() << "expected commandFailed";
    } catch (const CertificateAuthorityError& error) {
        EXPECT_EQ(error.detail(), "");
    }

    // A tool that cannot be started is reported as a std::runtime_error that is not a
    // CertificateAuthorityError; the inner catch turns the wrong kind into a test failure.
    CertificateAuthority missingTool(temp.path() / "other", std::make_shared<RecordingTrustStore>(), "/nonexistent/openssl");
    EXPECT_THROW(
        {
            try {
                missingTool.ensureRootCA();
            } catch (const CertificateAuthorityError&) {
                FAIL() << "a launch failure is not a command failure";
            }
        },
        std::runtime_error);
}

// The target is trimmed, lowercased, stripped of its port and widened over its parent domain, so "
// API.Example.com:8443 " is issued for "*.example.com" and stored under "_wildcard_" in place of
// the asterisk.
TEST_F(CertificateAuthorityTest, MintsAWildcardLeafThatAClientTrustingTheRootAccepts) {
    auto authority = makeAuthority();
    auto certificate = authority->signedCertificate("  API.Example.com:8443 ");
    ASSERT_TRUE(certificate && certificate->sslContext);
    EXPECT_EQ(certificate->certificateHost, "*.example.com");
    const fs::path generated = root / "Generated";
    EXPECT_EQ(certificate->certificatePath, (generated / "_wildcard_.example.com.cert.pem").string());
    EXPECT_EQ(certificate->privateKeyPath, (generated / "_wildcard_.example.com.key.pem").string());
    EXPECT_TRUE(fs::exists(generated / "_wildcard_.example.com.csr.pem"));
    EXPECT_EQ(fileBytes(generated / "_wildcard_.example.com.ext"), CertificateAuthority::extensionText("*.example.com"));
    EXPECT_EQ(modeOf(certificate->privateKeyPath), 0600u);

    auto leaf = readCertificate(certificate->certificatePath);
    EXPECT_EQ(validityDays(leaf.get()), 398);
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);

    // A wildcard covers exactly one label, so api and web pass while the bare parent example.com
    // is rejected below.
    for (const char* host : {"api.example.com", "web.example.com"}) {
        SCOPED_TRACE(host);
        auto result = handshake(certificate->sslContext, authority->caCertificatePath(), host);
        EXPECT_TRUE(result.succeeded) << result.error;
        EXPECT_EQ(result.protocol, "http/1.1");
    }
    EXPECT_FALSE(handshake(certificate->sslContext, authority->caCertificatePath(), "example.com").succeeded);

    // A sibling is served from memory: the files are not read again.
    fs::remove_all(generated);
    EXPECT_EQ(authority->signedCertificate("web.example.com"), certificate);
    // cachedSignedCertificate also accepts a URL and maps it to the same wildcard, but never
    // mints, so a host with nothing cached yields null.
    EXPECT_EQ(authority->cachedSignedCertificate("https://x.example.com/"), certificate);
    EXPECT_EQ(authority->cachedSignedCertificate("example.com"), nullptr);
}

// Brackets and port are removed and the address kept as is; in file names each colon becomes an
// underscore, so "::1" is stored as "__1".
TEST_F(CertificateAuthorityTest, MintsAnAddressLeafForABracketedIPv6Target) {
    auto authority = makeAuthority();
    auto certificate = authority->signedCertificate("[::1]:443");
    EXPECT_EQ(certificate->certificateHost, "::1");
    EXPECT_EQ(fs::path(certificate->certificatePath).filename(), "__1.cert.pem");
    EXPECT_EQ(fileBytes(root / "Generated" / "__1.ext"), CertificateAuthority::extensionText("::1"));
    auto result = handshake(certificate->sslContext, authority->caCertificatePath(), "::1");
    EXPECT_TRUE(result.succeeded) << result.error;
}

// "[]", " " and "" are all empty once brackets are stripped or spaces trimmed; each is refused
// with invalidHostname and a fixed message before any tool runs.
TEST_F(CertificateAuthorityTest, RejectsAnEmptyHostWithoutRunningATool) {
    RecordingTool openssl(temp.path(), "openssl");
    auto authority = makeAuthority(openssl.path());
    for (const char* host : {"[]", " ", ""}) {
        try {
            authority->signedCertificate(host);
            FAIL() << "expected invalidHostname for '" << host << "'";
        } catch (const CertificateAuthorityError& error) {
            EXPECT_EQ(error.kind(), CertificateAuthorityError::Kind::invalidHostname);
            EXPECT_STREQ(error.what(), "HTTPS 目标域名无效，无法签发证书。");
        }
    }
    EXPECT_TRUE(openssl.calls().empty());
}

// Reuse needs the key, the certificate and an .ext whose text matches extensionText(host) byte for
// byte; the first authority finds all three and runs no tool.
TEST_F(CertificateAuthorityTest, ReusesLeafFilesWhoseExtensionTextMatchesAndRemintsOtherwise) {
    seedLeaf("seed.test");
    RecordingTool openssl(temp.path(), "openssl");
    auto reused = makeAuthority(openssl.path())->signedCertificate("seed.test");
    EXPECT_TRUE(openssl.calls().empty());
    EXPECT_TRUE(handshake(reused->sslContext, root / "quorvelRootCA.pem", "seed.test").succeeded);

    // A hand-edited .ext forces a new mint with the designed arguments.
    const fs::path generated = root / "Generated";
    writeFile(generated / "seed.test.ext", "subjectAltName=DNS:other.test");
    makeAuthority(openssl.path())->signedCertificate("seed.test");
    const auto calls = openssl.calls();
    // A fresh mint is two runs: req -new makes the key and a request with the host as CN, then
    // x509 -req signs it with the root for 398 days using the rewritten .ext.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
                                                  "/CN=seed.test", "-keyout", (generated / "seed.test.key.pem").string(),
                                                  "-out", (generated / "seed.test.csr.pem").string()}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"x509", "-req", "-sha256", "-days", "398", "-in",
                                                  (generated / "seed.test.csr.pem").string(), "-CA",
                                                  (root / "quorvelRootCA.pem").string(), "-CAkey",
                                                  (root / "quorvelRootCA.key.pem").string(), "-CAcreateserial", "-out",
                                                  (generated / "seed.test.cert.pem").string(), "-extfile",
                                                  (generated / "seed.test.ext").string()}));
    EXPECT_EQ(fileBytes(generated / "seed.test.ext"), CertificateAuthority::extensionText("seed.test"));

    // Without the key the leaf is not reused either.
    fs::remove(generated / "seed.test.key.pem");
    // With the key gone the files are not reused and a fresh mint starts; its two tool runs bring
    // the count to four, and the test expects that mint to throw.
    EXPECT_THROW(makeAuthority(openssl.path())->signedCertificate("seed.test"), std::exception);
    EXPECT_EQ(openssl.calls().size(), 4u);
}

TEST_F(CertificateAuthorityTest, RemintsAnExpiredLeafInsteadOfReusingIt) {
    seedLeaf("seed.test");
    const fs::path certificatePath = root / "Generated" / "seed.test.cert.pem";
    // Re-sign the seed leaf with a validity that ended an hour ago.
    auto leaf = readCertificate(certificatePath);
    // Moves the window to run from two hours ago to one hour ago, then re-signs with the root key
    // so that expiry is the only thing wrong with the leaf.
    X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -7200);
    X509_gmtime_adj(X509_getm_notAfter(leaf.get()), -3600);
    FILE* keyFile = std::fopen((root / "quorvelRootCA.key.pem").c_str(), "rb");
    EVP_PKEY* rootKey = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    std::fclose(keyFile);
    ASSERT_GT(X509_sign(leaf.get(), rootKey, EVP_sha256()), 0);
    EVP_PKEY_free(rootKey);
    writeCertificate(certificatePath, leaf.get());

    auto authority = makeAuthority();
    auto certificate = authority->signedCertificate("seed.test");
    auto fresh = readCertificate(certificate->certificatePath);
    // A positive result means the new leaf's notAfter lies after the current time.
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(fresh.get())), 0);
    EXPECT_TRUE(handshake(certificate->sslContext, authority->caCertificatePath(), "seed.test").succeeded);
}

TEST_F(CertificateAuthorityTest, RemintsALeafThatTheCurrentRootDidNotSign) {
    // A leaf left from an earlier root: same issuer name, signed by another key. With its key
    // identifier dropped, or still naming the current root, only the signature tells it apart.
    struct Case {
        const char* name;
        bool keepAuthorityKeyIdentifier;
    } cases[] = {{"no authority key identifier", false}, {"the current root's key identifier", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seedLeaf("seed.test");
        const fs::path certificatePath = root / "Generated" / "seed.test.cert.pem";
        auto leaf = readCertificate(certificatePath);
        if (!c.keepAuthorityKeyIdentifier) {
            const int at = X509_get_ext_by_NID(leaf.get(), NID_authority_key_identifier, -1);
            ASSERT_GE(at, 0);
            X509_EXTENSION_free(X509_delete_ext(leaf.get(), at));
        }
        // The same key type as the root's, so that only the signature itself differs.
        EVP_PKEY* earlierRootKey = EVP_RSA_gen(2048);
        ASSERT_GT(X509_sign(leaf.get(), earlierRootKey, EVP_sha256()), 0);
        EVP_PKEY_free(earlierRootKey);
        writeCertificate(certificatePath, leaf.get());

        auto authority = makeAuthority();
        auto certificate = authority->signedCertificate("seed.test");
        auto fresh = readCertificate(certificate->certificatePath);
        auto rootCertificate = readCertificate(authority->caCertificatePath());
        // X509_verify returns 1 only when the leaf's signature checks out against the current
        // root's public key, which a reused foreign leaf would fail.
        EXPECT_EQ(X509_verify(fresh.get(), X509_get0_pubkey(rootCertificate.get())), 1) << "the foreign leaf was reused";
        EXPECT_TRUE(handshake(certificate->sslContext, authority->caCertificatePath(), "seed.test").succeeded);
        ERR_clear_error();
    }
}

// Every host from h0 to h256 is seeded, so all load from files; the stub fails any run, so a mint
// would show up as an error or a recorded call. The cache holds 256 contexts: after h0 to h255,
// touching h0 leaves h1 as least recent, and loading h256 evicts h1 alone.
TEST_F(CertificateAuthorityTest, EvictsTheLeastRecentlyUsedContextBeyond256) {
    RecordingTool openssl(temp.path(), "openssl");
    openssl.respond(1, "", "no tool may run here");
    auto authority = makeAuthority(openssl.path());
    auto host = [](int i) { return "h" + std::to_string(i) + ".test"; };
    for (int i = 0; i <= 256; ++i) seedLeaf(host(i));

    for (int i = 0; i < 256; ++i) ASSERT_TRUE(authority->signedCertificate(host(i)));
    ASSERT_TRUE(authority->cachedSignedCertificate(host(0)));  // used again: now the most recent
    authority->signedCertificate(host(256));

    EXPECT_TRUE(authority->cachedSignedCertificate(host(0)));
    EXPECT_FALSE(authority->cachedSignedCertificate(host(1)));
    EXPECT_TRUE(authority->cachedSignedCertificate(host(2)));
    EXPECT_TRUE(authority->cachedSignedCertificate(host(256)));
    EXPECT_TRUE(openssl.calls().empty());
}

// The wrapper uses mkdir of the busy folder as a marker around each x509 run, logging "overlap" if
// another signing holds it; every other run logs its first argument, so "req" lines count key
// generations.
TEST_F(CertificateAuthorityTest, SerialisesConcurrentMintsPerHostAndSigningsAcrossHosts) {
    // The real tool behind a wrapper that counts key generations and notices overlapping signings.
    const fs::path log = temp.path() / "openssl.log";
    const fs::path busy = temp.path() / "signing";
    const fs::path wrapper = temp.path() / "openssl";
    writeFile(wrapper, "#!/bin/sh\n"
                       "if [ \"$1\" = x509 ]; then\n"
                       "  mkdir '" + busy.string() + "' 2>/dev/null || echo overlap >> '" + log.string() + "'\n"
                       "  /usr/bin/openssl \"$@\"; rc=$?; rmdir '" + busy.string() + "' 2>/dev/null; exit $rc\n"
                       "fi\n"
                       "echo \"$1\" >> '" + log.string() + "'\n"
                       "exec /usr/bin/openssl \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    auto authority = makeAuthority(wrapper.string());

    // Three requests for same.example.org resolve to one wildcard leaf and must return the same
    // object; the other three hosts each mint on their own.
    const std::vector<std::string> hosts{"same.example.org", "same.example.org", "same.example.org",
                                         "one.test", "two.test", "three.test"};
    std::vector<SignedCertificatePtr> results(hosts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hosts.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = authority->signedCertificate(hosts[i]); });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
    std::istringstream lines(fileBytes(log));
    std::string line;
    int keyGenerations = 0;
    while (std::getline(lines, line)) {
        EXPECT_NE(line, "overlap");
        if (line == "req") ++keyGenerations;
    }
    // Four key generations: one shared by the three same.example.org requests plus one each for
    // one.test, two.test and three.test.
    EXPECT_EQ(keyGenerations, 4);
    std::set<std::string> serials;
    // Starts at index 2 because 0 to 2 hold one object; the four distinct leaves must carry four
    // distinct serials and each must pass a handshake, the wildcard one for a sibling name.
    for (size_t i = 2; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]);
        serials.insert(serialOf(results[i]->certificatePath));
        EXPECT_TRUE(handshake(results[i]->sslContext, authority->caCertificatePath(),
                              i == 2 ? "x.example.org" : hosts[i]).succeeded);
    }
    EXPECT_EQ(serials.size(), 4u);
}

// The seeded host succeeds and "[]" fails; each promise blocks the test until its completion runs,
// and a failure arrives as an exception_ptr with a null certificate.
TEST_F(CertificateAuthorityTest, DeliversAsynchronousMintsOnAWorker) {
    seedLeaf("seed.test");
    auto authority = makeAuthority();
    std::promise<std::pair<SignedCertificatePtr, std::exception_ptr>> good, bad;
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    // Records which thread ran the completion, so it can be compared with the calling thread.
    authority->signedCertificateAsync("seed.test", [&](SignedCertificatePtr c, std::exception_ptr e) {
        worker = std::this_thread::get_id();
        good.set_value({c, e});
    });
    authority->signedCertificateAsync("[]", [&](SignedCertificatePtr c, std::exception_ptr e) { bad.set_value({c, e}); });
    auto [certificate, error] = good.get_future().get();
    EXPECT_TRUE(certificate && !error);
    EXPECT_NE(worker, caller);
    auto [none, failure] = bad.get_future().get();
    EXPECT_FALSE(none);
    EXPECT_THROW(std::rethrow_exception(failure), CertificateAuthorityError);
}

// Clearing drops the in-memory cache and every file in Generated but keeps the folder itself with
// mode 0700, and leaves the root files alone.
TEST_F(CertificateAuthorityTest, ClearingGeneratedLeavesForgetsCacheAndFiles) {
    seedLeaf("seed.test");
    auto authority = makeAuthority();
    authority->signedCertificate("seed.test");
    authority->clearGeneratedCertificates();
    EXPECT_FALSE(authority->cachedSignedCertificate("seed.test"));
    EXPECT_TRUE(fs::is_directory(root / "Generated"));
    EXPECT_TRUE(fs::is_empty(root / "Generated"));
    EXPECT_EQ(modeOf(root / "Generated"), 0700u);
    EXPECT_TRUE(fs::exists(root / "quorvelRootCA.pem"));
}

// deleteRootCA asks the store to drop the user and then the system entry before removing the whole
// root folder and the cache; a second call on the missing folder still makes both requests and
// does not throw.
TEST_F(CertificateAuthorityTest, DeletesTheRootWithItsTrustEntriesTwiceInARow) {
    seedLeaf("seed.test");
    auto authority = makeAuthority();
    authority->signedCertificate("seed.test");
    authority->deleteRootCA();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(authority->cachedSignedCertificate("seed.test"));
    authority->deleteRootCA();
    EXPECT_EQ(trust->calls, (std::vector<std::string>{"deleteUser", "deleteSystem", "deleteUser", "deleteSystem"}));

    // A trust deletion that fails stops the operation before anything is removed.
    installSharedTestRoot(root);
    trust->failDeletions = true;
    EXPECT_THROW(authority->deleteRootCA(), CertificateAuthorityError);
    EXPECT_TRUE(fs::exists(root / "quorvelRootCA.pem"));
}

// Trust checks never throw: an exception from the store reads as false, and a missing root
// certificate gives false without asking the store at all.
TEST_F(CertificateAuthorityTest, ReportsTrustWithoutEverFailing) {
    auto authority = makeAuthority();
    trust->trusted = true;
    EXPECT_TRUE(authority->isRootCATrustedForSSL());
    trust->failDeletions = true;
    EXPECT_FALSE(authority->isRootCATrustedForSSL());
    fs::remove(root / "quorvelRootCA.pem");
    trust->calls.clear();
    EXPECT_FALSE(authority->isRootCATrustedForSSL());
    EXPECT_TRUE(trust->calls.empty());

    // Both installs hand the store the root certificate's path; the recorded calls show its file
    // name.
    authority->installLoginKeychainTrust();
    authority->installSystemKeychainTrust();
    EXPECT_EQ(trust->calls, (std::vector<std::string>{"installUser quorvelRootCA.pem", "installSystem quorvelRootCA.pem"}));
}

namespace {

// Gathers completions from worker threads under one mutex: errors keeps the latest error per
// label, null for a leaf, and count grows with every completion, including repeats for one label.
struct AsyncOutcome {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::exception_ptr> errors;  // host -> error (null: a leaf)
    size_t count = 0;

    // The label can differ from the minted host, which lets a test tell apart two completions for
    // the same host, such as one labelled "joined".
    CertificateAuthority::MintCompletion completion(const std::string& host) {
        return [this, host](SignedCertificatePtr, std::exception_ptr error) {
            std::lock_guard guard(lock);
            errors[host] = error;
            ++count;
            changed.notify_all();
        };
    }
    // Waits up to 60 seconds for at least expected completions; returns false on timeout.
    bool awaitCount(size_t expected) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return count >= expected; });
    }
    // nullopt means no completion has arrived for the label yet; a present null pointer means it
    // succeeded.
    std::optional<std::exception_ptr> errorOf(const std::string& host) {
        std::lock_guard guard(lock);
        auto found = errors.find(host);
        if (found == errors.end()) return std::nullopt;
        return found->second;
    }
};

// Rethrows to read the kind; anything that is not a CertificateAuthorityError adds a test failure.
CertificateAuthorityError::Kind kindOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CertificateAuthorityError& failure) {
        return failure.kind();
    } catch (...) {
    }
    ADD_FAILURE() << "not a CertificateAuthorityError";
    return CertificateAuthorityError::Kind::commandFailed;
}

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

size_t lineCount(const fs::path& path) {
    std::istringstream lines(fileBytes(path));
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) ++count;
    return count;
}

// Polls every 10 milliseconds for up to 1000 tries, about ten seconds, and checks once more at the
// end.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace

// The tool logs its arguments, waits until the gate file exists and then fails with a fixed
// message on stderr, so mints stay running while the test fills the queue.
TEST_F(CertificateAuthorityTest, BoundsQueuedMintsSkipsUnwantedOnesAndRemembersFailures) {
    // An openssl that logs its arguments, holds until the gate opens, then fails.
    const fs::path log = temp.path() / "calls.log";
    const fs::path gate = temp.path() / "gate";
    const fs::path tool = temp.path() / "openssl";
    writeFile(tool, "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n"
                    "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\n"
                    "echo 'no key today' >&2\nexit 1\n");
    fs::permissions(tool, fs::perms::owner_all);
    auto authority = makeAuthority(tool.string());
    // The clock reads a shared counter of seconds, so the failure memory's ten-minute window can
    // be passed without waiting.
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    authority->setClockForTesting([clock] { return CertificateAuthority::Clock::time_point(std::chrono::seconds(clock->load())); });

    AsyncOutcome outcome;
    auto host = [](const std::string& prefix, size_t i) { return prefix + std::to_string(i) + ".test"; };
    // Fills every running slot; waitFor confirms each mint has reached the tool and is blocked at
    // the gate before anything is queued.
    for (size_t i = 0; i < CertificateAuthority::maxConcurrentMints; ++i)
        authority->signedCertificateAsync(host("running", i), outcome.completion(host("running", i)));
    ASSERT_TRUE(waitFor([&] { return lineCount(log) == CertificateAuthority::maxConcurrentMints; }));

    // Holds a weak owner for one queued mint; once the owner is gone before the mint starts, it is
    // skipped and refused without running the tool.
    auto token = std::make_shared<int>();
    authority->signedCertificateAsync("unwanted.test", outcome.completion("unwanted.test"), std::weak_ptr<const void>(token));
    // Starts at 1 because unwanted.test already takes the first queue slot, so the queue ends up
    // holding maxQueuedMints entries.
    for (size_t i = 1; i < CertificateAuthority::maxQueuedMints; ++i)
        authority->signedCertificateAsync(host("queued", i), outcome.completion(host("queued", i)));
    // The queue is full: a new host is refused at once, a host already queued still joins.
    authority->signedCertificateAsync("overflow.test", outcome.completion("overflow.test"));
    auto overflow = outcome.errorOf("overflow.test");
    ASSERT_TRUE(overflow && *overflow);
    EXPECT_EQ(kindOf(*overflow), CertificateAuthorityError::Kind::mintRefused);
    // A request for a host already in the queue joins that mint instead of being refused, and
    // later gets the same failure.
    authority->signedCertificateAsync(host("queued", 1), outcome.completion("joined"));
    EXPECT_FALSE(outcome.errorOf("joined"));

    token.reset();  // its client left while it waited
    writeFile(gate, "");
    // Every running mint, every queued one including unwanted.test, plus the overflow refusal and
    // the joined request.
    const size_t total = CertificateAuthority::maxConcurrentMints + CertificateAuthority::maxQueuedMints + 2;
    ASSERT_TRUE(outcome.awaitCount(total));
    EXPECT_EQ(kindOf(*outcome.errorOf("unwanted.test")), CertificateAuthorityError::Kind::mintRefused);
    EXPECT_EQ(kindOf(*outcome.errorOf("running0.test")), CertificateAuthorityError::Kind::commandFailed);
    EXPECT_EQ(kindOf(*outcome.errorOf("joined")), CertificateAuthorityError::Kind::commandFailed);
    EXPECT_EQ(fileBytes(log).find("unwanted.test"), std::string::npos);
    // Every started mint ran openssl once (the request failed), the skipped one never.
    const size_t runs = lineCount(log);
    // Each started mint failed at its first run, so the log has one line per running mint and per
    // queued mint except the skipped one; the joined request shares queued1's run.
    EXPECT_EQ(runs, CertificateAuthority::maxConcurrentMints + CertificateAuthority::maxQueuedMints - 1);

    // A host that just failed is refused without running the tool, until ten minutes passed.
    AsyncOutcome again;
    // A host that failed moments ago is refused at once, without a tool run, and the refusal
    // carries the tool's earlier stderr.
    authority->signedCertificateAsync("running0.test", again.completion("soon"));
    ASSERT_TRUE(again.errorOf("soon"));
    EXPECT_EQ(kindOf(*again.errorOf("soon")), CertificateAuthorityError::Kind::mintRefused);
    EXPECT_NE(messageOf(*again.errorOf("soon")).find("no key today"), std::string::npos);
    EXPECT_EQ(lineCount(log), runs);
    *clock += 10 * 60 + 1;
    authority->signedCertificateAsync("running0.test", again.completion("later"));
    ASSERT_TRUE(again.awaitCount(2));
    EXPECT_EQ(kindOf(*again.errorOf("later")), CertificateAuthorityError::Kind::commandFailed);
    EXPECT_EQ(lineCount(log), runs + 1);
}

// A common name is limited to maxCommonNameLength characters, 64 here, while the alternative name
// has no such limit; the host issued for this request is longer than that.
TEST_F(CertificateAuthorityTest, ShortensTheCommonNameOfALongHostAndKeepsItWholeInTheAlternativeName) {
    const std::string requested =
        "pr-4711.very-long-project-name-for-testing.preview-deployments.example-hosting-company.app";
    const std::string issuedFor = CertificateAuthority::certificateHost(requested);
    ASSERT_GT(issuedFor.size(), CertificateAuthority::maxCommonNameLength);
    auto authority = makeAuthority();
    auto certificate = authority->signedCertificate(requested);
    ASSERT_TRUE(certificate);
    auto leaf = readCertificate(certificate->certificatePath);
    char commonName[256] = {};
    int length = X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, commonName, sizeof commonName);
    // The subject keeps only the first 64 characters, yet the handshake for the full name passes
    // because it is checked against the alternative name.
    EXPECT_EQ(length, 64);
    EXPECT_EQ(std::string(commonName), issuedFor.substr(0, 64));
    EXPECT_TRUE(handshake(certificate->sslContext, authority->caCertificatePath(), requested).succeeded);
}

// With the limit set to 3, the Generated folder keeps only the three most recently used hosts,
// dated by the .ext write times set below; files that are not leaves are left alone.
TEST_F(CertificateAuthorityTest, KeepsOnlyTheMostRecentlyUsedHostsInTheGeneratedFolder) {
    RecordingTool openssl(temp.path(), "openssl");
    openssl.respond(1, "", "no tool may run here");
    auto authority = makeAuthority(openssl.path());
    authority->setGeneratedHostLimitForTesting(3);
    const fs::path generated = root / "Generated";
    // Dates h0 to h4 a minute apart, starting an hour ago, so h0 is oldest and h4 newest.
    const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 5; ++i) {
        seedLeaf("h" + std::to_string(i) + ".test");
        fs::last_write_time(generated / ("h" + std::to_string(i) + ".test.ext"), start + std::chrono::minutes(i));
    }
    writeFile(generated / "notes.txt", "not a leaf");

    // Using h1 makes it newest, so the order from oldest becomes h0, h2, h3, h4, h1, and pruning
    // to three removes h0 and h2.
    ASSERT_TRUE(authority->signedCertificate("h1.test"));  // oldest but one, now the most recent

    for (const auto& [name, kept] : std::vector<std::pair<std::string, bool>>{
             {"h0.test", false}, {"h1.test", true}, {"h2.test", false}, {"h3.test", true}, {"h4.test", true}}) {
        SCOPED_TRACE(name);
        for (const char* suffix : {".key.pem", ".cert.pem", ".ext"})
            EXPECT_EQ(fs::exists(generated / (name + suffix)), kept) << suffix;
    }
    EXPECT_TRUE(fs::exists(generated / "notes.txt"));
    EXPECT_TRUE(openssl.calls().empty());
}

// Run by the test below in two processes at once (never on its own).
TEST(CertificateAuthorityCrossProcess, DISABLED_MintChild) {
    // Reads the root, the tool and a comma-separated host list from the environment; each host
    // mints on its own thread, and any failure is reported with ADD_FAILURE so the child exits
    // unsuccessfully.
    const char* rootDirectory = std::getenv("QUORVEL_TEST_MINT_ROOT");
    const char* openssl = std::getenv("QUORVEL_TEST_MINT_OPENSSL");
    const char* hosts = std::getenv("QUORVEL_TEST_MINT_HOSTS");
    ASSERT_TRUE(rootDirectory && openssl && hosts);
    CertificateAuthority authority(fs::path(rootDirectory), std::make_shared<RecordingTrustStore>(), openssl);
    std::vector<std::string> names;
    std::istringstream list(hosts);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    std::vector<std::thread> threads;
    for (const auto& name : names) {
        threads.emplace_back([&, name] {
            try {
                authority.signedCertificate(name);
            } catch (const std::exception& error) {
                ADD_FAILURE() << name << ": " << error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST_F(CertificateAuthorityTest, TwoProcessesMintingAtOnceKeepSerialsUniqueAndKeysWithTheirCertificates) {
    // openssl with wide windows where a missing lock shows: the serial file is read and written
    // back a moment later, and a key lands a moment before its request (EC keys, for speed).
    const fs::path wrapper = temp.path() / "openssl";
    // For req -new the wrapper makes an EC key in scratch space and copies the key, waits, then
    // copies the request; for x509 it drops -CAcreateserial, reads a serial from the root's .srl
    // file, defaulting to 4096, waits, writes back the next one and passes it with -set_serial.
    // Two children minting without a shared lock would then reuse a serial or pair a key with
    // another mint's request.
    writeFile(wrapper, R"(#!/bin/bash
if [ "$1" = req ] && [ "$2" = -new ]; then
  while [ $# -gt 0 ]; do
    case "$1" in -subj) subject=$2; shift 2;; -keyout) key=$2; shift 2;; -out) request=$2; shift 2;; *) shift;; esac
  done
  scratch=$(mktemp -d)
  /usr/bin/openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "$subject" \
    -keyout "$scratch/key" -out "$scratch/request" 2>/dev/null || exit 1
  cp "$scratch/key" "$key"; sleep 0.3; cp "$scratch/request" "$request"; rm -r "$scratch"; exit 0
fi
if [ "$1" = x509 ]; then
  arguments=()
  while [ $# -gt 0 ]; do
    case "$1" in -CA) ca=$2; arguments+=("$1" "$2"); shift 2;; -CAcreateserial) shift;; *) arguments+=("$1"); shift;; esac
  done
  serialFile="${ca%.pem}.srl"
  serial=$(cat "$serialFile" 2>/dev/null || echo 4096)
  sleep 0.3
  echo $((serial + 1)) > "$serialFile"
  exec /usr/bin/openssl "${arguments[@]}" -set_serial "$serial"
fi
exec /usr/bin/openssl "$@"
)");
    fs::permissions(wrapper, fs::perms::owner_all);

    // Reruns this same test binary as the children; the zeroed buffer with one byte held back
    // keeps the path NUL-terminated.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto runChild = [&](const std::string& hosts) {
        return ProcessRunner::run(self, {"--gtest_filter=CertificateAuthorityCrossProcess.DISABLED_MintChild",
                                         "--gtest_also_run_disabled_tests"},
                                  {}, {{"QUORVEL_TEST_MINT_ROOT", root.string()},
                                       {"QUORVEL_TEST_MINT_OPENSSL", wrapper.string()},
                                       {"QUORVEL_TEST_MINT_HOSTS", hosts}},
                                  std::chrono::minutes(2));
    };
    // Both children mint same.test at the same moment, plus two hosts of their own each.
    auto first = std::async(std::launch::async, runChild, "same.test,one.test,two.test");
    auto second = std::async(std::launch::async, runChild, "same.test,three.test,four.test");
    for (auto* child : {&first, &second}) {
        auto result = child->get();
        EXPECT_TRUE(result.succeeded()) << result.standardOutput << result.standardError;
    }

    std::set<std::string> serials;
    // For each host the leaf on disk must match the key beside it, and all five serials must
    // differ.
    for (const std::string host : {"same.test", "one.test", "two.test", "three.test", "four.test"}) {
        SCOPED_TRACE(host);
        const fs::path certificate = root / "Generated" / (host + ".cert.pem");
        auto leaf = readCertificate(certificate);
        ASSERT_TRUE(leaf);
        serials.insert(serialOf(certificate));
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
        if (FILE* file = std::fopen((root / "Generated" / (host + ".key.pem")).c_str(), "rb")) {
            key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
            std::fclose(file);
        }
        ASSERT_TRUE(key);
        EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
        ERR_clear_error();
    }
    EXPECT_EQ(serials.size(), 5u);
}
