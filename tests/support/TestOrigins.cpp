/*
 * Provides loopback test servers, a raw client and HTTP parsing helpers. ThreadPerConnectionServer
 * owns a listener, accepts on a background thread and hands each connection to a callback on its
 * own worker thread; TestOrigin, TCPEchoServer and the forward proxy build on it. TestOrigin reads
 * one complete request, over TLS when its options carry an SSL_CTX such as one from
 * TestCertificateAuthority::serverContext, records it under lock_, wakes waitForRequests and
 * writes what its Responder returns. RawClient buffers received bytes in pending_ and records in
 * lastEnd_ why the last read stopped, which roundTrip and waitForClose check.
 */
#include "support/TestOrigins.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>
#include <stdexcept>

namespace quorvel::test {

namespace {

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Both directions get the same limit; a receive that hits it fails with EAGAIN or EWOULDBLOCK. For
// 1500 ms this sets 1 s and 500000 µs.
void setTimeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}


uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

int loopbackListener() {
    uint16_t port = 0;
    return listenLoopback(false, port);
}

/// Length of a complete request at the start of `data`, or 0 while incomplete.
size_t completeRequestLength(const std::string& data) {
    // Returns 0 whenever more bytes are needed, so callers keep reading until it is positive.
    size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    size_t bodyStart = headEnd + 4;
    // Lowercased so header names match case-insensitively, and kept through the CRLF that ends the
    // last header line so each search can require the CRLF that starts a line.
    std::string head = lowered(data.substr(0, headEnd + 2));
    if (head.find("\r\ntransfer-encoding:") != std::string::npos && head.find("chunked") != std::string::npos) {
        size_t position = bodyStart;
        for (;;) {
            size_t lineEnd = data.find("\r\n", position);
            if (lineEnd == std::string::npos) return 0;
            // Chunk sizes are hexadecimal; strtoul stops at the first non-hex character, so chunk
            // extensions are ignored.
            size_t size = std::strtoul(data.substr(position, lineEnd - position).c_str(), nullptr, 16);
            if (size == 0) {
                // A zero chunk directly followed by CRLF ends the body; otherwise trailer lines
                // run to the next blank line. For a head followed by "5\r\nhello\r\n0\r\n\r\n" the
                // request ends right after the final CRLF.
                if (data.compare(lineEnd + 2, 2, "\r\n") == 0) return lineEnd + 4;
                size_t end = data.find("\r\n\r\n", lineEnd);
                return end == std::string::npos ? 0 : end + 4;
            }
            // Skips the size line's CRLF, the chunk data and its CRLF: for "5\r\nhello\r\n" that
            // is 2 + 5 + 2 bytes past the size line.
            position = lineEnd + 2 + size + 2;
            if (position > data.size()) return 0;
        }
    }
    auto cl = head.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:", so parsing starts at the value; strtoul skips
        // leading spaces.
        size_t length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        return data.size() >= bodyStart + length ? bodyStart + length : 0;
    }
    return bodyStart;
}

// Reads and writes one connection, through OpenSSL when ssl is set and through plain socket calls
// otherwise.
struct Channel {
    int fd;
    SSL* ssl = nullptr;
    ssize_t read(char* buffer, size_t size) {
        if (ssl) {
            int n = SSL_read(ssl, buffer, int(size));
            // A clean TLS close maps to 0 and any other failure to -1, matching recv, so callers
            // stop on n <= 0.
            return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return ::recv(fd, buffer, size, 0);
    }
    bool writeAll(const std::string& bytes) {
        size_t offset = 0;
        while (offset < bytes.size()) {
            ssize_t n = ssl ? SSL_write(ssl, bytes.data() + offset, int(bytes.size() - offset))
                            : ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            if (n <= 0) return false;
            offset += size_t(n);
        }
        return true;
    }
};

} // namespace

// Port 0 asks the kernel for a free port; the chosen one is written back into port.
int listenLoopback(bool ipv6, uint16_t& port) {
    port = 0;
    return listenOn(ipv6 ? "::1" : "127.0.0.1", port);
}

int listenOn(const std::string& address, uint16_t& port, int backlog) {
    sockaddr_storage where{};
    socklen_t size = 0;
    bool parsed = false;
    // Any colon marks the address as IPv6; an address that does not parse throws at the bind check
    // below.
    if (address.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(where);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        parsed = ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
        size = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(where);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        parsed = ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1;
        size = sizeof v4;
    }
    int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    // Lets a fixed port be bound again while an earlier socket on it lingers in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0) {
        ::close(fd);
        // The message shows the port as requested, because port is updated only after a successful
        // bind.
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
    }
    port = boundPort(fd);
    ::listen(fd, backlog);
    return fd;
}

