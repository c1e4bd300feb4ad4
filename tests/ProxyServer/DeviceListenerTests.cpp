// Devices on the local network: a second machine (a network namespace joined by a veth pair)
// uses the device listener. Every address here is private to the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "ProxyTestSupport.hpp"
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "support/PrivateNetwork.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestCertificates.hpp"
#include "support/TestPaths.hpp"

namespace quorvel::test {
namespace {

// Several expectations below write this port as 8888 in literals (Host headers, the failure
// message), so they depend on that default.
constexpr uint16_t devicePort = DeviceAccess::defaultPort;

/// Sends `bytes` and reads until the peer closes (or the socket's timeout).
std::string exchangeOn(int fd, const std::string& bytes) {
    // A negative descriptor, meaning the connect failed, reads as an empty answer, the same as a
    // connection the server closed at accept.
    if (fd < 0) return {};
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test
        // process. A failed send stops sending, but whatever the server already sent is still
        // read.
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
    }
    // Reading ends when recv returns 0 (the peer closed) or an error, which includes the socket's
    // timeout. The descriptor is always closed before returning, so the caller gives up ownership
    // of it.
    std::string received;
    char buffer[16384];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, size_t(n));
    ::close(fd);
    return received;
}

ForwardRuleGroup forwardGroup(std::string rulesText) {
    // Wraps the rule text in a group with a fresh id and the name "g". The remaining arguments are
    // the same for every test.
    return ForwardRuleGroup(Uuid::random(), "g", std::move(rulesText), std::nullopt, true);
}

/// This machine runs the proxy with the device listener on; the tests act as a phone.
class DeviceListenerTest : public ::testing::Test {
protected:
    // DeviceNetwork::shared returns null and fills `why` when the namespace and veth pair cannot
    // be set up. In that case the test is skipped before any certificate work is done.
    void SetUp() override {
        std::string why;
        network = DeviceNetwork::shared(why);
        if (!network) GTEST_SKIP() << "needs a private network namespace with a veth pair: " << why;
        installSharedTestRoot(caFolder.path());
        // The shared test root is installed into the temporary folder before the authority is
        // built, so the authority loads that root instead of creating its own.
        authority = std::make_shared<CertificateAuthority>(caFolder.path(), std::make_shared<InertTrustStore>());
    }
    void TearDown() override {
        // The server is stopped only if one was started. Tests that stop and reset it themselves
        // leave it null.
        if (server) server->stop();
    }
    static ProxyConfiguration configuration() {
        auto configuration = RunningProxy::emptyConfiguration();
        configuration.devices = {true, devicePort, {"10.77.0.0/24", "fd77::/64"}};
        return configuration;
    }
    void start(ProxyConfiguration configuration) {
        // Port 0 lets the system pick the loopback port, which is read back after start. The
        // device port stays fixed.
        configuration.listenPort = 0;
        server = std::make_unique<ProxyServer>(std::move(configuration), recorder.handler(), 2);
        server->setCertificateAuthority(authority);
        server->start();
        // The optional is dereferenced directly, so a failed loopback bind ends the test here.
        port = *server->listenPort();
    }
    /// One request from the phone at `source` to the device listener.
    std::string fromDevice(const std::string& request, const std::string& source = DeviceNetwork::deviceAddress) {
        // An address containing ':' is IPv6, so the connection goes to the host's IPv6 address. A
        // socket cannot connect across address families.
        const bool v6 = source.find(':') != std::string::npos;
        return exchangeOn(network->connect(source, v6 ? DeviceNetwork::hostAddress6 : DeviceNetwork::hostAddress, devicePort),
                          request);
    }
    std::filesystem::path root() const { return caFolder.path() / "quorvelRootCA.pem"; }

    DeviceNetwork* network = nullptr;
    TempDir caFolder;
    std::shared_ptr<CertificateAuthority> authority;
    EventRecorder recorder;
    std::unique_ptr<ProxyServer> server;
    uint16_t port = 0;
};

