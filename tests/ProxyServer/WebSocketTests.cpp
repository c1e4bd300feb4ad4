// WebSocket handshakes relayed through plain and intercepted connections, and the stops and
// stalls around interception (certificate mints, TLS handshakes).
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include "ProxyTestSupport.hpp"
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"
#include "support/TestCertificates.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

/// Sec-WebSocket-Accept for a key (RFC 6455 section 4.2.2).
std::string acceptKey(const std::string& key) {
    // The key is joined with the protocol's fixed GUID, hashed with SHA-1 and base64-encoded.
    // EVP_EncodeBlock writes 28 characters plus a terminator for the 20-byte digest, well within
    // encoded.
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64];
    int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), size_t(length));
}

/// A WebSocket origin: answers a handshake with 101 (or 403 for
/// the path /deny), then echoes every byte it receives until the client closes.
class WebSocketEchoOrigin {
public:
    uint16_t port() const { return server_.port(); }
    std::vector<std::string> heads() const {
        std::lock_guard lock(lock_);
        return heads_;
    }

private:
    // Runs once per accepted connection. It reads the request head and records it, then answers
    // 403 for the path /deny, or otherwise sends 101 with the derived accept key and turns into an
    // echo.
    void serve(int fd) {
        std::string received = receiveHead(fd, std::chrono::seconds(20));
        const size_t headEnd = received.find("\r\n\r\n");
        // A connection that closes or times out before sending a full head gets no answer.
        if (headEnd == std::string::npos) return;
        std::string head = received.substr(0, headEnd + 4);
        {
            std::lock_guard lock(lock_);
            // heads_ is shared between connection threads and the test thread, hence the lock;
            // heads() returns a copy taken under it.
            heads_.push_back(head);
        }
        std::string answer;
        // Matching with a space on both sides keeps a path such as /denylist from counting.
        if (requestLine(head).find(" /deny ") != std::string::npos) {
            answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            return;
        }
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + acceptKey(rawHeader(head, "Sec-WebSocket-Key").value_or("")) +
                 "\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        // Bytes that came in the same read as the head are the client's first frames. Echoing them
        // right after the 101 keeps them ahead of anything the loop echoes.
        std::string early = received.substr(headEnd + 4);
        if (!early.empty()) ::send(fd, early.data(), early.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero from recv means the peer closed and a negative value an error; either ends the
            // echo, as does a send that did not write every byte.
            if (n <= 0) break;
            if (::send(fd, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
        }
    }

    mutable std::mutex lock_;
    std::vector<std::string> heads_;
    // Declared after lock_ and heads_, so it is constructed after them and destroyed before them.
    ThreadPerConnectionServer server_{[this](int fd) { serve(fd); }};
};

const std::string sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string handshake(const std::string& target, const std::string& host) {
    // Connection carries keep-alive alongside Upgrade, and the first test expects only Upgrade to
    // reach the origin; no extension is offered here.
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " + sampleKey +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

/// A masked text frame (client to server) carrying `text`, at most 125 bytes.
std::string maskedFrame(const std::string& text) {
    // 0x81 is FIN with opcode text. 0x80 sets the mask bit, with the length in the low seven bits,
    // which is why text must stay within 125 bytes. The mask key is 1, 2, 3, 4.
    std::string frame = {char(0x81), char(0x80 | text.size()), 1, 2, 3, 4};
    // Byte i is XORed with key byte i % 4; for example the third payload byte is XORed with 3.
    for (size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ "\x01\x02\x03\x04"[i % 4]);
    return frame;
}

/// A counter pattern, so that a lost, doubled or reordered piece shows.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    // The i / 251 term shifts the sequence every 251 bytes, so it does not repeat every 256: byte
    // 1 is 7, while byte 251 is (1757 + 1) % 256 = 222.
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) % 256);
    return bytes;
}

ProxyConfiguration withRequestHeaderRule(ProxyConfiguration configuration) {
    // One header rule for requests and one for responses, so tests can check both stages across
    // the upgrade.
    configuration.additionalHeaders = {
        HTTPHeader(Uuid::random(), "", "", "X-Rule: request", HeaderInjectionStage::request, true, {}),
        HTTPHeader(Uuid::random(), "", "", "X-Rule-Response: yes", HeaderInjectionStage::response, true, {})};
    return configuration;
}

