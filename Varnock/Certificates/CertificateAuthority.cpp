/*
 * A local certificate authority for HTTPS interception: it creates a root CA with the openssl
 * command, passes its trust to a trust store, and mints per-host leaf certificates signed by that
 * root, each wrapped in a ready OpenSSL server context. Host names are normalized and widened to a
 * wildcard where suitable, then served from an LRU context cache, reused from disk while still
 * valid, or minted anew. Callers can mint synchronously or queue an asynchronous job run by a
 * bounded pool of worker threads, and recent failures are remembered for a while. A byte-range
 * lock file serializes the root, the serial file and each host's files across threads and
 * processes, and old leaf files are pruned beyond a limit.
 */
#include "Varnock/Certificates/CertificateAuthority.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Varnock/Certificates/HomeDirectory.hpp"

namespace fs = std::filesystem;

namespace quorvel {

namespace {

// --- Unicode helpers -----------------------------------------------------------------------

std::vector<UChar32> codePoints(const std::string& text) {
    // Decodes UTF-8 with ICU; each malformed sequence becomes U+FFFD, so the result never holds a
    // negative value.
    std::vector<UChar32> result;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        result.push_back(c < 0 ? 0xFFFD : c);
    }
    return result;
}

// Encodes points[begin, end) back to UTF-8; a point U8_APPEND reports as unencodable is dropped.
std::string fromCodePoints(const std::vector<UChar32>& points, size_t begin, size_t end) {
    std::string result;
    for (size_t i = begin; i < end; ++i) {
        char buffer[U8_MAX_LENGTH];
        int32_t length = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, points[i], error);
        if (!error) result.append(buffer, static_cast<size_t>(length));
    }
    return result;
}

bool isLetterOrDigit(UChar32 c) { return u_isalnum(c); }

std::string trimWhitespace(const std::string& text) {
    auto points = codePoints(text);
    size_t begin = 0, end = points.size();
    while (begin < end && u_isUWhiteSpace(points[begin])) ++begin;
    while (end > begin && u_isUWhiteSpace(points[end - 1])) --end;
    return fromCodePoints(points, begin, end);
}

// Pure ASCII is lowered byte by byte; anything else goes through ICU with the root locale, so the
// result does not depend on the user's locale.
std::string lowercased(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string result = text;
        for (char& c : result) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return result;
    }
    std::string result;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(result);
    return result;
}

// The host of a text that parses as an absolute URL with an authority ("scheme://host..."),
// the way a URL parser would see it; nothing for anything else.
std::optional<std::string> urlHost(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    size_t colon = 0;
    while (colon < text.size() && (std::isalnum(static_cast<unsigned char>(text[colon])) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;
    if (text.compare(colon + 1, 2, "//") != 0) return std::nullopt;
    // Any space, control character or one of these delimiters anywhere in the text means it is not
    // a URL, and normalize falls back to its other forms.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F || std::strchr("<>\"{}|\\^`", c)) return std::nullopt;
    }
    size_t authorityStart = colon + 3;
    size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    std::string authority = text.substr(authorityStart, authorityEnd == std::string::npos
                                                            ? std::string::npos
                                                            : authorityEnd - authorityStart);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        // Without brackets the host ends at the first colon, which drops any port.
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

// At most five digits, so stoul cannot overflow: "65535" passes, while "65536" and "8a" do not.
bool isDecimalPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (unsigned char c : text) if (!std::isdigit(c)) return false;
    return std::stoul(text) <= 65535;
}

// --- Files ----------------------------------------------------------------------------------

std::optional<std::string> readTextFile(const fs::path& path) {
    // Nothing when the file cannot be opened or a read fails; an empty file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// Writes to a unique temporary file beside the target, syncs it and renames it over the target, so
// readers see either the old file or the complete new one; a failed write or rename removes the
// temporary file and throws system_error.
void writeFileAtomically(const fs::path& path, const std::string& content) {
    std::string pattern = path.string() + ".XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "无法写入 " + path.string());
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            throw std::system_error(error, std::generic_category(), "无法写入 " + path.string());
        }
        written += static_cast<size_t>(n);
    }
    // mkstemp creates the file readable only by its owner; it is widened to 0644 before it
    // replaces the target.
    fchmod(fd, 0644);
    ::fsync(fd);
    ::close(fd);
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "无法写入 " + path.string());
    }
}

// Errors are ignored: a file system that refuses the change leaves the permissions as they were.
void makeOwnerOnly(const fs::path& path, fs::perms perms) {
    std::error_code ignored;
    fs::permissions(path, perms, fs::perm_options::replace, ignored);
}