/// An origin on the phone's network (not this machine).
std::unique_ptr<TestOrigin> originOnTheNetwork(DeviceNetwork& network, const std::string& body) {
    std::unique_ptr<TestOrigin> origin;
    // The origin is created inside the phone's namespace so it binds to the phone's address. It is
    // assigned inside the lambda and returned once run has come back.
    network.run([&] {
        origin = std::make_unique<TestOrigin>(TestOrigin::fixed(body),
                                              TestOrigin::Options{.address = DeviceNetwork::deviceAddress});
    });
    return origin;
}

TEST_F(DeviceListenerTest, AdmitsTheAllowedNetworksAndClosesAnyOtherClientAtAccept) {
    start(configuration());
    auto lan = originOnTheNetwork(*network, "from the lan");
    // The origin sits at the phone's own address, so a correct body proves the device listener
    // forwarded the request onward.
    const std::string url = "http://10.77.0.2:" + std::to_string(lan->port()) + "/page";
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: 10.77.0.2\r\n\r\n";

    EXPECT_EQ(parseResponse(fromDevice(request)).body, "from the lan");
    // The same request comes from the phone's IPv6 address, which is inside fd77::/64.
    EXPECT_EQ(parseResponse(fromDevice(request, DeviceNetwork::deviceAddress6)).body, "from the lan");
    // 10.88.0.0/24 is one of this machine's networks too, but not on the list.
    EXPECT_EQ(fromDevice(request, DeviceNetwork::otherDeviceAddress), "");
    // A second refusal from the same address is counted below but produces no second failure
    // event.
    EXPECT_EQ(fromDevice(request, DeviceNetwork::otherDeviceAddress), "");
    // Only the two admitted requests reached the origin; the refused connections never got past
    // accept.
    EXPECT_EQ(lan->requests().size(), 2u);

    auto status = server->deviceStatus();
    EXPECT_EQ(status.port, devicePort);
    EXPECT_EQ(status.refusedConnections, 2u);
    EXPECT_EQ(status.allowedNetworks, (std::vector<std::string>{"10.77.0.0/24", "fd77::/64"}));
    std::vector<std::string> seen;
    for (const auto& device : status.devicesLastHour) seen.push_back(device.address);
    // The IPv6 request came second and is listed first, so the newest device comes first.
    EXPECT_EQ(seen, (std::vector<std::string>{"fd77::2", "10.77.0.2"}));
    // Refusals are logged once a minute per address, not once per connection.
    size_t logged = 0;
    // Failure events are counted by whether their message names the refused address.
    for (const auto& event : recorder.events())
        if (event.kind == ProxyEvent::Kind::failure && event.message.find("10.88.0.2") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1u);

    // The traffic log names the device as the client.
    auto records = finishedExchanges(*server->exchangeLog(), 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->app, "device 10.77.0.2");
    EXPECT_EQ(records[1]->app, "device fd77::2");
}

TEST_F(DeviceListenerTest, WithoutAListThisMachinesOwnNetworksAreAllowed) {
    auto setting = configuration();
    setting.devices.allowedNetworks.clear();
    start(setting);
    auto allowed = server->deviceStatus().allowedNetworks;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), "10.77.0.0/24"), allowed.end());
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), "10.88.0.0/24"), allowed.end());
    // An origin-form "/" sent to the device listener gets the set-up page, whatever the Host
    // header says.
    EXPECT_EQ(parseResponse(fromDevice("GET / HTTP/1.1\r\nHost: x\r\n\r\n", DeviceNetwork::otherDeviceAddress)).status, 200);
}