TEST(WebSocketTests, APlainHandshakeIsRelayedAndThenBothDirectionsAsRawBytes) {
    WebSocketEchoOrigin origin;
    RunningProxy proxy(withRequestHeaderRule(RunningProxy::emptyConfiguration()));
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    RawClient client(proxy.port);
    // A first frame right behind the head must not be lost while the upstream is reached.
    client.send(handshake("http://" + host + "/chat", host) + maskedFrame("early"));
    auto head = client.readUntil("\r\n\r\n");
    auto response = parseResponse(head);
    ASSERT_EQ(response.status, 101) << head;
    // The accept value comes from the origin, which derives it from sampleKey with acceptKey, and
    // it reaches the client unchanged.
    EXPECT_EQ(response.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(response.header("X-Rule-Response"), "yes");  // response rules apply to the 101 head
    EXPECT_EQ(client.readExactly(maskedFrame("early").size()), maskedFrame("early"));

    // Past every buffer in both directions, compared end to end.
    const std::string bulk = pattern(8u << 20);
    // Writing from another thread while reading lets 8 MiB echo through without both sides
    // stalling on full buffers.
    std::thread writer([&] { client.send(bulk); });
    EXPECT_TRUE(client.readExactly(bulk.size()) == bulk);
    writer.join();

    auto upstreamHead = origin.heads().at(0);
    EXPECT_EQ(rawHeader(upstreamHead, "Upgrade"), "websocket");
    // keep-alive has been dropped from the relayed Connection header, leaving only Upgrade.
    EXPECT_EQ(rawHeader(upstreamHead, "Connection"), "Upgrade");
    EXPECT_EQ(rawHeader(upstreamHead, "X-Rule"), "request");
    EXPECT_EQ(requestLine(upstreamHead), "GET /chat HTTP/1.1");
    auto event = proxy.recorder.waitFor(ProxyEvent::Kind::websocket);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->host, "127.0.0.1");
    EXPECT_EQ(event->path, "/chat");
    // The event line carries the host without its port.
    EXPECT_EQ(event->toJSONLine(), R"({"event":"websocket","host":"127.0.0.1","path":"/chat"})");

    client.shutdownWrite();
    EXPECT_TRUE(client.waitForClose());
}

TEST(WebSocketTests, AnUpgradedConnectionIsLoggedAsAWebSocketWithItsBytesEachWay) {
    WebSocketEchoOrigin origin;
    RunningProxy proxy;
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    RawClient client(proxy.port);
    client.send(handshake("http://" + host + "/chat", host) + maskedFrame("early"));
    ASSERT_EQ(parseResponse(client.readUntil("\r\n\r\n")).status, 101);
    // Up and down counts match because the origin echoes; both hold the early frame and the second
    // one.
    const std::string frames = maskedFrame("early") + maskedFrame("second frame");
    client.send(maskedFrame("second frame"));
    EXPECT_EQ(client.readExactly(frames.size()), frames);
    client.shutdownWrite();
    EXPECT_TRUE(client.waitForClose());

    auto record = firstFinishedExchange(*proxy.server->exchangeLog());
    ASSERT_TRUE(record) << "no exchange was logged";
    EXPECT_EQ(record->kind, ExchangeKind::websocket);
    EXPECT_EQ(record->status, 101);
    EXPECT_EQ(record->url, "http://" + host + "/chat");
    // bytesUp counts the early frame that travelled with the head, not only bytes sent after the
    // 101.
    EXPECT_EQ(record->bytesUp, frames.size());
    EXPECT_EQ(record->bytesDown, frames.size());
    EXPECT_EQ(record->outcome, ExchangeOutcome::completed);
    auto summary = exchangeSummaryJSON(*record);
    EXPECT_EQ(summary["kind"], "websocket");
    EXPECT_EQ(summary["bytesUp"], frames.size());
}

TEST(WebSocketTests, ARefusedHandshakeIsAnOrdinaryResponse) {
    WebSocketEchoOrigin origin;
    RunningProxy proxy;
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    // No upgrade happens, so the 403 and its body come back as a normal response and no websocket
    // event is recorded.
    auto response = parseResponse(proxy.get(handshake("http://" + host + "/deny", host)));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "denied");
    EXPECT_EQ(proxy.recorder.count(ProxyEvent::Kind::websocket), 0u);
}