int acceptWithin(int listener, const std::string& what, std::chrono::milliseconds timeout) {
    pollfd readable{listener, POLLIN, 0};
    // When the poll times out or fails, a non-fatal gtest failure naming what is recorded and the
    // caller gets -1 instead of blocking in accept.
    if (::poll(&readable, 1, int(timeout.count())) != 1) {
        ADD_FAILURE() << what << ": no connection within " << timeout.count() << " ms";
        return -1;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) ADD_FAILURE() << what << ": accept failed: " << std::strerror(errno);
    return fd;
}

// MARK: Certificate authority

struct TestCertificateAuthority::Keys {
    // Both pointers are owned here and freed together in the destructor, keeping the root
    // available for every later serverContext call.
    EVP_PKEY* rootKey = nullptr;
    X509* root = nullptr;
    ~Keys() {
        X509_free(root);
        EVP_PKEY_free(rootKey);
    }
};

namespace {
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // With the issuer and subject set, values such as "hash" and "keyid:always" can be computed
    // from the certificates.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("extension failed");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from an hour ago, which tolerates small clock differences, until 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 30);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, and it becomes self-signed once
    // signed with its own key.
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
    (void)issuerKey;
}
} // namespace

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
    keys_->rootKey = EVP_EC_gen("P-256");
    // The root takes serial 1; leaves take serials from 100 upward.
    keys_->root = makeCertificate(keys_->rootKey, "Quorvel Test Root", nullptr, nullptr, 1);
    addExtension(keys_->root, keys_->root, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->root, keys_->root, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(keys_->root, keys_->root, NID_subject_key_identifier, "hash");
    // Signed after all extensions are added, because the signature covers them.
    X509_sign(keys_->root, keys_->rootKey, EVP_sha256());
    rootPath_ = dir_.path() / "root.pem";
    FILE* file = std::fopen(rootPath_.c_str(), "w");
    PEM_write_X509(file, keys_->root);
    std::fclose(file);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    for (SSL_CTX* context : contexts_) SSL_CTX_free(context);
}