// --- Folder lock ----------------------------------------------------------------------------

// The app and `quorvelctl serve` share the folder. Open-file-description locks on byte ranges of
// one lock file exclude other processes and other threads alike (each holder opens the file on
// its own): byte 0 guards the root and the serial file, one byte per leaf file name its files.
constexpr off_t kRootSlot = 0;
// Host slots are bytes 1 through 2^20 of the lock file; two names hashing to one slot only wait
// for each other and never share files.
constexpr off_t kHostSlots = 1 << 20;

// Hash modulo kHostSlots plus one, so a host never lands on byte 0, the root slot.
off_t hostSlot(const std::string& fileName) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a: the same in every process and build
    for (unsigned char c : fileName) hash = (hash ^ c) * 1099511628211ull;
    return 1 + static_cast<off_t>(hash % kHostSlots);
}

class FolderLock {
public:
    // Blocks until the slot is ours, unless `wait` is false (then `held()` says whether it is).
    FolderLock(const fs::path& lockFile, off_t slot, bool wait = true) {
        // O_NOFOLLOW refuses a symbolic link at the lock path. Each instance opens its own
        // descriptor, so two FolderLocks on the same slot conflict even within one thread; nesting
        // is only possible on different slots, as mint does with its host slot and the root slot.
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "无法打开锁文件 " + lockFile.string());
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = slot;
        range.l_len = 1;
        // A signal interrupting the wait retries. With wait false, a slot held elsewhere fails
        // with EAGAIN or EACCES and the object is left unheld instead of throwing.
        while (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) != 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd_);
            fd_ = -1;
            if (!wait && (error == EAGAIN || error == EACCES)) return;
            throw std::system_error(error, std::generic_category(), "无法锁定 " + lockFile.string());
        }
    }
    // Closing the descriptor releases its byte-range lock.
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The four files a leaf leaves in the Generated folder; pruning removes all of them for each
// dropped host.
constexpr const char* kLeafSuffixes[] = {".key.pem", ".csr.pem", ".cert.pem", ".ext"};

// --- OpenSSL --------------------------------------------------------------------------------

std::runtime_error openSSLError(const std::string& what) {
    // Drains the whole OpenSSL error queue so nothing carries over to the next call on this
    // thread; only the last entry's text is appended.
    std::string message = what;
    unsigned long code;
    std::string reason;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        reason = buffer;  // the last one is the most specific
    }
    if (!reason.empty()) message += "：" + reason;
    return std::runtime_error(message);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives null for a missing or unparsable file and clears the error queue either way, so callers
// only check for null.
X509Ptr readCertificate(const fs::path& path) {
    X509Ptr certificate(nullptr, X509_free);
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    ERR_clear_error();
    return certificate;
}

// One ex-data index for the whole process, allocated on first use; the function-local static keeps
// concurrent first calls on the same index.
int http2ExDataIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Walks the client's ALPN list of length-prefixed names, for example "\x02h2\x08http/1.1" holds h2
// then http/1.1. A length running past the end stops the walk, and out points into the client's
// own buffer.
bool offersProtocol(const unsigned char* in, unsigned int inLength, std::string_view protocol,
                    const unsigned char** out, unsigned char* outLength) {
    for (unsigned int i = 0; i < inLength;) {
        unsigned int length = in[i];
        if (i + 1 + length > inLength) break;
        if (length == protocol.size() && std::memcmp(in + i + 1, protocol.data(), length) == 0) {
            *out = in + i + 1;
            *outLength = (unsigned char)length;
            return true;
        }
        i += 1 + length;
    }
    return false;
}

