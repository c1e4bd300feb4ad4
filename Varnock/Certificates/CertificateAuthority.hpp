#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <openssl/ssl.h>

#include "Varnock/Certificates/CertificateAuthorityError.hpp"
#include "Varnock/Certificates/TrustStore.hpp"

namespace quorvel {

/// An OpenSSL server context shared by every connection that presents the same leaf.
using SSLContextPtr = std::shared_ptr<SSL_CTX>;

/// Lets a handshake on a leaf's context choose h2 when the client offers it (else only
/// http/1.1 is chosen). Set per session, before its handshake.
void offerHTTP2ByALPN(SSL* session, bool offer);

/// A host's leaf certificate files and the ready TLS server context built from them.
struct SignedCertificate {
    std::string certificateHost;  ///< the name issued for: exact, wildcard (*.example.com) or IP
    std::string certificatePath;
    std::string privateKeyPath;
    SSLContextPtr sslContext;     ///< chain + key, ALPN "http/1.1" (and "h2", see offerHTTP2ByALPN)
};

using SignedCertificatePtr = std::shared_ptr<const SignedCertificate>;

/// The local root certificate authority: root files, trust, and per-host leaves minted with
/// /usr/bin/openssl and cached as TLS server contexts (256, least recently used first out).
///
/// Thread-safe, and safe to share the folder with other processes (the app and `quorvelctl
/// serve`): root creation and every signing (the serial file beside the root) hold an advisory
/// lock in the folder, and so does the work on one host's leaf files, so a key and a
/// certificate on disk always belong together while different hosts still mint in parallel.
///
/// Asynchronous mints are bounded: at most `maxConcurrentMints` run at once and at most
/// `maxQueuedMints` hosts wait; beyond that, or for a host whose mint failed within
/// `failureMemory`, the caller gets a `mintRefused` failure at once. The folder of generated
/// leaves keeps at most `maxGeneratedHosts` hosts, the least recently used going first.
class CertificateAuthority {
public:
    static constexpr size_t maxContextCacheEntries = 256;
    static constexpr size_t maxConcurrentMints = 4;
    static constexpr size_t maxQueuedMints = 64;
    static constexpr size_t maxGeneratedHosts = 1000;
    static constexpr std::chrono::minutes failureMemory{10};
    /// The longest subject common name X.509 allows (characters).
    static constexpr size_t maxCommonNameLength = 64;

    using Clock = std::chrono::steady_clock;
    using MintCompletion = std::function<void(SignedCertificatePtr, std::exception_ptr)>;

    /// `rootDirectory` absent: `defaultRootDirectory()`. `trustStore` absent: the platform's.
    explicit CertificateAuthority(std::optional<std::filesystem::path> rootDirectory = std::nullopt,
                                  std::shared_ptr<TrustStore> trustStore = nullptr,
                                  std::string opensslPath = "/usr/bin/openssl");
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    /// The process-wide instance, made on first use with the default folder and trust store.
    static CertificateAuthority& shared();
    /// $XDG_DATA_HOME/quorvel/Certificates (default ~/.local/share/quorvel/Certificates).
    static std::filesystem::path defaultRootDirectory();

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
    const std::filesystem::path& caCertificatePath() const { return caCertificatePath_; }
    const std::filesystem::path& caKeyPath() const { return caKeyPath_; }
    const std::filesystem::path& certificatesDirectory() const { return certificatesDirectory_; }

    /// Creates the folders (mode 0700) and, when neither root file exists, a new root.
    void ensureRootCA();

    /// Trusts the root for the user (login keychain; on Linux the NSS databases).
    void installLoginKeychainTrust();
    /// Trusts the root system-wide, asking for administrator rights.
    void installSystemKeychainTrust();
    /// Removes the user trust entry; a missing one is not an error.
    void deleteLoginKeychainCertificate();
    /// Removes the system trust entry; a missing one is not an error.
    void deleteSystemKeychainCertificate();
    /// Removes every trust entry of the root (user databases and the system store) in one
    /// step and names where entries were removed.
    std::vector<std::string> removeEveryTrust();
    /// Whether the system accepts the root for TLS; false when there is no root. Never throws.
    bool isRootCATrustedForSSL();

    /// Forgets cached contexts and deletes and re-creates the folder of generated leaves.
    void clearGeneratedCertificates();
    /// Removes both trust entries, forgets cached contexts and deletes the whole root folder.
    void deleteRootCA();

