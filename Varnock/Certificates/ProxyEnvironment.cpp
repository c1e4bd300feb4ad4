/*
 * Builds what a terminal program or browser needs to use the local proxy. It readies the root
 * certificate and the tool bundle, fills the proxy and trust variables, and renders them as POSIX
 * or fish shell lines. It also probes whether something already listens on the loopback port and
 * finds browser programs in fixed folders. shellLines prints only the variables that
 * makeProxyEnvironment filled in, so the environment must be built first.
 */
#include "Varnock/Certificates/ProxyEnvironment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Certificates/ToolTrustBundle.hpp"

namespace quorvel {

namespace fs = std::filesystem;

ProxyEnvironment makeProxyEnvironment(uint16_t port, bool excludeLoopback) {
    auto& authority = CertificateAuthority::shared();
    // ensureRootCA runs first so that refresh has a root file to read. refresh returns nothing
    // when the root is missing or empty, and that case becomes the error below.
    authority.ensureRootCA();
    auto bundle = ToolTrustBundle::refresh(authority.caCertificatePath());
    if (!bundle)
        throw ProxyEnvironmentError("the root certificate could not be read", authority.caCertificatePath().string());

    ProxyEnvironment environment;
    environment.port = port;
    environment.rootCertificate = authority.caCertificatePath();
    environment.bundle = *bundle;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    // An empty no_proxy is still set, so a value inherited from the caller's shell is replaced
    // rather than left in force.
    const std::string noProxy = excludeLoopback ? "localhost,127.0.0.1,::1" : "";
    environment.variables = {
        {"http_proxy", proxy},
        {"https_proxy", proxy},
        {"HTTP_PROXY", proxy},
        {"HTTPS_PROXY", proxy},
        {"no_proxy", noProxy},
        {"NO_PROXY", noProxy},
        {"SSL_CERT_FILE", bundle->string()},
        {"REQUESTS_CA_BUNDLE", bundle->string()},
        {"CURL_CA_BUNDLE", bundle->string()},
        {"GIT_SSL_CAINFO", bundle->string()},
        // Node adds this file to its own built-in roots, so our root alone is right there.
        {"NODE_EXTRA_CA_CERTS", authority.caCertificatePath().string()},
    };
    return environment;
}

bool isListening(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The socket is nonblocking, so connect usually reports EINPROGRESS. The probe then waits up
    // to 500 ms for writability and reads SO_ERROR, because a refused connection also makes the
    // socket writable.
    if (!listening && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        listening = ::poll(&waiting, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                    error == 0;
    }
    ::close(fd);
    return listening;
}

std::string shellQuoted(const std::string& value, bool fish) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            quoted += fish ? "\\'" : "'\\''";
        } else if (fish && c == '\\') {
            quoted += "\\\\";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string shellLines(const ProxyEnvironment& environment, bool fish) {
    std::string lines;
    for (const auto& [name, value] : environment.variables)
        lines += (fish ? "set -gx " + name + " " : "export " + name + "=") + shellQuoted(value, fish) + "\n";
    return lines;
}

std::optional<std::string> findProgram(const std::vector<std::string>& names) {
    for (const auto& name : names)
        for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"}) {
            fs::path candidate = fs::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    return std::nullopt;
}

std::optional<std::string> browserProgram(const std::string& browser) {
    if (browser == "chromium")
        return findProgram({"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"});
    if (browser == "firefox") return findProgram({"firefox", "firefox-esr"});
    return std::nullopt;
}

} // namespace quorvel