int selectProtocol(SSL* session, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
    // The proxy's preference: h2 where the session allows it, then http/1.1.
    if (SSL_get_ex_data(session, http2ExDataIndex()) && offersProtocol(in, inLength, "h2", out, outLength))
        return SSL_TLSEXT_ERR_OK;
    if (offersProtocol(in, inLength, "http/1.1", out, outLength)) return SSL_TLSEXT_ERR_OK;
    // No common protocol: go on without ALPN rather than failing the handshake.
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

// Any non-null value in the slot lets selectProtocol choose h2, so this has to be set on a session
// before its handshake reaches ALPN selection.
void offerHTTP2ByALPN(SSL* session, bool offer) {
    SSL_set_ex_data(session, http2ExDataIndex(), offer ? reinterpret_cast<void*>(1) : nullptr);
}

namespace {

// Loads the leaf chain and key, checks that they match, and installs ALPN selection; each failure
// throws with OpenSSL's last reason. The queue is cleared first so older errors on this thread do
// not show up in that reason.
SSLContextPtr makeServerContext(const fs::path& certificatePath, const fs::path& keyPath) {
    ERR_clear_error();
    SSLContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) throw openSSLError("无法创建 TLS 上下文");
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificatePath.c_str()) != 1)
        throw openSSLError("无法读取证书 " + certificatePath.string());
    if (SSL_CTX_use_PrivateKey_file(context.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
        throw openSSLError("无法读取私钥 " + keyPath.string());
    if (SSL_CTX_check_private_key(context.get()) != 1)
        throw openSSLError("证书与私钥不匹配 " + certificatePath.string());
    SSL_CTX_set_alpn_select_cb(context.get(), selectProtocol, nullptr);
    // A client reconnecting for the same host resumes its session (a ticket this context
    // issued) instead of a full handshake with the leaf.
    static const unsigned char sessionContext[] = "quorvel-interception";
    SSL_CTX_set_session_id_context(context.get(), sessionContext, sizeof sessionContext - 1);
    return context;
}

// A leaf on disk is worth reusing only while it has not expired and still chains to the root
// we sign with now; anything else would be rejected by every client.
bool isLeafStillUsable(const fs::path& certificatePath, const fs::path& rootPath) {
    // An unreadable root does not block reuse; only a missing or expired leaf, or one the current
    // root did not both issue and sign, is refused.
    X509Ptr leaf = readCertificate(certificatePath);
    if (!leaf) return false;
    // X509_cmp_current_time returns 0 on error and a negative value when notAfter has passed, so
    // both count as expired.
    if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0) return false;
    X509Ptr root = readCertificate(rootPath);
    if (!root) return true;
    // Matching names and key identifiers say only who should have signed; the signature says
    // who did (a leaf of an earlier root with the same subject passes the first check).
    if (X509_check_issued(root.get(), leaf.get()) != X509_V_OK) return false;
    const bool signedByRoot = X509_verify(leaf.get(), X509_get0_pubkey(root.get())) == 1;
    ERR_clear_error();
    return signedByRoot;
}

} // namespace

// --- Construction ---------------------------------------------------------------------------

CertificateAuthority::CertificateAuthority(std::optional<fs::path> rootDirectory,
                                           std::shared_ptr<TrustStore> trustStore, std::string opensslPath)
    : rootDirectory_(rootDirectory ? *rootDirectory : defaultRootDirectory()),
      caCertificatePath_(rootDirectory_ / "quorvelRootCA.pem"),
      caKeyPath_(rootPrivateKeyPath(caCertificatePath_)),
      certificatesDirectory_(rootDirectory_ / "Generated"),
      trustStore_(trustStore ? std::move(trustStore) : makePlatformTrustStore()),
      opensslPath_(std::move(opensslPath)) {}

// Queued jobs are moved out under the lock and destroyed when the destructor returns, and their
// waiters are never called; running mints finish, then every worker is joined.
CertificateAuthority::~CertificateAuthority() {
    std::list<std::shared_ptr<MintJob>> dropped;
    {
        std::lock_guard guard(workerLock_);
        stopping_ = true;
        // Nobody will use what is still queued (the process is ending): only running mints finish.
        dropped.swap(mintQueue_);
    }
    workerWake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

// A function-local static, built on first use; its initialization is thread-safe.
CertificateAuthority& CertificateAuthority::shared() {
    static CertificateAuthority instance;
    return instance;
}

fs::path CertificateAuthority::defaultRootDirectory() {
    fs::path base;
    // A relative XDG_DATA_HOME is ignored; without a home directory the temporary directory is
    // used.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && fs::path(dataHome).is_absolute()) {
        base = dataHome;
    } else if (fs::path home = userHomeDirectory(); !home.empty()) {
        base = home / ".local" / "share";
    } else {
        base = fs::temp_directory_path();
    }
    return base / "quorvel" / "Certificates";
}

// The root folder is narrowed on every call, not only when it is new, so a folder created earlier
// with wider permissions is narrowed too.
void CertificateAuthority::createPrivateDirectories(const fs::path& directory) {
    fs::create_directories(directory);
    // Keys live here: nobody but the user may list or read the folder.
    makeOwnerOnly(rootDirectory_, fs::perms::owner_all);
    if (directory != rootDirectory_) makeOwnerOnly(directory, fs::perms::owner_all);
}

// --- Root and trust -------------------------------------------------------------------------

