#include "Varnock/Certificates/ToolTrustBundle.hpp"

#include <fcntl.h>
#include <unistd.h>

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

void writeAtomically(const fs::path& path, const std::string& content) {
    const fs::path temporary = path.string() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + temporary.string());
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary.string());
        }
        written += size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
    fs::rename(temporary, path);
}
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
    if (readSmallFile(bundle) != content) writeAtomically(bundle, content);
    return bundle;
}

} // namespace quorvel::ToolTrustBundle
