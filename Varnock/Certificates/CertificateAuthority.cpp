#include "Varnock/Certificates/CertificateAuthority.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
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

constexpr size_t kMaxWorkers = 4;

// --- Unicode helpers -----------------------------------------------------------------------

std::vector<UChar32> codePoints(const std::string& text) {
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
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

bool isDecimalPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (unsigned char c : text) if (!std::isdigit(c)) return false;
    return std::stoul(text) <= 65535;
}

// --- Files ----------------------------------------------------------------------------------

std::optional<std::string> readTextFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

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
    fchmod(fd, 0644);
    ::fsync(fd);
    ::close(fd);
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "无法写入 " + path.string());
    }
}

void makeOwnerOnly(const fs::path& path, fs::perms perms) {
    std::error_code ignored;
    fs::permissions(path, perms, fs::perm_options::replace, ignored);
}

// --- OpenSSL --------------------------------------------------------------------------------

std::runtime_error openSSLError(const std::string& what) {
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

X509Ptr readCertificate(const fs::path& path) {
    X509Ptr certificate(nullptr, X509_free);
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        certificate.reset(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
    }
    ERR_clear_error();
    return certificate;
}

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
    static const unsigned char http11[] = "http/1.1";
    for (unsigned int i = 0; i < inLength;) {
        unsigned int length = in[i];
        if (i + 1 + length > inLength) break;
        if (length == 8 && std::memcmp(in + i + 1, http11, 8) == 0) {
            *out = in + i + 1;
            *outLength = 8;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    // No common protocol: go on without ALPN rather than failing the handshake.
    return SSL_TLSEXT_ERR_NOACK;
}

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
    SSL_CTX_set_alpn_select_cb(context.get(), selectHTTP11, nullptr);
    return context;
}

// A leaf on disk is worth reusing only while it has not expired and still chains to the root
// we sign with now; anything else would be rejected by every client.
bool isLeafStillUsable(const fs::path& certificatePath, const fs::path& rootPath) {
    X509Ptr leaf = readCertificate(certificatePath);
    if (!leaf) return false;
    if (X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0) return false;
    X509Ptr root = readCertificate(rootPath);
    if (root && X509_check_issued(root.get(), leaf.get()) != X509_V_OK) return false;
    return true;
}

} // namespace

// --- Construction ---------------------------------------------------------------------------

CertificateAuthority::CertificateAuthority(std::optional<fs::path> rootDirectory,
                                           std::shared_ptr<TrustStore> trustStore, std::string opensslPath)
    : rootDirectory_(rootDirectory ? *rootDirectory : defaultRootDirectory()),
      caCertificatePath_(rootDirectory_ / "quorvelRootCA.pem"),
      caKeyPath_(rootDirectory_ / "quorvelRootCA.key.pem"),
      certificatesDirectory_(rootDirectory_ / "Generated"),
      trustStore_(trustStore ? std::move(trustStore) : makePlatformTrustStore()),
      opensslPath_(std::move(opensslPath)) {}

CertificateAuthority::~CertificateAuthority() {
    {
        std::lock_guard guard(workerLock_);
        stopping_ = true;
    }
    workerWake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

CertificateAuthority& CertificateAuthority::shared() {
    static CertificateAuthority instance;
    return instance;
}

fs::path CertificateAuthority::defaultRootDirectory() {
    fs::path base;
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && fs::path(dataHome).is_absolute()) {
        base = dataHome;
    } else if (fs::path home = userHomeDirectory(); !home.empty()) {
        base = home / ".local" / "share";
    } else {
        base = fs::temp_directory_path();
    }
    return base / "quorvel" / "Certificates";
}

void CertificateAuthority::createPrivateDirectories(const fs::path& directory) {
    fs::create_directories(directory);
    // Keys live here: nobody but the user may list or read the folder.
    makeOwnerOnly(rootDirectory_, fs::perms::owner_all);
    if (directory != rootDirectory_) makeOwnerOnly(directory, fs::perms::owner_all);
}

// --- Root and trust -------------------------------------------------------------------------

void CertificateAuthority::ensureRootCA() {
    std::lock_guard guard(rootLock_);
    createPrivateDirectories(certificatesDirectory_);
    // Never replace a root that is half there: leaves and trust entries may still refer to it.
    if (fs::exists(caCertificatePath_) || fs::exists(caKeyPath_)) return;
    runCommand(opensslPath_, {"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "825", "-nodes",
                              "-subj", "/CN=quorvel Local Root CA/O=quorvel/OU=Local HTTPS Interception",
                              "-keyout", caKeyPath_.string(), "-out", caCertificatePath_.string(),
                              "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                              "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                              "-addext", "subjectKeyIdentifier=hash"});
    makeOwnerOnly(caKeyPath_, fs::perms::owner_read | fs::perms::owner_write);
}

void CertificateAuthority::installLoginKeychainTrust() { trustStore_->installUserTrust(caCertificatePath_); }

void CertificateAuthority::installSystemKeychainTrust() { trustStore_->installSystemTrust(caCertificatePath_); }

void CertificateAuthority::deleteLoginKeychainCertificate() { trustStore_->deleteUserTrust(); }

void CertificateAuthority::deleteSystemKeychainCertificate() { trustStore_->deleteSystemTrust(); }

