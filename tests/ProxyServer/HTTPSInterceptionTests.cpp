/*
 * Runs an intercepting proxy end to end and talks to it over real sockets. A raw client sends
 * CONNECT, expects the exact acceptance head, then completes TLS while trusting only the proxy's
 * root, sends one request and reads until the proxy closes. Upstream origins listen on loopback
 * port 443 with certificates from a test authority that SSL_CERT_FILE makes the proxy trust, and
 * the tests check the relayed bytes, the proxy's events, the exchange log and the files the
 * certificate authority writes. The cases cover rules applied to decrypted traffic, tunnelling
 * instead of intercepting, fallback when no certificate can be minted, the mint queue, startup
 * order, and the serve process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <signal.h>
#include <thread>

#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ProxyTestSupport.hpp"
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/HTTPSInterceptHandler.hpp"
#include "support/PrivateNetwork.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestCertificates.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// The exact bytes the proxy sends to accept a CONNECT; callers compare whole strings, so any
// change to this head fails every interception test.
const std::string accepted = "HTTP/1.1 200 OK\r\nProxy-Agent: quorvel\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";

struct TLSExchange {
    bool handshakeSucceeded = false;
    std::string response;  ///< everything read after the request, until the proxy closed
    ReadEnd end = ReadEnd::none;  ///< how that read stopped
    std::string leafDigest;       ///< SHA-256 of the certificate the proxy presented
    std::string error;
};

/// How an SSL_read that returned `n` <= 0 ended.
ReadEnd tlsReadEnd(SSL* ssl, int n) {
    // SSL_get_error must be asked right after the failing SSL_read, before other OpenSSL calls
    // change the error state.
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) return ReadEnd::endOfStream;  // close_notify
    if (error == SSL_ERROR_SYSCALL) {
        // A receive timeout on the socket surfaces as EAGAIN or EWOULDBLOCK under
        // SSL_ERROR_SYSCALL.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadEnd::timeout;
        // errno 0 here means a plain end of file with no system error; it depends on callers
        // clearing errno before SSL_read.
        return errno == 0 ? ReadEnd::endOfStream : ReadEnd::reset;
    }
    // OpenSSL 3 reports a TCP close without close_notify as an SSL error of its own.
    if (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return ReadEnd::endOfStream;
    // Any other error, such as an alert from the peer, counts as a reset.
    return ReadEnd::reset;
}

/// CONNECT `authority` through the proxy, then TLS with a client that trusts only `root` and
/// checks `verifyHost`, sends `request` and reads the answer until the connection closes
/// (the proxy closes after every answer: a read that stops on the timeout fails the test).
TLSExchange interceptedExchange(uint16_t proxyPort, const std::string& authority, const std::string& verifyHost,
                                const fs::path& root, const std::string& request) {
    TLSExchange result;
    RawClient client(proxyPort);
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    // readUntil returns the head read up to its blank line; anything other than the exact
    // acceptance ends the exchange with handshakeSucceeded false.
    if (auto answer = client.readUntil("\r\n\r\n"); answer != accepted) {
        result.error = "no 200 answer: " + answer + " errno " + std::to_string(errno);
        return result;
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Only the proxy's root (or another root the caller passes) is trusted, and SSL_VERIFY_PEER
    // makes SSL_connect fail when the presented chain does not lead to it.
    SSL_CTX_load_verify_locations(context.get(), root.c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // The length-prefixed list that SSL_CTX_set_alpn_protos expects; sizeof - 1 leaves out the
    // literal's terminating NUL.
    static const unsigned char protocols[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(context.get(), protocols, sizeof protocols - 1);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    // An IP address is verified against the certificate's IP entries and sent without SNI, since
    // SNI carries only host names; a name gets both SNI and host-name checking.
    if (CertificateAuthority::isIPAddress(verifyHost)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), verifyHost.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), verifyHost.c_str());
        SSL_set1_host(ssl.get(), verifyHost.c_str());
    }
    SSL_set_fd(ssl.get(), client.fd());
    if (SSL_connect(ssl.get()) != 1) {
        // The verify result names why the chain was rejected; the OpenSSL error queue is cleared
        // so it cannot affect later calls in the same thread.
        result.error = X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
        ERR_clear_error();
        return result;
    }
    result.handshakeSucceeded = true;
    // The SHA-256 of the leaf lets tests compare the certificates presented on different
    // connections.
    if (X509* leaf = SSL_get0_peer_certificate(ssl.get())) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        X509_digest(leaf, EVP_sha256(), digest, &size);
        result.leafDigest.assign(reinterpret_cast<const char*>(digest), size);
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl.get(), &protocol, &length);
    // The proxy must pick http/1.1 from the two offered; a mismatch is recorded, but the exchange
    // still goes on.
    if (std::string(reinterpret_cast<const char*>(protocol), length) != "http/1.1") result.error = "ALPN not http/1.1";
    SSL_write(ssl.get(), request.data(), int(request.size()));
    char buffer[16384];
    for (;;) {
        // Cleared before each read so tlsReadEnd can tell a clean end of file (errno still 0) from
        // a socket error.
        errno = 0;
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) {
            result.end = tlsReadEnd(ssl.get(), n);
            break;
        }
        result.response.append(buffer, size_t(n));
    }
    ERR_clear_error();
    // Reading continues until the proxy closes, so a read that ends on the timeout shows the proxy
    // kept the connection open.
    EXPECT_EQ(result.end, ReadEnd::endOfStream) << "the proxy did not close the connection after:\n" << result.response;
    return result;
}

/// An origin on `address`:443 (see SKIP_UNLESS_PORT_443), TLS with `context` when given: it records one
/// request per connection (head and Content-Length body) and answers with `response`.
struct Origin443 : TestOrigin {
    // The origin answers every request with the same fixed bytes, whatever the request says.
    Origin443(std::string address, std::string response, SSL_CTX* context = nullptr)
        : TestOrigin([response = std::move(response)](const std::string&) { return response; },
                     {.tls = context, .address = std::move(address), .port = 443}) {}
};

/// Port 443 of a loopback address: root has it; anyone else gets it in a network namespace of
/// the test's own where the platform allows one. Must run before the test starts a thread.
#define SKIP_UNLESS_PORT_443()                                              \
    if (auto why = allowPrivilegedLoopbackPorts(); !why.empty())            \
    GTEST_SKIP() << "needs port 443 of a loopback address: " << why

/// Intercepting, and trusting upstream only what `upstreamCA` signed.
class InterceptionTest : public InterceptingProxyTest {
protected:
    // These clients offer h2 and http/1.1 and speak HTTP/1.1: with h2 off it is never chosen.
    void startProxy(ProxyConfiguration configuration, const std::string& openssl = "/usr/bin/openssl") {
        configuration.http2WithClients.on = false;
        InterceptingProxyTest::startProxy(std::move(configuration), openssl);
    }
    // Declared before trustedUpstreams so that the authority exists when its root path is put into
    // SSL_CERT_FILE for the test's lifetime.
    TestCertificateAuthority upstreamCA;
    ScopedEnvironment trustedUpstreams{"SSL_CERT_FILE", upstreamCA.rootPath().string()};
};

TEST_F(InterceptionTest, DecryptsAndRelaysToTheRealServerOverVerifiedTLS) {
    SKIP_UNLESS_PORT_443();
    const std::string address = "127.0.0.51";
    // The origin's certificate names the loopback address and is signed by upstreamCA, so the
    // proxy's upstream verification passes.
    Origin443 origin(address, "HTTP/1.1 200 OK\r\nX-Origin: yes\r\nContent-Length: 11\r\n\r\nsecret data",
                     upstreamCA.serverContext({}, {address}));
    startProxy(RunningProxy::emptyConfiguration());

    // The Upgrade and Connection headers check that the proxy forwards a WebSocket handshake's
    // headers instead of dropping them as hop-by-hop.
    auto exchange = interceptedExchange(port, address + ":443", address, root(),
                                        "POST /api/items?x=1 HTTP/1.1\r\nHost: " + address +
                                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                            "Content-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(exchange.handshakeSucceeded) << exchange.error;
    EXPECT_EQ(exchange.error, "");
    auto response = parseResponse(exchange.response);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "secret data");
    EXPECT_EQ(response.header("X-Origin"), "yes");

    ASSERT_EQ(origin.requests().size(), 1u);
    const auto request = origin.requests()[0];
    EXPECT_EQ(requestLine(request), "POST /api/items?x=1 HTTP/1.1");
    EXPECT_EQ(requestBody(request), "hello");
    // A WebSocket handshake keeps what makes it one (the server here answers 200, relayed as is).
    EXPECT_EQ(rawHeader(request, "Upgrade"), "websocket");
    EXPECT_EQ(rawHeader(request, "Connection"), "Upgrade");

    // The proxy reports the CONNECT as a tunnel event, then the decrypted request as an
    // interception event with its method and path.
    auto tunnel = recorder.waitFor(ProxyEvent::Kind::tunnel);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->host, address);
    auto intercepted = recorder.waitFor(ProxyEvent::Kind::interceptedHTTPS);
    ASSERT_TRUE(intercepted);
    EXPECT_EQ(intercepted->host, address);
    EXPECT_EQ(intercepted->method, "POST");
    EXPECT_EQ(intercepted->path, "/api/items?x=1");
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::failure), 0u);

    // The next CONNECT reuses the cached leaf: nothing new on disk.
    const auto before = std::distance(fs::directory_iterator(caFolder.path() / "Generated"), fs::directory_iterator());
    auto again = interceptedExchange(port, address + ":443", address, root(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(again.handshakeSucceeded) << again.error;
    EXPECT_EQ(parseResponse(again.response).status, 200);
    EXPECT_EQ(std::distance(fs::directory_iterator(caFolder.path() / "Generated"), fs::directory_iterator()), before);
}

TEST_F(InterceptionTest, AnswersBadGatewayWhenTheRealServerIsNotTrusted) {
    SKIP_UNLESS_PORT_443();
    const std::string address = "127.0.0.52";
    // strangerCA is not in SSL_CERT_FILE, so the proxy rejects the origin's certificate.
    TestCertificateAuthority strangerCA;
    Origin443 origin(address, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", strangerCA.serverContext({}, {address}));
    startProxy(RunningProxy::emptyConfiguration());
    auto exchange = interceptedExchange(port, address + ":443", address, root(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client's handshake is with the proxy and still succeeds; only the upstream side fails,
    // and the proxy answers 502.
    ASSERT_TRUE(exchange.handshakeSucceeded) << exchange.error;
    EXPECT_EQ(parseResponse(exchange.response).status, 502);
    // The origin may have seen no connection at all, or a connection that carried no request
    // before the proxy dropped it.
    EXPECT_TRUE(origin.requests().empty() || origin.requests()[0].empty());
}

TEST_F(InterceptionTest, AppliesTheRulesToDecryptedRequests) {
    TestOrigin origin(TestOrigin::fixed("from the dev server"));
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    // The rules see "https://" + the CONNECT host + the target; a rule to an http target is
    // sent on without TLS.
    configuration.forwardRuleGroups = {
        ForwardRuleGroup(Uuid::random(), "g", "https://www.rules.test/api http://127.0.0.1:" + std::to_string(origin.port()) + "/v2",
                         std::nullopt, true)};
    configuration.additionalHeaders = {
        HTTPHeader(Uuid::random(), "", "", "X-Injected: yes", HeaderInjectionStage::response, true, {})};
    // The mock rule matches the rules.test/mocked URL and answers 201 with the JSON body without
    // contacting any origin.
    configuration.mockRules = {MockRule{Uuid::random(), "rules.test/mocked", "", "201", R"({"mock":true})", true}};
    startProxy(configuration);

    auto forwarded = interceptedExchange(port, "www.rules.test:443", "www.rules.test", root(),
                                         "GET /api/items HTTP/1.1\r\nHost: www.rules.test\r\n\r\n");
    ASSERT_TRUE(forwarded.handshakeSucceeded) << forwarded.error;
    auto response = parseResponse(forwarded.response);
    EXPECT_EQ(response.body, "from the dev server");
    EXPECT_EQ(response.header("X-Injected"), "yes");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(requestLine(origin.requests()[0]), "GET /v2/items HTTP/1.1");
    auto intercepted = recorder.waitFor(ProxyEvent::Kind::interceptedHTTPS);
    ASSERT_TRUE(intercepted);
    // The event keeps the CONNECT host, while the path is the rewritten one.
    EXPECT_EQ(intercepted->host, "www.rules.test");  // the CONNECT host, though a rule sent it elsewhere
    EXPECT_EQ(intercepted->path, "/v2/items");

    // A sibling host takes the cached wildcard leaf and the mock answers locally.
    auto mocked = interceptedExchange(port, "api.rules.test:443", "api.rules.test", root(),
                                      "GET /mocked HTTP/1.1\r\nHost: api.rules.test\r\n\r\n");
    ASSERT_TRUE(mocked.handshakeSucceeded) << mocked.error;
    EXPECT_FALSE(forwarded.leafDigest.empty());
    EXPECT_EQ(mocked.leafDigest, forwarded.leafDigest) << "the sibling got a leaf of its own";
    EXPECT_EQ(parseResponse(mocked.response).status, 201);
    EXPECT_EQ(parseResponse(mocked.response).body, R"({"mock":true})");
    // Still one request at the origin: the mocked exchange was answered by the proxy itself.
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(InterceptionTest, RecordsTheDecryptedExchangeInTheTrafficLog) {
    TestOrigin origin(TestOrigin::fixed("decrypted"));
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    const std::string originPort = std::to_string(origin.port());
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "https://www.log.test/api http://127.0.0.1:" + originPort + "/v2", std::nullopt, true)};
    startProxy(configuration);
    auto exchange = interceptedExchange(port, "www.log.test:443", "www.log.test", root(),
                                        "GET /api/items?q=1 HTTP/1.1\r\nHost: www.log.test\r\n\r\n");
    ASSERT_TRUE(exchange.handshakeSucceeded) << exchange.error;
    ASSERT_EQ(parseResponse(exchange.response).body, "decrypted");

    auto records = finishedExchanges(*server->exchangeLog(), 1);
    // One record for the decrypted request; the CONNECT that carried it adds no record.
    ASSERT_EQ(records.size(), 1u) << "the CONNECT itself is not a record of its own";
    const auto& record = *records[0];
    EXPECT_EQ(record.kind, ExchangeKind::https);
    EXPECT_EQ(record.method, "GET");
    EXPECT_EQ(record.url, "https://www.log.test/api/items?q=1");
    // url is what the client asked for, and target is where the forward rule sent it, with the
    // query kept.
    EXPECT_EQ(record.target, "http://127.0.0.1:" + originPort + "/v2/items?q=1");
    EXPECT_EQ(record.status, 200);
    EXPECT_EQ(record.responseBody.data, "decrypted");
    std::vector<std::string> types;
    for (const auto& rule : record.rules) types.push_back(rule.type);
    // The interception itself is listed as a rule, before the forward rule that rewrote the
    // target.
    EXPECT_EQ(types, (std::vector<std::string>{"interception", "forward"}));
    EXPECT_EQ(record.outcome, ExchangeOutcome::completed);
}

TEST_F(InterceptionTest, TunnelsAnApplicationThatIsNotSelected) {
    SKIP_UNLESS_PORT_443();
    RefusingAddress refusing("127.0.0.56", 443);
    if (!refusing.error().empty()) GTEST_SKIP() << refusing.error();
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    // The proxy intercepts only for the named applications; curl is not among them, so its CONNECT
    // becomes a plain tunnel.
    configuration.sourceApps = "SomeOtherBrowser";
    startProxy(configuration);
    // curl is the client (this process would be the proxy's own): resolved, and not selected.
    auto curl = ProcessRunner::run("/usr/bin/curl", {"-s", "-o", "/dev/null", "--max-time", "10", "-p", "-x",
                                                     "http://127.0.0.1:" + std::to_string(port), "https://127.0.0.56:443/"});
    EXPECT_NE(curl.exitStatus, 0);  // a plain tunnel to 127.0.0.56:443, which refuses
    EXPECT_TRUE(recorder.waitFor(ProxyEvent::Kind::failure));
    // An empty Generated folder shows no leaf was minted for the tunnelled host.
    EXPECT_TRUE(fs::is_empty(caFolder.path() / "Generated"));
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::interceptedHTTPS), 0u);
}

TEST_F(InterceptionTest, TunnelsEveryPortButFourFortyThree) {
    // The echo server listens on an ephemeral port; a CONNECT to any port other than 443 is
    // tunnelled without TLS.
    TCPEchoServer echo("hello\n");
    startProxy(RunningProxy::emptyConfiguration());
    RawClient client(port);
    const std::string authority = "127.0.0.1:" + std::to_string(echo.port());
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
    // The greeting arrives straight after the acceptance, so the bytes come from the server itself
    // and not from a TLS handshake by the proxy.
    EXPECT_EQ(client.readUntil("\n"), "hello\n");  // the echo server's own greeting, not TLS
    client.send("ping");
    EXPECT_EQ(client.readExactly(4), "ping");
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::interceptedHTTPS), 0u);
    EXPECT_TRUE(fs::is_empty(caFolder.path() / "Generated"));  // nothing was minted
}

TEST_F(InterceptionTest, AClientHelloSentWithTheConnectHeadGetsItsHandshake) {
    TestOrigin origin(TestOrigin::fixed("behind the hello"));
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "https://app.intercept.test http://127.0.0.1:" + std::to_string(origin.port()), std::nullopt, true)};
    startProxy(std::move(configuration));

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), root().c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_tlsext_host_name(ssl.get(), "app.intercept.test");
    SSL_set1_host(ssl.get(), "app.intercept.test");
    // The ClientHello is made in memory first, so that it can go out in the CONNECT's packet.
    BIO* output = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), output);
    ASSERT_EQ(SSL_connect(ssl.get()), -1);
    char* hello = nullptr;
    const long helloSize = BIO_get_mem_data(output, &hello);
    ASSERT_GT(helloSize, 0);
    RawClient client(port);
    client.send("CONNECT app.intercept.test:443 HTTP/1.1\r\nHost: app.intercept.test:443\r\n\r\n" +
                std::string(hello, size_t(helloSize)));
    // readExactly takes just the acceptance head, leaving the proxy's handshake reply unread for
    // the TLS object.
    ASSERT_EQ(client.readExactly(accepted.size()), accepted);
    // BIO_NOCLOSE leaves the descriptor to the RawClient that opened it; swapping in the socket
    // BIO lets the handshake continue where it paused.
    BIO* socket = BIO_new_socket(client.fd(), BIO_NOCLOSE);
    SSL_set_bio(ssl.get(), socket, socket);
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << "no handshake within the client's timeout";
    const std::string request = "GET /x HTTP/1.1\r\nHost: app.intercept.test\r\n\r\n";
    SSL_write(ssl.get(), request.data(), int(request.size()));
    std::string response;
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) response.append(buffer, size_t(n));
    EXPECT_EQ(tlsReadEnd(ssl.get(), n), ReadEnd::endOfStream);
    ERR_clear_error();
    EXPECT_EQ(parseResponse(response).body, "behind the hello");
}

TEST_F(InterceptionTest, ReportsAClientThatRejectsTheCertificate) {
    startProxy(RunningProxy::emptyConfiguration());
    // A client that trusts another root aborts the handshake with an alert.
    auto exchange = interceptedExchange(port, "127.0.0.1:443", "127.0.0.1", upstreamCA.rootPath(),
                                        "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(exchange.handshakeSucceeded);
    auto failure = recorder.waitFor(ProxyEvent::Kind::failure);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->message.find("unknown ca"), std::string::npos) << failure->message;
}

TEST_F(InterceptionTest, InterceptsWhenTheApplicationIsSelectedOrUnresolved) {
    SKIP_UNLESS_PORT_443();
    const std::string address = "127.0.0.53";
    Origin443 origin(address, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", upstreamCA.serverContext({}, {address}));
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    // The names listed here match this test process, so the CONNECT is intercepted.
    configuration.sourceApps = "ProxyServerTests";
    startProxy(configuration);
    auto exchange = interceptedExchange(port, address + ":443", address, root(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(exchange.handshakeSucceeded) << exchange.error;
    EXPECT_EQ(parseResponse(exchange.response).body, "ok");
}

TEST_F(InterceptionTest, FallsBackToATunnelWhenNoCertificateCanBeHad) {
    RecordingTool openssl(caFolder.path(), "openssl");
    // The fake openssl exits with status 1 and this text on standard error, so the authority can
    // mint no leaf.
    openssl.respond(1, "", "unable to load CA private key");
    // A working tunnel on port 443 needs that port of a loopback address of the test's own.
    const bool root = allowPrivilegedLoopbackPorts().empty();
    const std::string address = "127.0.0.54";
    std::optional<Origin443> echo;  // answers the tunnelled bytes with a fixed text
    if (root) echo.emplace(address, "echoed");
    startProxy(RunningProxy::emptyConfiguration(), openssl.path());
    RawClient client(port);
    client.send("CONNECT " + address + ":443 HTTP/1.1\r\nHost: " + address + ":443\r\n\r\n");
    auto failure = recorder.waitFor(ProxyEvent::Kind::failure);
    ASSERT_TRUE(failure);
    // rfind(prefix, 0) == 0 checks that the message begins with the fallback prefix; the tool's
    // error text must also appear in it.
    EXPECT_EQ(failure->message.rfind(HTTPSInterceptHandler::fallbackMessagePrefix, 0), 0u) << failure->message;
    EXPECT_NE(failure->message.find("执行失败：unable to load CA private key"), std::string::npos);
    if (root) {
        EXPECT_EQ(client.readUntil("\r\n\r\n"), accepted);
        // After the fallback the tunnel carries raw bytes to the origin, which answers them with
        // its fixed text.
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // plain bytes: nobody plays TLS here
        EXPECT_EQ(client.readAll(), "echoed");
        EXPECT_EQ(requestLine(echo->requests().at(0)), "GET / HTTP/1.1");
    }
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::interceptedHTTPS), 0u);
}

TEST_F(InterceptionTest, SkipsAQueuedCertificateWhoseClientLeft) {
    // An openssl that logs its arguments, holds until the gate opens, then fails.
    const fs::path log = caFolder.path() / "calls.log";
    const fs::path gate = caFolder.path() / "gate";
    const fs::path tool = caFolder.path() / "openssl";
    // The script appends its arguments to the log, waits until the gate file exists, then exits
    // with status 1.
    std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\n"
                        << "while [ ! -e '" << gate.string() << "' ]; do sleep 0.02; done\nexit 1\n";
    fs::permissions(tool, fs::perms::owner_all);
    startProxy(RunningProxy::emptyConfiguration(), tool.string());
    auto logged = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto lines = [&] {
        const std::string text = logged();
        return std::count(text.begin(), text.end(), '\n');
    };
    auto connect = [&](RawClient& client, const std::string& address) {
        client.send("CONNECT " + address + ":443 HTTP/1.1\r\nHost: " + address + ":443\r\n\r\n");
    };

    // Every mint worker busy (nobody listens on these addresses: the fallback tunnels fail too).
    std::vector<std::unique_ptr<RawClient>> busy;
    // Four CONNECTs to addresses nobody listens on; the test then waits until four calls are
    // logged, all held at the gate.
    for (int i = 1; i <= 4; ++i) {
        busy.push_back(std::make_unique<RawClient>(port));
        connect(*busy.back(), "127.0.0.6" + std::to_string(i));
    }
    // Polls for up to about five seconds, 500 tries of 10 ms, for the four logged calls.
    for (int i = 0; i < 500 && lines() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(lines(), 4) << logged();

    RawClient leaving(port);
    connect(leaving, "127.0.0.65");
    // The fifth client queues a CONNECT and shuts down its write side; the proxy is expected to
    // notice and close it.
    leaving.shutdownWrite();
    EXPECT_TRUE(leaving.waitForClose()) << "the proxy noticed the client leave";

    // Opening the gate lets every held call fail, which frees the queue.
    std::ofstream(gate).put('\n');
    RawClient later(port);
    connect(later, "127.0.0.66");
    ASSERT_TRUE(recorder.waitFor([](const ProxyEvent& e) {
        return e.kind == ProxyEvent::Kind::failure && e.message.find("127.0.0.66") != std::string::npos;
    }, std::chrono::seconds(30)));
    EXPECT_EQ(logged().find("127.0.0.65"), std::string::npos) << logged();
}

TEST(InterceptionStart, MakesTheRootFirstAndBindsNothingWhenThatFails) {
    TempDir temp;
    RecordingTool openssl(temp.path(), "openssl");
    openssl.respond(1, "", "no entropy");
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    configuration.listenPort = 0;
    configuration.interceptHTTPS = true;
    EventRecorder recorder;
    ProxyServer failing(configuration, recorder.handler(), 1);
    failing.setCertificateAuthority(
        std::make_shared<CertificateAuthority>(temp.path() / "ca", std::make_shared<InertTrustStore>(), openssl.path()));
    // start() creates the root first; when openssl fails, it throws before binding, so there is no
    // port and no listening event.
    EXPECT_THROW(failing.start(), CertificateAuthorityError);
    EXPECT_FALSE(failing.listenPort());
    EXPECT_EQ(recorder.count(ProxyEvent::Kind::listening), 0u);
    // The single call is the failed attempt to create the root.
    EXPECT_EQ(openssl.calls().size(), 1u);
    failing.stop();

    // With interception off the root is not needed.
    configuration.interceptHTTPS = false;
    ProxyServer plain(configuration, recorder.handler(), 1);
    plain.setCertificateAuthority(
        std::make_shared<CertificateAuthority>(temp.path() / "ca", std::make_shared<InertTrustStore>(), openssl.path()));
    plain.start();
    EXPECT_TRUE(plain.listenPort());
    // Still one call: with interception off, start() does not try to create the root.
    EXPECT_EQ(openssl.calls().size(), 1u);
    plain.stop();
}

} // namespace
} // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST(InterceptionServe, QuorvelctlServeInterceptsLikeTheApp) {
    SKIP_UNLESS_PORT_443();
    const std::string address = "127.0.0.55";
    TestCertificateAuthority upstreamCA;
    Origin443 origin(address, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nserv", upstreamCA.serverContext({}, {address}));
    TempDir home;
    // The serve process finds its certificates under XDG_DATA_HOME; installing the shared test
    // root there gives the client a root it can trust.
    const fs::path certificates = home.path() / "data" / "quorvel" / "Certificates";
    installSharedTestRoot(certificates);
    const fs::path config = home.path() / "config.json";
    std::ofstream(config) << R"({"schemaVersion":1,"appIdentifier":"com.ostrevane.quorvel","forwardRuleGroups":[],)"
                             R"("headerRules":[],"corsRules":[],"mockRules":[],"sourceApps":"",)"
                             R"("http2WithClients":false})"; // the client offers h2 but speaks HTTP/1.1

    // Port 0 asks for an ephemeral port, which the process reports in its first JSON event.
    ServeProcess serve({"--config", config.string(), "--port", "0"},
                       {{"XDG_DATA_HOME", (home.path() / "data").string()},
                        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                        {"SSL_CERT_FILE", upstreamCA.rootPath().string()}});
    auto listening = serve.nextEvent();
    ASSERT_EQ(listening["event"], "listening") << listening;
    auto exchange = interceptedExchange(uint16_t(listening["port"].get<int>()), address + ":443", address,
                                        certificates / "quorvelRootCA.pem", "GET /s?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(exchange.handshakeSucceeded) << exchange.error;
    EXPECT_EQ(parseResponse(exchange.response).body, "serv");
    // Each event is one JSON object; after the exchange the tunnel event comes first, then the
    // interception event.
    EXPECT_EQ(serve.nextEvent(), (nlohmann::json{{"event", "tunnel"}, {"host", address}, {"port", 443}}));
    EXPECT_EQ(serve.nextEvent(),
              (nlohmann::json{{"event", "interceptedHTTPS"}, {"host", address}, {"method", "GET"}, {"path", "/s?q=1"}}));
    // SIGTERM must end the process with exit status 0.
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

} // namespace
} // namespace quorvel::test