void CertificateAuthority::ensureRootCA() {
    // rootLock_ excludes threads of this object and the root slot excludes other processes;
    // between them only one caller at a time can reach the openssl command.
    std::lock_guard guard(rootLock_);
    createPrivateDirectories(certificatesDirectory_);
    FolderLock folder(lockFilePath(), kRootSlot);
    // Never replace a root that is half there: leaves and trust entries may still refer to it.
    if (fs::exists(caCertificatePath_) || fs::exists(caKeyPath_)) return;
    // A 2048-bit RSA root with an unencrypted key, valid 825 days, allowed to sign leaves but no
    // further CAs (pathlen 0).
    runCommand(opensslPath_, {"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "825", "-nodes",
                              "-subj", "/CN=quorvel Local Root CA/O=quorvel/OU=Local HTTPS Interception",
                              "-keyout", caKeyPath_.string(), "-out", caCertificatePath_.string(),
                              "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                              "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                              "-addext", "subjectKeyIdentifier=hash"});
    // The key is narrowed to owner read and write once the command has written it.
    makeOwnerOnly(caKeyPath_, fs::perms::owner_read | fs::perms::owner_write);
}

void CertificateAuthority::installLoginKeychainTrust() { trustStore_->installUserTrust(caCertificatePath_); }

void CertificateAuthority::installSystemKeychainTrust() { trustStore_->installSystemTrust(caCertificatePath_); }

void CertificateAuthority::deleteLoginKeychainCertificate() { trustStore_->deleteUserTrust(); }

void CertificateAuthority::deleteSystemKeychainCertificate() { trustStore_->deleteSystemTrust(); }

std::vector<std::string> CertificateAuthority::removeEveryTrust() { return trustStore_->removeEveryTrust(); }

// Any exception from the trust store reads as untrusted, so this status query never throws.
bool CertificateAuthority::isRootCATrustedForSSL() {
    std::error_code ec;
    if (!fs::exists(caCertificatePath_, ec)) return false;
    try {
        return trustStore_->isTrustedForSSL(caCertificatePath_);
    } catch (...) {
        return false;
    }
}

// Cached contexts and remembered failures go first, so no request reuses a leaf whose files are
// gone or is refused for an old failure; the folder is then recreated empty and owner-only.
void CertificateAuthority::clearGeneratedCertificates() {
    clearCache();
    forgetFailures();
    if (fs::exists(certificatesDirectory_)) fs::remove_all(certificatesDirectory_);
    createPrivateDirectories(certificatesDirectory_);
}

// Trust entries are removed first, then caches and failures, then the whole folder with the root
// key and every leaf; nothing recreates the root until ensureRootCA runs again.
void CertificateAuthority::deleteRootCA() {
    removeEveryTrust();
    clearCache();
    forgetFailures();
    if (fs::exists(rootDirectory_)) fs::remove_all(rootDirectory_);
}

// --- Leaves ---------------------------------------------------------------------------------

SignedCertificatePtr CertificateAuthority::signedCertificate(const std::string& host) {
    std::string normalized = normalize(host);
    if (normalized.empty()) throw CertificateAuthorityError::invalidHostname();
    return signedCertificateFor(certificateHost(normalized));
}

// A cache hit returns without locking. Otherwise the host's mutex is taken and the cache read
// again, so concurrent callers for one host mint once and the rest get the first one's result.
SignedCertificatePtr CertificateAuthority::signedCertificateFor(const std::string& issuedFor) {
    if (auto cached = lookupCache(issuedFor)) return cached;

    // One mint per certificate host at a time; a second caller finds the first one's result.
    auto mintLock = mintLockFor(issuedFor);
    std::lock_guard guard(*mintLock);
    if (auto cached = lookupCache(issuedFor)) return cached;
    auto certificate = mint(issuedFor);
    storeInCache(issuedFor, certificate);
    return certificate;
}

SignedCertificatePtr CertificateAuthority::cachedSignedCertificate(const std::string& host) {
    std::string normalized = normalize(host);
    if (normalized.empty()) return nullptr;
    return lookupCache(certificateHost(normalized));
}