TEST_F(DeviceListenerTest, ServesTheSetUpPageAndTheRootCertificateOnly) {
    start(configuration());
    auto page = parseResponse(fromDevice("GET / HTTP/1.1\r\nHost: 10.77.0.1:8888\r\n\r\n"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("quorvel-root.crt"), std::string::npos);
    // No external resources: nothing but the two downloads is linked.
    EXPECT_EQ(page.body.find("http://"), std::string::npos);
    EXPECT_EQ(page.body.find("https://"), std::string::npos);

    auto crt = parseResponse(fromDevice("GET /quorvel-root.crt HTTP/1.1\r\nHost: 10.77.0.1:8888\r\n\r\n"));
    EXPECT_EQ(crt.status, 200);
    EXPECT_EQ(crt.header("content-type"), "application/x-x509-ca-cert");
    const auto der = caFolder.path() / "downloaded.crt";
    std::ofstream(der, std::ios::binary) << crt.body;
    // The downloaded body is written out as DER and openssl computes its SHA-256 fingerprint, with
    // a 30-second limit.
    auto parsed = ProcessRunner::run("/usr/bin/openssl", {"x509", "-inform", "DER", "-in", der.string(), "-noout",
                                                          "-fingerprint", "-sha256"}, {}, {}, std::chrono::seconds(30));
    ASSERT_TRUE(parsed.succeeded()) << parsed.combinedOutput();
    // The page shows the same fingerprint openssl computes ("sha256 Fingerprint=AB:CD:…").
    const std::string fingerprint = parsed.standardOutput.substr(parsed.standardOutput.find('=') + 1, 95);
    EXPECT_NE(page.body.find(fingerprint), std::string::npos) << fingerprint;

    // Through the proxy (loopback and device alike): the PEM, and nothing of the key.
    auto pem = parseResponse(roundTrip(port, "GET http://quorvel.setup/quorvel-root.pem HTTP/1.1\r\nHost: quorvel.setup\r\n\r\n"));
    EXPECT_EQ(pem.status, 200);
    EXPECT_EQ(pem.header("content-type"), "application/x-pem-file");
    // rfind with position 0 checks that the body starts with the marker.
    EXPECT_EQ(pem.body.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(pem.body.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(parseResponse(fromDevice("GET http://quorvel.setup/ HTTP/1.1\r\nHost: quorvel.setup\r\n\r\n")).status, 200);

    // The key file, a path that climbs out of the folder, and an unrelated system path all get
    // 404. Only the listed downloads are served.
    for (const std::string path : {"/quorvelRootCA.key", "/../quorvelRootCA.pem", "/etc/passwd"})
        EXPECT_EQ(parseResponse(fromDevice("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")).status, 404) << path;
    // The set-up listener answers only GET; a POST with a body gets 405.
    EXPECT_EQ(parseResponse(fromDevice("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")).status, 405);
}

TEST_F(DeviceListenerTest, RefusesEveryDoorToThisMachineUnlessARuleSendsTheRequestThere) {
    TestOrigin local(TestOrigin::fixed("local service"));
    TestOrigin local6(TestOrigin::fixed("local service"), TestOrigin::Options{.ipv6 = true});
    // This origin listens on the host's own address in the device network, the address the device
    // listener itself uses.
    TestOrigin onOwnAddress(TestOrigin::fixed("own address"), TestOrigin::Options{.address = DeviceNetwork::hostAddress});
    auto setting = configuration();
    // The rule sends shop.example.com to the loopback origin, which the last part of the test
    // reaches.
    setting.forwardRuleGroups = {forwardGroup("shop.example.com http://127.0.0.1:" + std::to_string(local.port()))};
    start(setting);
    const std::string p = std::to_string(local.port());
    const struct {
        std::string hostPort;
    } doors[] = {
        {"127.0.0.1:" + p},
        {"127.0.0.2:" + p},
        {"localhost:" + p},
        {"[::1]:" + std::to_string(local6.port())},
        {"[::ffff:127.0.0.1]:" + p},
        {"0.0.0.0:" + p},
        {"10.77.0.1:" + std::to_string(onOwnAddress.port())},
        {"10.88.0.1:" + std::to_string(onOwnAddress.port())},
        {"[fd77::1]:" + p},
        {"169.254.10.20:80"},
        {"[fe80::1]:80"},
        {"127.0.0.1:" + std::to_string(port)},  // the loopback listener
        {"127.1:" + p},                         // a name the resolver turns into 127.0.0.1
    };
    for (const auto& door : doors) {
        auto plain = parseResponse(fromDevice("GET http://" + door.hostPort + "/ HTTP/1.1\r\nHost: " + door.hostPort + "\r\n\r\n"));
        EXPECT_EQ(plain.status, 403) << door.hostPort;
        EXPECT_NE(plain.body.find("设备的请求不能访问本机"), std::string::npos) << door.hostPort;
        // The refusal body must contain the expected text on exactly one line, ending with one
        // newline.
        EXPECT_EQ(std::count(plain.body.begin(), plain.body.end(), '\n'), 1) << door.hostPort;
        auto tunnel = parseResponse(fromDevice("CONNECT " + door.hostPort + " HTTP/1.1\r\nHost: " + door.hostPort + "\r\n\r\n"));
        EXPECT_EQ(tunnel.status, 403) << "CONNECT " << door.hostPort;
    }
    // The device listener itself: a tunnel to it is refused; a plain request gets the set-up page.
    EXPECT_EQ(parseResponse(fromDevice("CONNECT 10.77.0.1:8888 HTTP/1.1\r\nHost: 10.77.0.1:8888\r\n\r\n")).status, 403);
    auto itself = parseResponse(fromDevice("GET http://10.77.0.1:8888/ HTTP/1.1\r\nHost: 10.77.0.1:8888\r\n\r\n"));
    EXPECT_EQ(itself.header("content-type"), "text/html; charset=utf-8");
    // None of the local origins saw any of the refused requests.
    EXPECT_EQ(local.requests().size(), 0u);
    EXPECT_EQ(local6.requests().size(), 0u);
    EXPECT_EQ(onOwnAddress.requests().size(), 0u);

    // The rule's exception: forwarding a site to a local service is the point of the feature.
    auto forwarded = parseResponse(fromDevice("GET http://shop.example.com/cart HTTP/1.1\r\nHost: shop.example.com\r\n\r\n"));
    EXPECT_EQ(forwarded.body, "local service");
    // A client on this machine is not a device: the same address is its own to reach.
    EXPECT_EQ(parseResponse(roundTrip(port, "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: x\r\n\r\n")).body,
              "local service");
}

TEST_F(DeviceListenerTest, TheSelectionCoversDevicesThroughTheDevicesToken) {
    auto lan = originOnTheNetwork(*network, "real answer");
    const std::string url = "http://10.77.0.2:" + std::to_string(lan->port()) + "/mocked";
    for (const auto& [selection, expected] : std::vector<std::pair<std::string, int>>{
             {"", 201}, {"devices", 201}, {"firefox\ndevices", 201}, {"device 10.77.0.2", 201}, {"firefox", 200}, {"device", 200}}) {
        auto setting = configuration();
        setting.sourceApps = selection;
        setting.mockRules = {MockRule{Uuid::random(), "/mocked", "", "201", "{}", true}};
        // Each case starts a new server on the same fixed device port, so the previous one is
        // stopped and reset first; otherwise the device port would still be taken.
        start(setting);
        EXPECT_EQ(parseResponse(fromDevice("GET " + url + " HTTP/1.1\r\nHost: 10.77.0.2\r\n\r\n")).status, expected)
            << "selection: " << selection;
        server->stop();
        // Resetting leaves TearDown nothing to stop.
        server.reset();
    }
}

/// A TLS session over a CONNECT the phone sends, trusting only `root`.
std::string interceptedFromDevice(int fd, const std::string& host, const std::filesystem::path& root,
                                  const std::string& request) {
    // A descriptive string is returned instead of failing, so the caller's expectation prints what
    // went wrong.
    if (fd < 0) return "no connection";
    const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    auto head = receiveHead(fd);
    // Anything but a 200 to the CONNECT ends the exchange before TLS starts.
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        ::close(fd);
        return "CONNECT answered: " + head;
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), root.c_str(), nullptr);
    // Only `root` is trusted, and SSL_set1_host makes verification also check the name. A
    // completed handshake therefore shows that the proxy presented a certificate for `host` issued
    // under this root.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    // SNI tells the proxy which host the certificate must name.
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
    SSL_set_fd(ssl.get(), fd);
    std::string result;
    if (SSL_connect(ssl.get()) == 1) {
        // The caller's request carries Connection: close, so the read loop ends when the server
        // closes the session.
        SSL_write(ssl.get(), request.data(), int(request.size()));
        char buffer[16384];
        int n;
        while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) result.append(buffer, size_t(n));
    } else {
        result = "handshake failed";
    }
    // The OpenSSL error queue belongs to the thread, so it is cleared to keep a failure here from
    // showing up in later calls. The unique_ptrs free the SSL before its context, and the socket
    // is closed explicitly.
    ERR_clear_error();
    ::close(fd);
    return result;
}