bool CertificateAuthority::isRootCATrustedForSSL() {
    std::error_code ec;
    if (!fs::exists(caCertificatePath_, ec)) return false;
    try {
        return trustStore_->isTrustedForSSL(caCertificatePath_);
    } catch (...) {
        return false;
    }
}

void CertificateAuthority::clearGeneratedCertificates() {
    clearCache();
    if (fs::exists(certificatesDirectory_)) fs::remove_all(certificatesDirectory_);
    createPrivateDirectories(certificatesDirectory_);
}

void CertificateAuthority::deleteRootCA() {
    deleteLoginKeychainCertificate();
    deleteSystemKeychainCertificate();
    clearCache();
    if (fs::exists(rootDirectory_)) fs::remove_all(rootDirectory_);
}

// --- Leaves ---------------------------------------------------------------------------------

SignedCertificatePtr CertificateAuthority::signedCertificate(const std::string& host) {
    std::string normalized = normalize(host);
    if (normalized.empty()) throw CertificateAuthorityError::invalidHostname();
    std::string issuedFor = certificateHost(normalized);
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

void CertificateAuthority::signedCertificateAsync(
    const std::string& host, std::function<void(SignedCertificatePtr, std::exception_ptr)> done) {
    auto task = [this, host, done = std::move(done)] {
        SignedCertificatePtr certificate;
        std::exception_ptr error;
        try {
            certificate = signedCertificate(host);
        } catch (...) {
            error = std::current_exception();
        }
        done(std::move(certificate), std::move(error));
    };
    {
        std::lock_guard guard(workerLock_);
        workerQueue_.push_back(std::move(task));
        startWorkersIfNeeded();
    }
    workerWake_.notify_one();
}

void CertificateAuthority::startWorkersIfNeeded() {
    if (idleWorkers_ >= workerQueue_.size() || workers_.size() >= kMaxWorkers) return;
    workers_.emplace_back([this] {
        std::unique_lock lock(workerLock_);
        for (;;) {
            ++idleWorkers_;
            workerWake_.wait(lock, [this] { return stopping_ || !workerQueue_.empty(); });
            --idleWorkers_;
            if (workerQueue_.empty()) return;  // stopping, nothing left
            auto task = std::move(workerQueue_.front());
            workerQueue_.pop_front();
            lock.unlock();
            task();
            // These workers live until the process ends: drop OpenSSL's per-thread state (error
            // queue, random generator) after each job so none of it is left in a thread that
            // never exits.
            OPENSSL_thread_stop();
            lock.lock();
        }
    });
}

SignedCertificatePtr CertificateAuthority::mint(const std::string& issuedFor) {
    ensureRootCA();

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

    auto stored = readTextFile(extensionPath);
    if (stored && *stored == extension && fs::exists(certificatePath) && fs::exists(keyPath) &&
        isLeafStillUsable(certificatePath, caCertificatePath_)) {
        try {
            return make(makeServerContext(certificatePath, keyPath));
        } catch (const std::exception&) {
            // A leaf cut short by an earlier crash: mint it again below.
        }
    }

    runCommand(opensslPath_, {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + issuedFor,
                              "-keyout", keyPath.string(), "-out", requestPath.string()});
    makeOwnerOnly(keyPath, fs::perms::owner_read | fs::perms::owner_write);
    writeFileAtomically(extensionPath, extension);
    {
        // -CAcreateserial reads and rewrites the serial file beside the root: two signings at
        // once could hand out one serial number twice.
        std::lock_guard signing(signingLock_);
        runCommand(opensslPath_, {"x509", "-req", "-sha256", "-days", "398", "-in", requestPath.string(),
                                  "-CA", caCertificatePath_.string(), "-CAkey", caKeyPath_.string(),
                                  "-CAcreateserial", "-out", certificatePath.string(),
                                  "-extfile", extensionPath.string()});
    }
    if (!fs::exists(certificatePath)) throw CertificateAuthorityError::missingCertificate(certificatePath.string());
    return make(makeServerContext(certificatePath, keyPath));
}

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
    std::lock_guard guard(lock_);
    auto found = contextCache_.find(issuedFor);
    if (found == contextCache_.end()) return nullptr;
    markContextCacheUsed(issuedFor);
    return found->second.certificate;
}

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
    contextCacheOrder_.splice(contextCacheOrder_.end(), contextCacheOrder_, found->second.order);
}

void CertificateAuthority::pruneContextCacheIfNeeded() {
    while (contextCache_.size() > maxContextCacheEntries && !contextCacheOrder_.empty()) {
        contextCache_.erase(contextCacheOrder_.front());
        contextCacheOrder_.pop_front();
    }
}

// --- Names ----------------------------------------------------------------------------------

std::string CertificateAuthority::normalize(const std::string& host) {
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
    size_t begin = text.find_first_not_of("[]");
    size_t end = text.find_last_not_of("[]");
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    text = lowercased(text);
    if (isIPAddress(text)) return text;

    auto points = codePoints(text);
    std::vector<UChar32> kept;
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

std::string CertificateAuthority::extensionText(const std::string& issuedFor) {
    return "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=" + std::string(isIPAddress(issuedFor) ? "IP" : "DNS") + ":" + issuedFor;
}

} // namespace quorvel