SSL_CTX* TestCertificateAuthority::serverContext(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
    // Shared by every authority in the process, so each leaf gets a distinct serial.
    static std::atomic<long> serial{100};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // The common name is the first DNS name, or "leaf" when none is given.
    X509* leaf = makeCertificate(key, dnsNames.empty() ? std::string("leaf") : dnsNames.front(), keys_->root, keys_->rootKey, serial++);
    std::string san;
    for (const auto& name : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + name;
    for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    addExtension(leaf, keys_->root, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf, keys_->root, NID_key_usage, "critical,digitalSignature");
    addExtension(leaf, keys_->root, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExtension(leaf, keys_->root, NID_subject_alt_name, san.c_str());
    addExtension(leaf, keys_->root, NID_authority_key_identifier, "keyid:always");
    X509_sign(leaf, keys_->rootKey, EVP_sha256());

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, leaf);
    SSL_CTX_use_PrivateKey(context, key);
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(leaf);
    EVP_PKEY_free(key);
    // Freed in the destructor, so a returned context stays usable only while this authority
    // exists.
    contexts_.push_back(context);
    return context;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    // Remembers whether the variable existed, so the destructor can restore the old value or
    // remove the new one.
    if (const char* old = std::getenv(name_.c_str())) {
        old_ = old;
        had_ = true;
    }
    setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

// MARK: Origin

TestOrigin::TestOrigin(Responder responder) : TestOrigin(std::move(responder), Options{}) {}

TestOrigin::TestOrigin(Responder responder, Options options)
    : responder_(std::move(responder)), options_(std::move(options)),
      server_(options_.ipv6 ? listenLoopback(true, options_.port) : listenOn(options_.address, options_.port),
              [this](int fd) { serve(fd); }) {}

TestOrigin::~TestOrigin() = default;

void TestOrigin::serve(int fd) {
    setTimeout(fd, std::chrono::seconds(10));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Channel channel{fd};
    if (options_.tls) {
        channel.ssl = SSL_new(options_.tls);
        SSL_set_fd(channel.ssl, fd);
        // A failed handshake closes the connection without reading a request or calling the
        // responder.
        if (SSL_accept(channel.ssl) != 1) {
            SSL_free(channel.ssl);
            channel.ssl = nullptr;
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
    std::string data;
    char buffer[16384];
    size_t length = 0;
    while ((length = completeRequestLength(data)) == 0) {
        ssize_t n = channel.read(buffer, sizeof buffer);
        // End of stream, an error or a timeout before a complete request: nothing is recorded and
        // nothing is answered.
        if (n <= 0) break;
        data.append(buffer, size_t(n));
    }
    if (length > 0) {
        // Only the first complete request is kept and answered; bytes after it are not used.
        std::string request = data.substr(0, length);
        {
            std::lock_guard lock(lock_);
            requests_.push_back(request);
        }
        // Notified after the lock is released; waiters check requests_ again under the lock.
        changed_.notify_all();
        std::string answer = responder_(request);
        // An empty answer writes nothing, so a responder can make the origin close without
        // replying.
        if (!answer.empty()) channel.writeAll(answer);
    }
    if (channel.ssl) {
        // Sends the TLS close_notify before the TCP write side is shut.
        SSL_shutdown(channel.ssl);
        SSL_free(channel.ssl);
        channel.ssl = nullptr;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the peer see the end before the descriptor goes away.
    while (channel.read(buffer, sizeof buffer) > 0) {
    }
}

std::vector<std::string> TestOrigin::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

bool TestOrigin::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

TestOrigin::Responder TestOrigin::fixed(std::string body, std::string extraHeaders) {
    // Every header line in extraHeaders must end with CRLF; fixed("hi") answers "HTTP/1.1 200
    // OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi".
    return [body = std::move(body), extraHeaders = std::move(extraHeaders)](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extraHeaders +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
}

// MARK: Thread per connection

ThreadPerConnectionServer::ThreadPerConnectionServer(std::function<void(int fd)> serve)
    : ThreadPerConnectionServer(loopbackListener(), std::move(serve)) {}

ThreadPerConnectionServer::ThreadPerConnectionServer(int listener, std::function<void(int fd)> serve)
    : serve_(std::move(serve)), listener_(listener) {
    port_ = boundPort(listener_);
    acceptThread_ = std::thread([this] {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A failed accept is retried until stopping_ is set; after that it ends the loop.
                if (stopping_) return;
                continue;
            }
            ++accepted_;
            std::lock_guard lock(lock_);
            // Tracked so the destructor can shut down connections that are still being served.
            openFds_.push_back(fd);
            workers_.emplace_back([this, fd] {
                serve_(fd);
                std::lock_guard lock(lock_);
                // Removal and close both happen under lock_, so the destructor never shuts down a
                // descriptor that was already closed and perhaps reused.
                openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
                ::close(fd);
            });
        }
    });
}

ThreadPerConnectionServer::~ThreadPerConnectionServer() {
    // Set before the shutdown, so the accept failure the shutdown causes ends the loop instead of
    // being retried.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before workers_ is taken, so no worker can be added afterwards.
    acceptThread_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(lock_);
        // Shutting the connections down unblocks workers waiting in reads, so their joins return.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers = std::move(workers_);
    }
    // Joined outside the lock, because each finishing worker takes lock_ to remove its descriptor.
    for (auto& worker : workers) worker.join();
}

// MARK: Echo

TCPEchoServer::TCPEchoServer(std::string greeting)
    : greeting_(std::move(greeting)), server_([this](int fd) {
          setTimeout(fd, std::chrono::seconds(10));
          // The greeting is sent once before echoing starts; an empty one sends nothing.
          if (!greeting_.empty()) ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
          char buffer[65536];
          for (;;) {
              ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
              if (n <= 0) break;
              // Each chunk is sent back until the peer closes, 10 seconds pass without data, or a
              // send fails.
              if (::send(fd, buffer, size_t(n), MSG_NOSIGNAL) <= 0) break;
          }
      }) {}

// MARK: Client

RawClient::RawClient(uint16_t port, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The timeout applies to every later read, so reads end with ReadEnd::timeout instead of
    // blocking.
    setTimeout(fd_, timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Throws on failure, so a constructed client is connected.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n <= 0) return;
        offset += size_t(n);
    }
}

// Sends FIN while the read side stays open, for servers that wait for the end of the request
// stream.
void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::receiveMore(size_t most) {
    char buffer[65536];
    // most caps a single receive, so readExactly asks for no more than it still needs.
    ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, most), 0);
    if (n > 0) {
        pending_.append(buffer, size_t(n));
        lastEnd_ = ReadEnd::none;
        return true;
    }
    // When SO_RCVTIMEO expires, recv fails with EAGAIN or EWOULDBLOCK: a timeout with the
    // connection still open.
    if (n == 0) lastEnd_ = ReadEnd::endOfStream;
    else if (errno == EAGAIN || errno == EWOULDBLOCK) lastEnd_ = ReadEnd::timeout;
    else lastEnd_ = ReadEnd::reset;  // ECONNRESET, or a socket error the test did not expect
    return false;
}