/// One GET over HTTP/2 inside a CONNECT the phone sends (browsers speak h2 to intercepted
/// sites): the answer's status and body, status 0 when h2 was not agreed or no answer came.
std::pair<int, std::string> http2FromDevice(int fd, const std::string& host, const std::filesystem::path& root,
                                            const std::string& path) {
    struct Exchange {
        int status = 0;
        std::string body;
        bool closed = false;
    } exchange;
    if (fd < 0) return {0, "no connection"};
    const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    if (receiveHead(fd).rfind("HTTP/1.1 200", 0) != 0) {
        ::close(fd);
        return {0, "CONNECT refused"};
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), root.c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // An ALPN list is length-prefixed, so "\x02h2" offers just "h2". The -1 leaves out the string
    // literal's terminating zero.
    static const unsigned char protocols[] = "\x02h2";
    SSL_CTX_set_alpn_protos(context.get(), protocols, sizeof protocols - 1);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
    SSL_set_fd(ssl.get(), fd);
    const unsigned char* agreed = nullptr;
    unsigned int agreedLength = 0;
    if (SSL_connect(ssl.get()) == 1) SSL_get0_alpn_selected(ssl.get(), &agreed, &agreedLength);
    // `agreed` stays null when the handshake failed or no protocol was chosen, and the length is
    // then taken as 0, so the comparison fails.
    if (std::string(reinterpret_cast<const char*>(agreed), agreed ? agreedLength : 0) != "h2") {
        ERR_clear_error();
        ::close(fd);
        return {0, "h2 not agreed"};
    }
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    // Each callback gets `&exchange` as its user pointer, the value passed to
    // nghttp2_session_client_new.
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t nameLength, const uint8_t* value,
                      size_t valueLength, uint8_t, void* user) {
            // Only the :status pseudo-header is kept; every other response header is ignored.
            if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":status")
                static_cast<Exchange*>(user)->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valueLength));
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t length, void* user) {
            static_cast<Exchange*>(user)->body.append(reinterpret_cast<const char*>(data), length);
            return 0;
        });
    // Only one stream is opened, so its close means the whole answer has arrived and the loop can
    // end.
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, [](nghttp2_session*, int32_t, uint32_t, void* user) {
        static_cast<Exchange*>(user)->closed = true;
        return 0;
    });
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, &exchange);
    // The callbacks object can be deleted here because the session keeps its own copy.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    // The nghttp2_nv entries point into these local strings, which stay alive until the request is
    // submitted.
    std::string method = "GET", scheme = "https", authority = host, target = path;
    const std::pair<std::string*, const char*> fields[] = {
        {&method, ":method"}, {&scheme, ":scheme"}, {&authority, ":authority"}, {&target, ":path"}};
    std::vector<nghttp2_nv> nv;
    for (const auto& [value, name] : fields)
        nv.push_back({(uint8_t*)name, (uint8_t*)value->data(), std::strlen(name), value->size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass sends every queued frame, then reads whatever has arrived. The loop ends when the
    // stream closes, on a read or protocol error, or when the 10-second deadline passes.
    while (!exchange.closed && std::chrono::steady_clock::now() < deadline) {
        const uint8_t* out;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session, &out)) > 0) SSL_write(ssl.get(), out, int(n));
        // poll cannot see bytes OpenSSL has already decrypted and buffered, so the socket is only
        // waited on when nothing is pending.
        if (SSL_pending(ssl.get()) == 0) {
            pollfd ready{fd, POLLIN, 0};
            // On a 50 ms timeout the loop goes back to check the deadline and send any frames
            // queued in the meantime.
            if (::poll(&ready, 1, 50) <= 0) continue;
        }
        char buffer[16384];
        const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buffer), size_t(got)) < 0) break;
    }
    nghttp2_session_del(session);
    ERR_clear_error();
    ::close(fd);
    // A status is reported only for a stream that closed, so an answer cut off before the end
    // gives 0.
    return {exchange.closed ? exchange.status : 0, exchange.body};
}

