#include "Varnock/Certificates/ToolTrustBundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvel::ToolTrustBundle {

namespace fs = std::filesystem;

namespace {
// Far larger than any real system bundle (Debian's is about 200 KiB): a bound, not a guess.
constexpr std::uintmax_t maximumBundleSize = 16u << 20;

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    auto size = fs::file_size(path, error);
    if (error || size > maximumBundleSize) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Readers of SSL_CERT_FILE see the old bundle or the new one, never a part: each writer fills a
// file of its own (mkstemp) and renames it over the bundle.
void writeAtomically(const fs::path& path, const std::string& content) {
    std::string temporary = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw std::runtime_error("cannot write a temporary file beside " + path.string());
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary);
        }
        written += size_t(n);
    }
    ::fchmod(fd, 0644);
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot replace " + path.string());
    }
}

// Writers of the bundle (`env`, `run`, `browser`, the panel, any number at once) take one byte of
// the certificate folder's lock file, past the certificate authority's own slots, so that the
// comparison and the write are one step.
class BundleLock {
public:
    explicit BundleLock(const fs::path& folder) {
        fd_ = ::open((folder / lockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot open the lock file in " + folder.string());
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = lockSlot;
        range.l_len = 1;
        while (::fcntl(fd_, F_OFD_SETLKW, &range) != 0) {
            if (errno == EINTR) continue;
            ::close(fd_);
            throw std::runtime_error("cannot lock the lock file in " + folder.string());
        }
    }
    ~BundleLock() { ::close(fd_); }
    BundleLock(const BundleLock&) = delete;
    BundleLock& operator=(const BundleLock&) = delete;

private:
    int fd_ = -1;
};
} // namespace

std::optional<fs::path> systemBundlePath() {
    for (const char* candidate : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                  "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return fs::path(candidate);
    }
    return std::nullopt;
}

std::optional<fs::path> refresh(const fs::path& rootCertificate) {
    auto root = readSmallFile(rootCertificate);
    if (!root || root->empty()) return std::nullopt;
    std::string content;
    if (auto system = systemBundlePath())
        if (auto text = readSmallFile(*system)) content = std::move(*text);
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += *root;
    if (content.back() != '\n') content += '\n';
    const fs::path bundle = rootCertificate.parent_path() / fileName;
    BundleLock lock(rootCertificate.parent_path());
    if (readSmallFile(bundle) != content) writeAtomically(bundle, content);
    return bundle;
}

} // namespace quorvel::ToolTrustBundle