// done runs synchronously for an invalid host, a cache hit or a refusal; otherwise the caller
// joins a queued job and done runs on a worker thread once that mint ends.
void CertificateAuthority::signedCertificateAsync(const std::string& host, MintCompletion done,
                                                  std::optional<std::weak_ptr<const void>> wanted) {
    auto refuse = [&](std::exception_ptr error) { done(nullptr, std::move(error)); };
    std::string normalized = normalize(host);
    if (normalized.empty()) return refuse(std::make_exception_ptr(CertificateAuthorityError::invalidHostname()));
    const std::string issuedFor = certificateHost(normalized);
    if (auto cached = lookupCache(issuedFor)) return done(std::move(cached), nullptr);

    std::exception_ptr refusal;
    {
        std::lock_guard guard(workerLock_);
        // A host whose last mint failed less than failureMemory ago is refused at once with the
        // old reason; an older entry is dropped and the host is tried again.
        if (auto failed = recentFailures_.find(issuedFor); failed != recentFailures_.end()) {
            if (now() - failed->second.at < failureMemory) {
                refusal = std::make_exception_ptr(CertificateAuthorityError::mintRefused(
                    "该域名在 10 分钟内签发证书失败过，暂不重试：" + failed->second.description));
            } else {
                recentFailures_.erase(failed);
            }
        }
        if (!refusal && stopping_) {
            refusal = std::make_exception_ptr(CertificateAuthorityError::mintRefused("证书颁发机构已停止。"));
        }
        if (!refusal) {
            // A job already queued or running for the same certificate host takes this caller as
            // one more waiter instead of starting a second mint.
            if (auto job = mintJobs_.find(issuedFor); job != mintJobs_.end()) {
                job->second->waiters.push_back({std::move(done), std::move(wanted)});
                return;
            }
            // The bound counts jobs not yet picked up; joining an existing job above is allowed
            // even when the queue is full.
            if (mintQueue_.size() >= maxQueuedMints) {
                refusal = std::make_exception_ptr(CertificateAuthorityError::mintRefused(
                    "待签发的证书过多（同时签发 4 个，排队 64 个），请稍后再试。"));
            }
        }
        if (!refusal) {
            auto job = std::make_shared<MintJob>(MintJob{issuedFor, {}});
            job->waiters.push_back({std::move(done), std::move(wanted)});
            mintJobs_.emplace(issuedFor, job);
            mintQueue_.push_back(std::move(job));
            // Runs under workerLock_, so the idle count and queue size it compares cannot change
            // meanwhile.
            startWorkersIfNeeded();
        }
    }
    // done and the wake-up both happen after workerLock_ is released, so a completion that calls
    // back into this object does not deadlock.
    if (refusal) return refuse(std::move(refusal));
    workerWake_.notify_one();
}

// Starts a thread only when queued jobs outnumber idle workers and fewer than maxConcurrentMints
// exist: 1 idle with 2 queued starts one, 2 idle with 2 queued starts none. Threads are never
// removed, only joined in the destructor.
void CertificateAuthority::startWorkersIfNeeded() {
    if (idleWorkers_ >= mintQueue_.size() || workers_.size() >= maxConcurrentMints) return;
    workers_.emplace_back([this] { runMintJobs(); });
}

// Loops under workerLock_, letting it go while waiting, while minting and while calling waiters;
// idleWorkers_ counts threads blocked in the wait, which startWorkersIfNeeded reads.
void CertificateAuthority::runMintJobs() {
    std::unique_lock lock(workerLock_);
    for (;;) {
        ++idleWorkers_;
        workerWake_.wait(lock, [this] { return stopping_ || !mintQueue_.empty(); });
        --idleWorkers_;
        // Once stopping_ is set a worker leaves even if jobs remain, since the destructor has
        // already taken them.
        if (stopping_) return;
        auto job = std::move(mintQueue_.front());
        mintQueue_.pop_front();

        // Every caller that brought a token has let it go: nobody waits for this leaf.
        const bool wanted = std::any_of(job->waiters.begin(), job->waiters.end(), [](const MintWaiter& waiter) {
            // A waiter that brought no token always counts as wanting the leaf, so a job is
            // skipped only when every waiter brought a token and all of them have expired.
            return !waiter.wanted || !waiter.wanted->expired();
        });
        SignedCertificatePtr certificate;
        std::exception_ptr error;
        if (wanted) {
            lock.unlock();
            try {
                // Reuses the synchronous path, so an async mint fills the same cache and takes the
                // same per-host mutex as direct callers.
                certificate = signedCertificateFor(job->certificateHost);
            } catch (...) {
                error = std::current_exception();
            }
            // These workers live until the process ends: drop OpenSSL's per-thread state (error
            // queue, random generator) after each job so none of it is left in a thread that
            // never exits.
            OPENSSL_thread_stop();
            lock.lock();
        } else {
            error = std::make_exception_ptr(CertificateAuthorityError::mintRefused("请求该证书的连接都已关闭。"));
        }
        // Only real mint failures are remembered; a job skipped because nobody wanted it is not,
        // so a later request for that host is tried.
        if (wanted && error) {
            std::string description;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& exception) {
                description = exception.what();
            } catch (...) {
            }
            // Bounded: hosts beyond this many are simply retried sooner.
            if (recentFailures_.size() >= 4096) {
                const auto at = now();
                std::erase_if(recentFailures_, [&](const auto& entry) { return at - entry.second.at >= failureMemory; });
                if (recentFailures_.size() >= 4096) recentFailures_.clear();
            }
            recentFailures_[job->certificateHost] = {now(), description};
        }
        // The job leaves mintJobs_ before its waiters run, so a request made from inside a
        // completion starts a fresh job or hits the cache.
        mintJobs_.erase(job->certificateHost);
        auto waiters = std::move(job->waiters);
        lock.unlock();
        for (auto& waiter : waiters) {
            try {
                waiter.done(certificate, error);
            } catch (...) {
                // A caller's failure must not stop the worker that serves every connection.
            }
        }
        // Callbacks and tokens are destroyed here while the lock is free, so their destructors
        // cannot block on workerLock_.
        waiters.clear();
        lock.lock();
    }
}