// A device that trusts the root gets HTTPS interception, and the forwarding rule sends the
// intercepted site to a plain local origin. The "devices" selection makes the rules apply to
// device traffic.
TEST_F(DeviceListenerTest, InterceptsForADeviceThatTrustsTheRootAndAppliesTheRules) {
    TestOrigin local(TestOrigin::fixed("developer build"));
    auto setting = configuration();
    setting.interceptHTTPS = true;
    setting.forwardRuleGroups = {forwardGroup("https://shop.example.com http://127.0.0.1:" + std::to_string(local.port()))};
    setting.sourceApps = "devices";
    start(setting);

    auto answer = interceptedFromDevice(network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, devicePort),
                                        "shop.example.com", root(),
                                        "GET /cart HTTP/1.1\r\nHost: shop.example.com\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(answer).body, "developer build") << answer;
    // Inside an intercepted tunnel the same door stays shut.
    auto refused = interceptedFromDevice(network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, devicePort),
                                         "localhost", root(), "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(refused).status, 403) << refused;
    // The same over HTTP/2, whose streams are served as connections of their own.
    auto overH2 = http2FromDevice(network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, devicePort),
                                  "shop.example.com", root(), "/cart");
    EXPECT_EQ(overH2, std::pair(200, std::string("developer build")));
    auto refusedOverH2 = http2FromDevice(
        network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, devicePort), "localhost", root(), "/");
    // Over HTTP/2 the refusal arrives as the stream's :status.
    EXPECT_EQ(refusedOverH2.first, 403) << refusedOverH2.second;
    auto records = finishedExchanges(*server->exchangeLog(), 1);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0]->app, "device 10.77.0.2");
    // Only the HTTP/1.1 and the HTTP/2 forwards reached the local origin; both refusals never left
    // the proxy.
    EXPECT_EQ(local.requests().size(), 2u);
}

