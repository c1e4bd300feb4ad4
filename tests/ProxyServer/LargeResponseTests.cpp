#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ProxyTestSupport.hpp"
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Certificates/TrustStore.hpp"
#include "support/TestCertificates.hpp"

// Large responses relayed through back-pressure: the relay pauses while more than the write
// queue limit waits for the client, and must resume until the last byte, with every byte in
// place. Bodies are a counter pattern so that lost, repeated or reordered bytes show.

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

/// Byte i of every test body: the low bytes of a 32-bit counter of words, never one repeated byte.
std::string counterPattern(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        const uint32_t word = uint32_t(i / 4) * 2654435761u;
        body[i] = char((word >> (8 * (i % 4))) & 0xff);
    }
    return body;
}

const std::string& patternOf64MiB() {
    static const std::string body = counterPattern(64u << 20);
    return body;
}

/// An origin that answers `GET /SIZE` with SIZE bytes of the pattern and a Content-Length, in
/// 64 KiB writes, then closes; one thread per connection.
class PatternOrigin {
public:
    uint16_t port() const { return server_.port(); }
    size_t resets() const { return resets_; }

private:
    void serve(int fd) {
        const auto path = requestLine(receiveHead(fd, std::chrono::seconds(30)));
        const size_t size = std::stoul(path.substr(path.find('/') + 1));
        const std::string& body = patternOf64MiB();
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (size_t sent = 0; sent < size;) {
            const size_t piece = std::min<size_t>(64 * 1024, size - sent);
            ssize_t n = ::send(fd, body.data() + sent, piece, MSG_NOSIGNAL);
            if (n <= 0) {
                ++resets_;  // the proxy closed on us while we were still sending
                break;
            }
            sent += size_t(n);
        }
    }

    std::atomic<size_t> resets_{0};
    ThreadPerConnectionServer server_{[this](int fd) { serve(fd); }};
};

/// How a reader takes the response: at full speed, or with a pause after every MiB (which makes
/// the proxy queue more than its limit and wait for the client).
enum class Reader { fast, slow };

/// Reads from `receive` until end-of-stream; fails the test on a timeout or error.
template <typename Receive>
std::string readToEnd(Receive receive, Reader reader) {
    std::string all;
    std::vector<char> buffer(256 * 1024);
    size_t sincePause = 0;
    for (;;) {
        const long n = receive(buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            ADD_FAILURE() << "the read ended with an error or a timeout after " << all.size() << " bytes";
            break;
        }
        all.append(buffer.data(), size_t(n));
        sincePause += size_t(n);
        if (reader == Reader::slow && sincePause >= (1u << 20)) {
            sincePause = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    return all;
}

/// Checks that `raw` is a 200 answer whose body is exactly the first `size` bytes of the pattern.
void expectPatternResponse(const std::string& raw, size_t size, const std::string& what) {
    const auto headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << what << ": no response head";
    EXPECT_EQ(raw.compare(0, 15, "HTTP/1.1 200 OK"), 0) << what;
    const std::string_view body(raw.data() + headEnd + 4, raw.size() - headEnd - 4);
    ASSERT_EQ(body.size(), size) << what << ": the body was cut short or grew";
    const auto mismatch = std::mismatch(body.begin(), body.end(), patternOf64MiB().begin());
    EXPECT_EQ(mismatch.first, body.end()) << what << ": first wrong byte at offset " << (mismatch.first - body.begin());
}

struct SizeAndReader {
    size_t size;
    Reader reader;
};

const SizeAndReader cases[] = {
    {4u << 20, Reader::fast},  {4u << 20, Reader::slow},  {16u << 20, Reader::fast},
    {16u << 20, Reader::slow}, {64u << 20, Reader::fast}, {64u << 20, Reader::slow},
};

std::string describe(const SizeAndReader& c) {
    return std::to_string(c.size >> 20) + " MiB, " + (c.reader == Reader::slow ? "slow" : "fast") + " reader";
}

TEST(LargeResponseTests, PlainForwardingRelaysEveryByteToFastAndSlowReaders) {
    PatternOrigin origin;
    RunningProxy proxy;
    for (const auto& c : cases) {
        RawClient client(proxy.port, std::chrono::seconds(30));
        client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/" + std::to_string(c.size) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto raw = readToEnd([&](char* buffer, size_t size) { return long(::recv(client.fd(), buffer, size, 0)); },
                                   c.reader);
        expectPatternResponse(raw, c.size, describe(c));
    }
    EXPECT_EQ(origin.resets(), 0u) << "the proxy closed an upstream that was still sending";
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::failure), 0u);
}

TEST(LargeResponseTests, InterceptedConnectionsRelayEveryByteToFastAndSlowReaders) {
    PatternOrigin origin;
    TempDir caFolder;
    installSharedTestRoot(caFolder.path());
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.listenPort = 0;
    configuration.interceptHTTPS = true;
    // The decrypted request is forwarded to the plain origin, so no root is needed for port 443.
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "https://big.test/ http://127.0.0.1:" + std::to_string(origin.port()) + "/", std::nullopt, true)};
    EventRecorder recorder;
    ProxyServer server(std::move(configuration), recorder.handler(), 2);
    server.setCertificateAuthority(
        std::make_shared<CertificateAuthority>(caFolder.path(), std::make_shared<InertTrustStore>()));
    server.start();

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), (caFolder.path() / "quorvelRootCA.pem").c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    for (const auto& c : cases) {
        RawClient client(*server.listenPort(), std::chrono::seconds(30));
        client.send("CONNECT big.test:443 HTTP/1.1\r\nHost: big.test:443\r\n\r\n");
        ASSERT_NE(client.readUntil("\r\n\r\n").find(" 200 "), std::string::npos);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
        SSL_set_tlsext_host_name(ssl.get(), "big.test");
        SSL_set1_host(ssl.get(), "big.test");
        SSL_set_fd(ssl.get(), client.fd());
        ASSERT_EQ(SSL_connect(ssl.get()), 1) << X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
        const std::string request = "GET /" + std::to_string(c.size) + " HTTP/1.1\r\nHost: big.test\r\n\r\n";
        ASSERT_EQ(SSL_write(ssl.get(), request.data(), int(request.size())), int(request.size()));
        const auto raw = readToEnd(
            [&](char* buffer, size_t size) -> long {
                errno = 0;
                int n = SSL_read(ssl.get(), buffer, int(size));
                if (n > 0) return n;
                const int error = SSL_get_error(ssl.get(), n);
                const bool unexpectedEOF = error == SSL_ERROR_SSL &&
                    ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
                ERR_clear_error();
                // The proxy closes after the answer without a TLS close notify; the body's length
                // is checked against the Content-Length below.
                return error == SSL_ERROR_ZERO_RETURN || unexpectedEOF || (error == SSL_ERROR_SYSCALL && errno == 0) ? 0 : -1;
            },
            c.reader);
        expectPatternResponse(raw, c.size, "intercepted, " + describe(c));
    }
    EXPECT_EQ(origin.resets(), 0u) << "the proxy closed an upstream that was still sending";
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::failure), 0u);
    server.stop();
}

} // namespace
} // namespace quorvel::test
