#include "quorvelctl/ProxyEnvironment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Certificates/ToolTrustBundle.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

namespace fs = std::filesystem;

ProxyEnvironment makeProxyEnvironment(uint16_t port, bool excludeLoopback) {
    auto& authority = CertificateAuthority::shared();
    // The root CA is made to exist before the bundle is refreshed from it; a failed refresh throws
    // certificate_error.
    authority.ensureRootCA();
    auto bundle = ToolTrustBundle::refresh(authority.caCertificatePath());
    if (!bundle) throw CommandError("certificate_error", "the root certificate could not be read",
                                   {{"path", authority.caCertificatePath().string()}});

    ProxyEnvironment environment;
    environment.port = port;
    environment.rootCertificate = authority.caCertificatePath();
    environment.bundle = *bundle;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    // With excludeLoopback false the no_proxy variables are still set, to empty strings.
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

// For sh a quote closes the string, is escaped and reopens it, so a'b gives 'a'\''b'. Fish allows
// escapes inside single quotes, so there a'b gives 'a\'b' and each backslash is doubled.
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

namespace {

// A name containing a slash is checked as a path. Any other name is tried against each PATH entry
// in order, and the first executable regular file wins. An empty entry means the current
// directory, and an unset PATH uses a default list.
std::optional<fs::path> findInPath(const std::string& command) {
    std::error_code error;
    if (command.find('/') != std::string::npos) {
        if (fs::is_regular_file(command, error) && ::access(command.c_str(), X_OK) == 0) return fs::path(command);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing colon give a final empty entry, so "/bin:" tries /bin and then ".".
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        fs::path candidate = fs::path(start == end ? "." : folders.substr(start, end - start)) / command;
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

/// The interpreter a script names on its first line ("#!/usr/bin/env node" gives node).
std::optional<std::string> interpreterOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[2] = {};
    // A file that does not start with "#!" has no interpreter.
    if (!in.read(magic, 2) || magic[0] != '#' || magic[1] != '!') return std::nullopt;
    std::string line;
    std::getline(in, line);
    // An overlong first line counts as no interpreter, so the script itself is taken as the
    // executable.
    if (line.size() > 4096) return std::nullopt;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty()) return std::nullopt;
    // For env the first word that is neither an option nor a NAME=value assignment is the program,
    // so "/usr/bin/env FOO=1 node" gives node.
    if (fs::path(words[0]).filename() == "env") {
        for (size_t w = 1; w < words.size(); ++w)
            if (words[w][0] != '-' && words[w].find('=') == std::string::npos) return words[w];
        return std::nullopt;
    }
    return words[0];
}

} // namespace

std::optional<std::string> executableNameOf(const std::string& command) {
    std::optional<fs::path> file = findInPath(command);
    // A script runs its interpreter (at most a few levels deep): that is the process's executable.
    for (int depth = 0; file && depth < 4; ++depth) {
        std::error_code error;
        fs::path resolved = fs::canonical(*file, error);
        if (error) return std::nullopt;
        auto interpreter = interpreterOf(resolved);
        if (!interpreter) return resolved.filename().string();
        file = findInPath(*interpreter);
    }
    return std::nullopt;
}

// Gives nothing when the selection allows the name; otherwise it gives a notice listing the
// selected tokens, comma-separated, and the command that adds the name.
std::optional<std::string> selectionNotice(const std::string& name) {
    const std::string selection = ConfigurationEditor().load().sourceApps;
    if (SourceAppPolicy::allows(name, selection)) return std::nullopt;
    std::string selected;
    for (const auto& token : SourceAppPolicy::tokens(selection)) selected += (selected.empty() ? "" : ", ") + token;
    return "quorvelctl: the rules apply only to the selected applications (" + selected + "), not to " + name +
           "; to include it: quorvelctl apps add " + name;
}

} // namespace quorvel::ctl