TEST(WebSocketTests, OtherUpgradesAreStillStripped) {
    TestOrigin origin(TestOrigin::fixed("plain"));
    RunningProxy proxy;
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    // h2c is not a WebSocket upgrade, so the request goes out as ordinary HTTP.
    auto response = parseResponse(proxy.get("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                            "\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"));
    EXPECT_EQ(response.body, "plain");
    ASSERT_TRUE(origin.waitForRequests(1));
    // The origin sees no Upgrade header, and the client's Connection: Upgrade is replaced by
    // close.
    EXPECT_FALSE(rawHeader(origin.requests()[0], "Upgrade"));
    EXPECT_EQ(rawHeader(origin.requests()[0], "Connection"), "close");
}

// MARK: Interception

class InterceptedWebSocketTest : public InterceptingProxyTest {};

TEST_F(InterceptedWebSocketTest, AWssHandshakeInsideAnInterceptedConnectionIsRelayed) {
    WebSocketEchoOrigin origin;
    ProxyConfiguration configuration = withRequestHeaderRule(RunningProxy::emptyConfiguration());
    // Routes the intercepted host to the plain echo origin.
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "https://ws.intercept.test http://127.0.0.1:" + std::to_string(origin.port()),
        std::nullopt, true)};
    startProxy(configuration);

    InterceptedClient client(port, "ws.intercept.test", root());
    ASSERT_TRUE(client.accepted && client.secured);
    client.send(handshake("/live", "ws.intercept.test"));
    auto response = parseResponse(client.readHead());
    ASSERT_EQ(response.status, 101);
    EXPECT_EQ(response.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // One SSL object serves one thread: send and read back in turns.
    const std::string bulk = pattern(2u << 20);
    std::string echoed;
    // 2 MiB is 32 rounds of 64 KiB; each read asks for the smaller of 64 KiB and what remains,
    // which here is always the full 64 KiB.
    for (size_t at = 0; at < bulk.size(); at += 64 * 1024) {
        client.send(bulk.substr(at, 64 * 1024));
        echoed += client.read(std::min<size_t>(64 * 1024, bulk.size() - at));
    }
    EXPECT_TRUE(echoed == bulk);
    EXPECT_EQ(rawHeader(origin.heads().at(0), "Upgrade"), "websocket");
    // Request rules reach the origin through the decrypted connection, as they do on plain ones.
    EXPECT_EQ(rawHeader(origin.heads().at(0), "X-Rule"), "request");
    EXPECT_TRUE(recorder.waitFor(ProxyEvent::Kind::websocket));
}

TEST_F(InterceptedWebSocketTest, AClientThatNeverFinishesTheTLSHandshakeIsClosed) {
    // ProxyTimeouts::current() is process-wide, so the saved copy is put back at the end and later
    // tests get the old handshake limit.
    auto saved = ProxyTimeouts::current();
    ProxyTimeouts::current().clientTLSHandshake = std::chrono::milliseconds(400);
    startProxy(RunningProxy::emptyConfiguration());
    RawClient client(port);
    client.send("CONNECT stall.intercept.test:443 HTTP/1.1\r\nHost: stall.intercept.test:443\r\n\r\n");
    // The CONNECT is answered with 200 before any TLS, so the handshake timer runs against a
    // client that never speaks.
    EXPECT_EQ(client.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(client.waitForClose());  // no ClientHello ever comes
    // The recorder must receive the event message the proxy records for this handshake timeout.
    EXPECT_TRUE(recorder.waitFor([](const ProxyEvent& e) { return e.message == "与客户端的 TLS 握手超时"; }));
    ProxyTimeouts::current() = saved;
}

/// Stopping while certificate mints or application look-ups are still running on other
/// threads: when they finish, their connections are gone and nothing is touched (the
/// sanitizer build catches a use of a freed loop).
TEST_F(InterceptedWebSocketTest, StoppingDuringMintsAndResolutionsIsSafe) {
    // First mints: each host needs a leaf of its own, made on a worker thread.
    startProxy(RunningProxy::emptyConfiguration());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(port, std::chrono::seconds(5)));
        // Each host is distinct, so no mint can be answered from the certificate cache.
        const std::string host = "mint" + std::to_string(i) + ".stop" + std::to_string(i) + ".test:443";
        clients.back()->send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    }
    // A tunnel event shows at least one CONNECT is being handled before the stop.
    ASSERT_TRUE(recorder.waitFor([](const ProxyEvent& e) { return e.kind == ProxyEvent::Kind::tunnel; }));
    server->stop();
    server.reset();
    // Every client must see its connection closed by the stop, pending mint or not. The loop below
    // then polls up to 100 × 50 ms = 5 s until the last host's leaf shows up in the authority's
    // cache.
    for (auto& client : clients) EXPECT_TRUE(client->waitForClose());
    // The mints still running finish meanwhile; then the process goes on unharmed.
    for (int i = 0; i < 100 && !authority->cachedSignedCertificate("mint5.stop5.test"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Then application look-ups, which run on the resolver's thread.
    ProxyConfiguration resolving = RunningProxy::emptyConfiguration();
    // Naming source apps makes each new connection wait on an application look-up before it is
    // handled.
    resolving.sourceApps = "SomeBrowser";
    startProxy(resolving);
    clients.clear();
    ClosedPort closed;
    // The request target is a port on which nothing listens.
    const std::string target = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(port, std::chrono::seconds(5)));
        clients.back()->send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    server->stop();
    server.reset();
    for (auto& client : clients) EXPECT_TRUE(client->waitForClose());
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // lets late completions arrive
}

} // namespace
} // namespace quorvel::test