void CertificateAuthority::forgetFailures() {
    std::lock_guard guard(workerLock_);
    recentFailures_.clear();
}

// Reuses a leaf from disk when its stored extension text matches, both files exist and
// isLeafStillUsable passes. Otherwise it creates a key and request, writes the extension file,
// signs under the serial lock and loads the result. All of this runs under the host's slot; old
// hosts are pruned afterwards.
SignedCertificatePtr CertificateAuthority::mint(const std::string& issuedFor) {
    ensureRootCA();

    // All four files share one stem, so *.example.com gives _wildcard_.example.com.key.pem and its
    // siblings.
    const std::string name = safeFileName(issuedFor);
    const fs::path keyPath = certificatesDirectory_ / (name + ".key.pem");
    const fs::path requestPath = certificatesDirectory_ / (name + ".csr.pem");
    const fs::path certificatePath = certificatesDirectory_ / (name + ".cert.pem");
    const fs::path extensionPath = certificatesDirectory_ / (name + ".ext");
    const std::string extension = extensionText(issuedFor);
    auto make = [&](SSLContextPtr context) {
        return std::make_shared<const SignedCertificate>(
            SignedCertificate{issuedFor, certificatePath.string(), keyPath.string(), std::move(context)});
    };

    SignedCertificatePtr result;
    {
        // Another process may be writing this host's files right now.
        FolderLock hostFiles(lockFilePath(), hostSlot(name));
        // The stored extension text must equal the one this host would get now, so a leaf made
        // with other extensions or another subjectAltName is not reused.
        auto stored = readTextFile(extensionPath);
        if (stored && *stored == extension && fs::exists(certificatePath) && fs::exists(keyPath) &&
            isLeafStillUsable(certificatePath, caCertificatePath_)) {
            try {
                result = make(makeServerContext(certificatePath, keyPath));
                // The extension file's time is the host's last use, for pruning the folder.
                ::utimensat(AT_FDCWD, extensionPath.c_str(), nullptr, 0);
            } catch (const std::exception&) {
                // A leaf cut short by an earlier crash: mint it again below.
            }
        }
        if (!result) {
            // The key and request come from one openssl call; the common name may be cut to
            // maxCommonNameLength, while the full name goes into subjectAltName.
            runCommand(opensslPath_, {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
                                      "/CN=" + commonName(issuedFor), "-keyout", keyPath.string(), "-out",
                                      requestPath.string()});
            makeOwnerOnly(keyPath, fs::perms::owner_read | fs::perms::owner_write);
            writeFileAtomically(extensionPath, extension);
            {
                // -CAcreateserial reads and rewrites the serial file beside the root: two signings
                // at once (in any process) could hand out one serial number twice.
                std::lock_guard signing(signingLock_);
                FolderLock serialFile(lockFilePath(), kRootSlot);
                // Leaves are valid 398 days and take their extensions from the file written above.
                runCommand(opensslPath_, {"x509", "-req", "-sha256", "-days", "398", "-in", requestPath.string(),
                                          "-CA", caCertificatePath_.string(), "-CAkey", caKeyPath_.string(),
                                          "-CAcreateserial", "-out", certificatePath.string(),
                                          "-extfile", extensionPath.string()});
            }
            // A signing step that leaves no certificate file is reported with that file's path.
            if (!fs::exists(certificatePath))
                throw CertificateAuthorityError::missingCertificate(certificatePath.string());
            result = make(makeServerContext(certificatePath, keyPath));
        }
    }
    // Runs after this host's slot is released; the kept name is skipped by pruning anyway.
    pruneGeneratedHostsIfNeeded(name);
    return result;
}