    /// The leaf for the host of an intercepted CONNECT (any of "host", "host:port", "[v6]:port",
    /// a URL). Blocks while openssl runs on a first mint: call it off the event loop.
    SignedCertificatePtr signedCertificate(const std::string& host);
    /// The cached leaf for `host`, or null when it would need minting (or the host is invalid).
    /// Never blocks on tools; marks the entry as recently used.
    SignedCertificatePtr cachedSignedCertificate(const std::string& host);
    /// Runs signedCertificate on the authority's worker threads and calls `done` there with
    /// the leaf or the error (exactly one of the two is set). Callers asking for one
    /// certificate host while its mint waits or runs share that mint. A refusal (queue full,
    /// recent failure, invalid host) calls `done` at once on the calling thread. With `wanted`,
    /// a mint whose callers' tokens have all expired when its turn comes is skipped, and their
    /// `done` gets a `mintRefused` error. Mints still queued when the authority is destroyed
    /// are dropped without calling `done`.
    void signedCertificateAsync(const std::string& host, MintCompletion done,
                                std::optional<std::weak_ptr<const void>> wanted = std::nullopt);

    /// Host text of a CONNECT target reduced to a bare, lower-case host name or IP address.
    static std::string normalize(const std::string& host);
    /// The name a leaf is issued for: a wildcard covering the host's siblings where that is safe.
    static std::string certificateHost(const std::string& normalizedHost);
    /// A file-name stem for a certificate host.
    static std::string safeFileName(const std::string& certificateHost);
    /// True for an IPv4 or IPv6 address literal.
    static bool isIPAddress(const std::string& text);
    /// The openssl extension file text for a leaf of `certificateHost`.
    static std::string extensionText(const std::string& certificateHost);
    /// The subject common name of a leaf: the certificate host, cut to 64 characters (the
    /// subject alternative name always holds the full host, and that is what clients check).
    static std::string commonName(const std::string& certificateHost);

    /// Tests: the clock behind the failure memory, and a smaller bound on generated hosts.
    void setClockForTesting(std::function<Clock::time_point()> now) { now_ = std::move(now); }
    void setGeneratedHostLimitForTesting(size_t limit) { generatedHostLimit_ = limit; }

private:
    struct CacheEntry {
        SignedCertificatePtr certificate;
        std::list<std::string>::iterator order;
    };

    SignedCertificatePtr lookupCache(const std::string& certificateHost);
    void storeInCache(const std::string& certificateHost, SignedCertificatePtr certificate);
    void clearCache();
    void markContextCacheUsed(const std::string& certificateHost);  // lock held
    void pruneContextCacheIfNeeded();                                // lock held
    struct MintWaiter {
        MintCompletion done;
        std::optional<std::weak_ptr<const void>> wanted;
    };
    struct MintJob {
        std::string certificateHost;
        std::vector<MintWaiter> waiters;
    };
    struct RecentFailure {
        Clock::time_point at;
        std::string description;
    };

    SignedCertificatePtr signedCertificateFor(const std::string& certificateHost);
    SignedCertificatePtr mint(const std::string& certificateHost);
    void pruneGeneratedHostsIfNeeded(const std::string& keptFileName);
    void runMintJobs();  // a worker thread's loop
    void forgetFailures();
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    std::shared_ptr<std::mutex> mintLockFor(const std::string& certificateHost);
    void createPrivateDirectories(const std::filesystem::path& directory);
    std::filesystem::path lockFilePath() const { return rootDirectory_ / ".quorvelCA.lock"; }
    void startWorkersIfNeeded();  // workerLock_ held

    std::filesystem::path rootDirectory_;
    std::filesystem::path caCertificatePath_;
    std::filesystem::path caKeyPath_;
    std::filesystem::path certificatesDirectory_;
    std::shared_ptr<TrustStore> trustStore_;
    std::string opensslPath_;

    std::mutex lock_;  // guards the cache only; never held while tools run
    std::unordered_map<std::string, CacheEntry> contextCache_;
    std::list<std::string> contextCacheOrder_;  // least recently used first

    std::mutex rootLock_;     // one root generation at a time
    std::mutex signingLock_;  // one `openssl x509 -CAcreateserial` at a time
    std::mutex mintLocksLock_;
    std::unordered_map<std::string, std::weak_ptr<std::mutex>> mintLocks_;

    std::mutex workerLock_;  // guards everything below
    std::condition_variable workerWake_;
    std::unordered_map<std::string, std::shared_ptr<MintJob>> mintJobs_;  // waiting or running
    std::list<std::shared_ptr<MintJob>> mintQueue_;                         // waiting, oldest first
    std::unordered_map<std::string, RecentFailure> recentFailures_;
    std::vector<std::thread> workers_;
    size_t idleWorkers_ = 0;
    bool stopping_ = false;

    std::function<Clock::time_point()> now_;
    size_t generatedHostLimit_ = maxGeneratedHosts;
};

} // namespace quorvel