TEST_F(DeviceListenerTest, ATakenPortIsAClearErrorAndTheLoopbackListenerStays) {
    // Holding the device port on every IPv4 address makes the proxy's device listener fail to
    // bind.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Earlier connections to the port may linger in TIME_WAIT; a listener still keeps it.
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zero-initialising leaves the address as INADDR_ANY.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(devicePort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    start(configuration());
    // start itself does not throw. The busy port is reported as a failure event while the loopback
    // listener keeps running.
    auto failure = recorder.waitFor(ProxyEvent::Kind::failure);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "设备监听端口 8888 无法使用：已被其他程序占用，请换一个端口");
    EXPECT_FALSE(server->devicePort());
    try {
        // Retrying while the port is still held throws devicePortUnavailable.
        server->applyDeviceSetting();
        ADD_FAILURE() << "no error";
    } catch (const ProxyServerError& error) {
        EXPECT_EQ(error.kind(), ProxyServerError::Kind::devicePortUnavailable);
    }
    EXPECT_EQ(parseResponse(roundTrip(port, "GET http://quorvel.setup/ HTTP/1.1\r\nHost: quorvel.setup\r\n\r\n")).status, 200);
    ::close(holder);
    // Once the holder is closed, the same call binds the device port.
    server->applyDeviceSetting();
    EXPECT_EQ(server->devicePort(), devicePort);
}