std::string RawClient::readAll() {
    while (receiveMore()) {}
    // Returns everything buffered and leaves pending_ empty; lastEnd_ tells whether the stream
    // ended or only went quiet.
    return std::exchange(pending_, {});
}

std::string RawClient::readUntil(const std::string& marker) {
    lastEnd_ = ReadEnd::none;
    // With pending_ "HTTP/1.1 200 OK\r\n\r\nbody" and marker "\r\n\r\n", returns the head
    // including the blank line and leaves "body" buffered; without the marker, everything received
    // is returned.
    while (pending_.find(marker) == std::string::npos && receiveMore()) {}
    size_t end = pending_.find(marker);
    end = end == std::string::npos ? pending_.size() : end + marker.size();
    std::string result = pending_.substr(0, end);
    pending_.erase(0, end);
    return result;
}

std::string RawClient::readExactly(size_t size) {
    lastEnd_ = ReadEnd::none;
    // Returns fewer than size bytes when the stream ends or times out first; lastEnd_ tells which.
    while (pending_.size() < size && receiveMore(size - pending_.size())) {}
    std::string result = pending_.substr(0, std::min(size, pending_.size()));
    pending_.erase(0, result.size());
    return result;
}

bool RawClient::waitForClose() {
    while (receiveMore()) pending_.clear();
    // A timeout counts as still open and returns false.
    return lastEnd_ == ReadEnd::endOfStream || lastEnd_ == ReadEnd::reset;
}

std::ostream& operator<<(std::ostream& out, ReadEnd end) {
    switch (end) {
    case ReadEnd::none: return out << "none";
    case ReadEnd::endOfStream: return out << "end of stream";
    case ReadEnd::reset: return out << "reset";
    case ReadEnd::timeout: return out << "timeout (still open)";
    }
    return out;
}

std::string roundTrip(uint16_t proxyPort, const std::string& request, std::chrono::milliseconds timeout) {
    // A new connection per call, so each request reaches the proxy on a fresh connection.
    RawClient client(proxyPort, timeout);
    client.send(request);
    auto answer = client.readAll();
    // A non-fatal expectation: the answer is still returned when the proxy left the connection
    // open.
    EXPECT_EQ(client.lastEnd(), ReadEnd::endOfStream) << "the proxy did not close the connection after:\n" << answer;
    return answer;
}

// MARK: Parsing helpers

ParsedResponse parseResponse(const std::string& raw) {
    ParsedResponse response;
    size_t headEnd = raw.find("\r\n\r\n");
    // Without a blank line the whole input is treated as the head and the body is empty.
    std::string head = raw.substr(0, headEnd);
    response.body = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    response.statusLine = head.substr(0, lineEnd);
    // Reads the number after "HTTP/1.1 ", e.g. 404 from "HTTP/1.1 404 Not Found".
    if (response.statusLine.size() > 12) response.status = std::atoi(response.statusLine.c_str() + 9);
    size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        size_t end = head.find("\r\n", position);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(position, end - position);
        size_t colon = line.find(':');
        // Lines without a colon are skipped; duplicates stay in order, and only leading spaces are
        // trimmed from values.
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace_back(line.substr(0, colon), value);
        }
        position = end + 2;
    }
    return response;
}

std::optional<std::string> ParsedResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (lowered(key) == lowered(name)) return value;
    return std::nullopt;
}

size_t ParsedResponse::count(const std::string& name) const {
    // Counts repeated headers, such as several Set-Cookie lines, with the same case-insensitive
    // match as header().
    return size_t(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lowered(h.first) == lowered(name); }));
}

std::string requestBody(const std::string& rawRequest) {
    size_t headEnd = rawRequest.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : rawRequest.substr(headEnd + 4);
}

std::optional<std::string> rawHeader(const std::string& raw, const std::string& name) {
    auto parsed = parseResponse(raw); // the header block parses the same for requests
    return parsed.header(name);
}

std::string requestLine(const std::string& rawRequest) { return rawRequest.substr(0, rawRequest.find("\r\n")); }

std::string receiveHead(int fd, std::chrono::milliseconds timeout) {
    // The timeout stays on the descriptor after this call returns.
    setTimeout(fd, timeout);
    std::string received;
    char buffer[65536];
    while (received.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, size_t(n));
    }
    // May hold bytes past the blank line that arrived in the same receive; on a timeout or close
    // it holds whatever arrived.
    return received;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound but never listening, so this socket keeps the port taken while connection attempts to
    // it are refused.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port_ = boundPort(fd_);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

} // namespace quorvel::test