// Groups the folder's files by stem and dates each stem by its .ext file, so stems without one
// sort first. Above generatedHostLimit_ it removes the oldest stems until the limit is reached.
// Stems in the context cache, the one just minted and any whose slot is held are passed over
// without counting down, so the folder can stay above the limit.
void CertificateAuthority::pruneGeneratedHostsIfNeeded(const std::string& keptFileName) {
    // File name stem -> last use (the extension file's time; a host without one is oldest).
    std::unordered_map<std::string, fs::file_time_type> hosts;
    std::error_code ec;
    for (fs::directory_iterator it(certificatesDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        for (const char* suffix : kLeafSuffixes) {
            const size_t length = std::strlen(suffix);
            if (file.size() <= length || file.compare(file.size() - length, length, suffix) != 0) continue;
            // try_emplace keeps one entry per stem however many of its four files exist.
            auto& lastUse = hosts.try_emplace(file.substr(0, file.size() - length), fs::file_time_type::min()).first->second;
            if (std::strcmp(suffix, ".ext") == 0) {
                std::error_code timeError;
                auto time = it->last_write_time(timeError);
                if (!timeError) lastUse = std::max(lastUse, time);
            }
            break;
        }
    }
    if (hosts.size() <= generatedHostLimit_) return;

    std::unordered_set<std::string> inUse{keptFileName};
    {
        // lock_ is held only to copy the cached names, not while files are removed.
        std::lock_guard guard(lock_);
        for (const auto& [issuedFor, entry] : contextCache_) inUse.insert(safeFileName(issuedFor));
    }
    std::vector<std::pair<fs::file_time_type, std::string>> byAge;
    for (auto& [stem, lastUse] : hosts) byAge.emplace_back(lastUse, stem);
    // Pairs sort by time first, so the least recently used stems come first.
    std::sort(byAge.begin(), byAge.end());
    size_t count = hosts.size();
    for (const auto& [lastUse, stem] : byAge) {
        if (count <= generatedHostLimit_) break;
        if (inUse.count(stem)) continue;
        // A host being minted right now (here or in another process) stays.
        FolderLock hostFiles(lockFilePath(), hostSlot(stem), false);
        if (!hostFiles.held()) continue;
        for (const char* suffix : kLeafSuffixes) fs::remove(certificatesDirectory_ / (stem + suffix), ec);
        --count;
    }
}

// Returns the mutex shared by everyone minting this host right now. The map holds weak references,
// so a mutex dies with its last user, and expired entries are swept once the map passes 64 names.
std::shared_ptr<std::mutex> CertificateAuthority::mintLockFor(const std::string& issuedFor) {
    std::lock_guard guard(mintLocksLock_);
    if (mintLocks_.size() > 64) {
        std::erase_if(mintLocks_, [](const auto& entry) { return entry.second.expired(); });
    }
    auto& weak = mintLocks_[issuedFor];
    auto strong = weak.lock();
    if (!strong) {
        strong = std::make_shared<std::mutex>();
        weak = strong;
    }
    return strong;
}

// --- Cache ----------------------------------------------------------------------------------

SignedCertificatePtr CertificateAuthority::lookupCache(const std::string& issuedFor) {
    // A hit moves the entry to the back of the order list, so lookups count as use for LRU
    // eviction.
    std::lock_guard guard(lock_);
    auto found = contextCache_.find(issuedFor);
    if (found == contextCache_.end()) return nullptr;
    markContextCacheUsed(issuedFor);
    return found->second.certificate;
}

// Replacing an entry keeps its list node; a new entry appends a node and stores its iterator,
// which stays valid through later splices.
void CertificateAuthority::storeInCache(const std::string& issuedFor, SignedCertificatePtr certificate) {
    std::lock_guard guard(lock_);
    auto found = contextCache_.find(issuedFor);
    if (found != contextCache_.end()) {
        found->second.certificate = std::move(certificate);
    } else {
        contextCacheOrder_.push_back(issuedFor);
        contextCache_.emplace(issuedFor, CacheEntry{std::move(certificate), std::prev(contextCacheOrder_.end())});
    }
    markContextCacheUsed(issuedFor);
    pruneContextCacheIfNeeded();
}

void CertificateAuthority::clearCache() {
    std::lock_guard guard(lock_);
    contextCache_.clear();
    contextCacheOrder_.clear();
}

void CertificateAuthority::markContextCacheUsed(const std::string& issuedFor) {
    auto found = contextCache_.find(issuedFor);
    if (found == contextCache_.end()) return;
    // splice moves the node without invalidating the iterator stored in the cache entry.
    contextCacheOrder_.splice(contextCacheOrder_.end(), contextCacheOrder_, found->second.order);
}

// Evicts from the front, the least recently used, until at most maxContextCacheEntries remain; a
// caller still holding an evicted SignedCertificatePtr keeps that context alive.
void CertificateAuthority::pruneContextCacheIfNeeded() {
    while (contextCache_.size() > maxContextCacheEntries && !contextCacheOrder_.empty()) {
        contextCache_.erase(contextCacheOrder_.front());
        contextCacheOrder_.pop_front();
    }
}

// --- Names ----------------------------------------------------------------------------------

std::string CertificateAuthority::normalize(const std::string& host) {
    // Accepts a URL, a bracketed IPv6 address, host:port with a decimal port, or a bare name: "
    // Example.COM:8443 " is trimmed, loses :8443 and becomes example.com. A text with two colons
    // keeps them, so a bare ::1 passes through whole.
    std::string text = trimWhitespace(host);
    if (auto fromURL = urlHost(text)) {
        text = *fromURL;
    } else if (!text.empty() && text[0] == '[' && text.find(']') != std::string::npos) {
        text = text.substr(1, text.find(']') - 1);
    } else if (auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos &&
               isDecimalPort(text.substr(colon + 1))) {
        text = text.substr(0, colon);
    }
    // Brackets left at either end are stripped; a text made only of brackets becomes empty.
    size_t begin = text.find_first_not_of("[]");
    size_t end = text.find_last_not_of("[]");
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    text = lowercased(text);
    // An IP address returns before the filter below, so its colons and dots survive.
    if (isIPAddress(text)) return text;

    auto points = codePoints(text);
    std::vector<UChar32> kept;
    // Names keep only letters, digits, dot, hyphen and "*", so "ex ample.com/" becomes
    // example.com.
    for (UChar32 c : points) {
        if (isLetterOrDigit(c) || c == '.' || c == '-' || c == '*') kept.push_back(c);
    }
    return fromCodePoints(kept, 0, kept.size());
}

std::string CertificateAuthority::certificateHost(const std::string& host) {
    if (isIPAddress(host) || host.rfind("*.", 0) == 0) return host;
    std::vector<std::string> labels;
    std::string label;
    std::istringstream parts(host);
    while (std::getline(parts, label, '.')) {
        if (!label.empty()) labels.push_back(label);
    }
    if (labels.size() < 3) return host;

    bool plainFirstLabel = true;
    for (UChar32 c : codePoints(labels[0])) plainFirstLabel = plainFirstLabel && (isLetterOrDigit(c) || c == '-');
    // Keep exact names under a two-level registry suffix such as shop.co.example.
    if (plainFirstLabel && labels.size() == 3 && codePoints(labels[1]).size() <= 3 && labels[2] != "com" &&
        labels[2] != "net" && labels[1] != "url") {
        return host;
    }
    std::string wildcard = "*";
    for (size_t i = 1; i < labels.size(); ++i) wildcard += "." + labels[i];
    return wildcard;
}

// Each "*" becomes _wildcard_ and any character outside letters, digits, dot, hyphen and
// underscore becomes "_": *.example.com gives _wildcard_.example.com and ::1 gives __1.
std::string CertificateAuthority::safeFileName(const std::string& issuedFor) {
    std::string result;
    for (UChar32 c : codePoints(issuedFor)) {
        if (c == '*') result += "_wildcard_";
        else if (isLetterOrDigit(c) || c == '.' || c == '-' || c == '_') result += fromCodePoints({c}, 0, 1);
        else result += '_';
    }
    return result;
}

bool CertificateAuthority::isIPAddress(const std::string& text) {
    // inet_pton reads up to the first NUL: "::1" followed by anything must not pass whole, or
    // the rest would reach the subject and the extension file unfiltered.
    if (text.find('\0') != std::string::npos) return false;
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Cuts by code points rather than bytes, so a long non-ASCII name is never split inside a
// character.
std::string CertificateAuthority::commonName(const std::string& issuedFor) {
    auto points = codePoints(issuedFor);
    if (points.size() <= maxCommonNameLength) return issuedFor;
    return fromCodePoints(points, 0, maxCommonNameLength);
}

// mint compares this exact text to decide reuse, so any change here makes every stored leaf be
// minted again; addresses get an IP entry and names, wildcards included, a DNS entry.
std::string CertificateAuthority::extensionText(const std::string& issuedFor) {
    return "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=" + std::string(isIPAddress(issuedFor) ? "IP" : "DNS") + ":" + issuedFor;
}

} // namespace quorvel