// Switching devices off must close the device listener, an open tunnel and a half-sent request
// from the phone, while a loopback client halfway through its own request head is left alone.
TEST_F(DeviceListenerTest, SwitchingOffClosesTheListenerAndEveryDeviceConnection) {
    auto lan = originOnTheNetwork(*network, "from the lan");
    start(configuration());
    // A tunnel to the network, a connection in the middle of a request head, and a local client.
    int tunnel = network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, devicePort);
    const std::string target = "10.77.0.2:" + std::to_string(lan->port());
    const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    ::send(tunnel, connect.data(), connect.size(), MSG_NOSIGNAL);
    EXPECT_EQ(receiveHead(tunnel).rfind("HTTP/1.1 200", 0), 0u);
    int waiting = network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, devicePort);
    ASSERT_GE(waiting, 0);
    ::send(waiting, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    RawClient local(port);
    local.send("GET http://quorvel.setup/ HTTP/1.1\r\n");

    // The setting is changed in a snapshot and stored before applyDeviceSetting, so the apply call
    // acts on what the store holds.
    auto setting = server->configurationStore().snapshot();
    setting.devices.enabled = false;
    server->configurationStore().update(setting);
    server->applyDeviceSetting();

    EXPECT_FALSE(server->devicePort());
    char byte;
    // recv returning 0 (closed) or -1 (reset) shows that the server dropped both device
    // connections.
    EXPECT_LE(::recv(waiting, &byte, 1, 0), 0);
    EXPECT_LE(::recv(tunnel, &byte, 1, 0), 0);
    ::close(waiting);
    ::close(tunnel);
    // A new connection fails because the listener itself is gone.
    EXPECT_LT(network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, devicePort), 0);
    // The loopback client is untouched.
    local.send("Host: quorvel.setup\r\n\r\n");
    EXPECT_EQ(parseResponse(local.readAll()).status, 200);
}

} // namespace
} // namespace quorvel::test

namespace quorvel::test {
namespace {

// The serve command runs in an isolated home with the devices listener on port 8897. A second run
// asking for the same port reports the failure event and exits with status 1, and the first run
// exits with 0 on SIGTERM.
TEST_F(DeviceListenerTest, ServeDevicesOpensTheListenerAndATakenPortEndsTheRun) {
    IsolatedHome home;
    ServeProcess serve({"--port", "0", "--devices", "--devices-port", "8897"});
    ASSERT_TRUE(serve.awaitListening());
    // The device listener opens right after the loopback one says "listening".
    int fd = -1;
    // The device listener opens only after "listening" is reported, so connecting is retried every
    // 20 ms for up to 10 seconds.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         fd < 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        fd = network->connect(DeviceNetwork::deviceAddress, DeviceNetwork::hostAddress, 8897);
    // If no connection was made, exchangeOn returns an empty answer and the content-type check
    // fails.
    auto page = parseResponse(exchangeOn(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");

    ServeProcess second({"--port", "0", "--devices", "--devices-port", "8897"});
    EXPECT_TRUE(second.awaitEvent({{"event", "failure"}, {"message", "设备监听端口 8897 无法使用：已被其他程序占用，请换一个端口"}}));
    EXPECT_EQ(second.wait(), 1);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

} // namespace
} // namespace quorvel::test
