// Reaching upstreams: development servers with certificates of their own, and a proxy behind ours.
#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "support/TestForwardProxy.hpp"

namespace quorvel::test {
namespace {

// Wraps one rule text, in the form "match target", into an enabled group with a fresh id.
ForwardRuleGroup forwardGroup(const std::string& rules) {
    return ForwardRuleGroup(Uuid::random(), "g", rules, std::nullopt, true);
}

// `url` may be absolute for the proxy, while `host` goes into the Host header as given.
std::string plainGet(const std::string& url, const std::string& host) {
    return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

/// This machine's host name when it resolves to a loopback address only through the name
/// service (a name that does not look like loopback), or nothing.
std::optional<std::string> loopbackResolvedHostName() {
    // The zeroed buffer and the size minus one keep the name terminated even if it is truncated. A
    // name that already looks like loopback is not wanted here.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || isLoopbackHostName(name)) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
    const bool loopback = (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    ::freeaddrinfo(found);
    return loopback ? std::optional<std::string>(name) : std::nullopt;
}

// The command the refusal should suggest for loopback upstreams. The host-name test checks that it
// is missing there.
const std::string loopbackHint = "quorvelctl upstream loopback-certificates accept";

// A development server on this machine whose certificate comes from a CA of its own.
class DevServerCertificateTest : public ::testing::Test {
protected:
    // The proxy trusts this CA through SSL_CERT_FILE, but it did not sign the dev server's
    // certificate, so default verification fails.
    TestCertificateAuthority systemRoots;  // what SSL_CERT_FILE names: not the dev server's CA
    ScopedEnvironment trust{"SSL_CERT_FILE", systemRoots.rootPath().string()};
    TestCertificateAuthority devCA;
    // Members are initialized in declaration order, so `hostName` is ready when `devServer` asks
    // for a certificate naming it. Without a resolvable name the certificate names "localhost"
    // twice.
    std::optional<std::string> hostName = loopbackResolvedHostName();
    TestOrigin devServer{TestOrigin::fixed("dev"),
                         {.tls = devCA.serverContext({"localhost", hostName.value_or("localhost")}, {"127.0.0.1"})}};

    /// A GET for dev.test through a proxy whose rule forwards it to https://`host`:port/.
    ParsedResponse fetch(UpstreamTrust upstreamTrust, const std::string& host) {
        // Each call starts its own proxy, so every case runs with only its own trust setting.
        ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
        configuration.forwardRuleGroups = {
            forwardGroup("dev.test/ https://" + host + ":" + std::to_string(devServer.port()) + "/")};
        configuration.upstreamTrust = std::move(upstreamTrust);
        RunningProxy proxy(configuration);
        return parseResponse(proxy.get(plainGet("http://dev.test/a", "dev.test")));
    }
};

TEST_F(DevServerCertificateTest, RefusedByDefaultWithAHintAndAcceptedByEitherSetting) {
    struct Case {
        const char* name;
        UpstreamTrust trust;
        std::string host;
        int status;
    } cases[] = {
        {"default, localhost", {}, "localhost", 502},
        {"default, 127.0.0.1", {}, "127.0.0.1", 502},
        {"extra CA file", {{devCA.rootPath().string()}, false}, "localhost", 200},
        {"loopback switch, localhost", {{}, true}, "localhost", 200},
        {"loopback switch, 127.0.0.1", {{}, true}, "127.0.0.1", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = fetch(c.trust, c.host);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (c.status == 200) {
            EXPECT_EQ(response.body, "dev");
            continue;
        }
        // The existing text first, then which setting would let it through.
        EXPECT_EQ(response.body.rfind("Bad Gateway: ", 0), 0u) << response.body;
        EXPECT_NE(response.body.find("unable to get local issuer certificate"), std::string::npos) << response.body;
        EXPECT_NE(response.body.find(loopbackHint), std::string::npos) << response.body;
        EXPECT_NE(response.body.find("quorvelctl upstream ca add"), std::string::npos) << response.body;
    }
}

TEST_F(DevServerCertificateTest, TheLoopbackSwitchLeavesNamesThatOnlyResolveToLoopbackVerified) {
    // The switch goes by the name the request uses as well as the address: a name like this
    // machine's host name may point anywhere once the name service says so.
    if (!hostName) GTEST_SKIP() << "the host name does not resolve to a loopback address here";
    // With only the loopback switch on, this name is still verified and refused, and the refusal
    // does not suggest the switch. The CA file works because the certificate lists the name.
    auto refused = fetch({{}, true}, *hostName);
    EXPECT_EQ(refused.status, 502) << refused.body;
    EXPECT_EQ(refused.body.find(loopbackHint), std::string::npos) << refused.body;
    // The CA file works for it like for any other upstream.
    EXPECT_EQ(fetch({{devCA.rootPath().string()}, false}, *hostName).status, 200);
}

TEST_F(DevServerCertificateTest, AnUnreadableCAFileIsNamedInTheAnswerAndTheEvents) {
    TempDir dir;
    const std::string notPEM = (dir.path() / "not.pem").string();
    std::ofstream(notPEM) << "not a certificate\n";
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {forwardGroup("dev.test/ https://localhost:" + std::to_string(devServer.port()) + "/")};
    // The unreadable file comes first and the good CA second. The request succeeds, and a failure
    // event with the unreadable path is expected. With only the bad file, the 502 body carries the
    // same message.
    configuration.upstreamTrust.caFiles = {notPEM, devCA.rootPath().string()};
    RunningProxy proxy(configuration);
    // The other file still counts.
    EXPECT_EQ(parseResponse(proxy.get(plainGet("http://dev.test/a", "dev.test"))).status, 200);
    EXPECT_TRUE(proxy.recorder.waitFor([&](const ProxyEvent& e) {
        return e.kind == ProxyEvent::Kind::failure && e.message == "无法读取上游 CA 文件：" + notPEM;
    }));

    configuration.upstreamTrust.caFiles = {notPEM};
    proxy.server->configurationStore().update(configuration);
    auto response = parseResponse(proxy.get(plainGet("http://dev.test/a", "dev.test")));
    EXPECT_EQ(response.status, 502);
    EXPECT_NE(response.body.find("无法读取上游 CA 文件：" + notPEM), std::string::npos) << response.body;
}

// A proxy behind ours, which alone can reach the *.chain.invalid hosts.
class ChainedProxyTest : public ::testing::Test {
protected:
    // The proxy trusts this authority, which signed `secureOrigin`'s certificate, so TLS through
    // the chain can be verified.
    TestCertificateAuthority authority;
    ScopedEnvironment trust{"SSL_CERT_FILE", authority.rootPath().string()};
    TestForwardProxy chain;
    TestOrigin origin{TestOrigin::fixed("plain")};
    // The certificate names only secure.chain.invalid and no address, so verification goes by the
    // name the proxy asks the chain to CONNECT to.
    TestOrigin secureOrigin{TestOrigin::fixed("secure"), {.tls = authority.serverContext({"secure.chain.invalid"}, {})}};

    // `noProxy` is passed to the upstream setting as it is. The forward rule sends fwd.test to the
    // TLS origin through the chained proxy.
    ProxyConfiguration throughChain(std::vector<std::string> noProxy = {}) {
        ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
        configuration.upstreamProxy = {UpstreamProxySetting::Mode::explicitProxy, chain.url(), std::move(noProxy)};
        configuration.forwardRuleGroups = {
            forwardGroup("fwd.test/ https://secure.chain.invalid:" + std::to_string(secureOrigin.port()) + "/")};
        return configuration;
    }
    // The query string lets the tests check that the origin receives the path and query in origin
    // form.
    std::string originURL(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(origin.port()) + "/p?q=1";
    }
};

TEST_F(ChainedProxyTest, PlainTLSAndTunnelsGoThroughTheChainedProxy) {
    RunningProxy proxy(throughChain());
    const std::string port = std::to_string(origin.port());

    // The chain receives the absolute URL, while the origin receives "GET /p?q=1".
    auto plain = parseResponse(proxy.get(plainGet(originURL("origin.chain.invalid"), "origin.chain.invalid:" + port)));
    EXPECT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.body, "plain");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(requestLine(origin.requests()[0]), "GET /p?q=1 HTTP/1.1");

    auto secure = parseResponse(proxy.get(plainGet("http://fwd.test/s", "fwd.test")));
    EXPECT_EQ(secure.status, 200) << secure.body;
    EXPECT_EQ(secure.body, "secure");

    // The origin answers one request and closes, which ends the tunnel (and writes its record).
    RawClient client(proxy.port);
    const std::string authority = "tunnel.chain.invalid:" + port;
    client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(parseResponse(client.readUntil("\r\n\r\n")).status, 200);
    client.send("GET /inside HTTP/1.1\r\nHost: tunnel.chain.invalid\r\n\r\n");
    EXPECT_EQ(parseResponse(client.readAll()).body, "plain");
    ASSERT_TRUE(origin.waitForRequests(2));
    EXPECT_EQ(requestLine(origin.requests()[1]), "GET /inside HTTP/1.1");

    // The chain's three lines, in order: the absolute GET for the plain request, the CONNECT for
    // the TLS forward rule, and the client's tunnel.
    ASSERT_TRUE(chain.waitForRequests(3));
    EXPECT_EQ(chain.requestLines(),
              (std::vector<std::string>{"GET " + originURL("origin.chain.invalid") + " HTTP/1.1",
                                        "CONNECT secure.chain.invalid:" + std::to_string(secureOrigin.port()) + " HTTP/1.1",
                                        "CONNECT " + authority + " HTTP/1.1"}));

    // The traffic log notes the proxy that carried each exchange.
    const std::string carrier = "127.0.0.1:" + std::to_string(chain.port());
    // The tunnel's record is written once the proxy has closed it.
    auto records = proxy.server->exchangeLog()->since(0);
    // Polls every 10 ms, for up to five seconds, until the three records are in the log.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         records.size() < 3 && std::chrono::steady_clock::now() < deadline;
         records = proxy.server->exchangeLog()->since(0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(records.size(), 3u);
    // Every record, plain, TLS and tunnel alike, carries an upstreamProxy rule naming the chain's
    // address.
    for (const auto& record : records) {
        const auto& rules = record->rules;
        EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const ExchangeRule& rule) {
            return rule == ExchangeRule{"upstreamProxy", carrier, {}};
        })) << record->url;
    }
}

TEST_F(ChainedProxyTest, LoopbackTargetsAndTheNoProxyListGoDirect) {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    // The no-proxy list holds this machine's host name and the ".chain.invalid" suffix.
    RunningProxy proxy(throughChain({name, ".chain.invalid"}));
    const std::string port = std::to_string(origin.port());
    // Loopback literals go direct even though they are not on the no-proxy list.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(parseResponse(proxy.get(plainGet(originURL(host), host + ":" + port))).status, 200);
    }
    // A no-proxy entry is tried directly, where the name does not resolve.
    EXPECT_EQ(parseResponse(proxy.get(plainGet(originURL("direct.chain.invalid"), "direct.chain.invalid"))).status, 502);
    // The host-name case runs only where that name resolves to a loopback address.
    if (loopbackResolvedHostName()) {
        EXPECT_EQ(parseResponse(proxy.get(plainGet(originURL(name), std::string(name) + ":" + port))).status, 200);
    }
    // No request of this test reached the chain.
    EXPECT_TRUE(chain.requestLines().empty());
}

TEST_F(ChainedProxyTest, FailuresOfTheChainedProxyAreNamedInThe502) {
    const std::string carrier = "127.0.0.1:" + std::to_string(chain.port());
    {
        SCOPED_TRACE("refused CONNECT");
        // The 502 body names the chained proxy, the CONNECT target with its port, and the chain's
        // status line.
        chain.refuseConnectWith("HTTP/1.1 403 Forbidden");
        RunningProxy proxy(throughChain());
        auto response = parseResponse(proxy.get(plainGet("http://fwd.test/s", "fwd.test")));
        EXPECT_EQ(response.status, 502);
        EXPECT_NE(response.body.find("上游代理 " + carrier + " 拒绝了 CONNECT secure.chain.invalid:" +
                                     std::to_string(secureOrigin.port()) + "：403 Forbidden"),
                  std::string::npos)
            << response.body;
    }
    ClosedPort down;
    const std::string downProxy = "127.0.0.1:" + std::to_string(down.port());
    ProxyConfiguration configuration = throughChain();
    // Only the proxy URL changes to `down`'s port; the forward rule and the empty no-proxy list
    // from `throughChain` stay.
    configuration.upstreamProxy.url = "http://" + downProxy;
    RunningProxy proxy(configuration);
    struct Case {
        const char* name;
        std::string request;
        std::string target;
    } cases[] = {
        {"plain", plainGet(originURL("origin.chain.invalid"), "origin.chain.invalid"),
         "origin.chain.invalid:" + std::to_string(origin.port())},
        {"TLS upstream", plainGet("http://fwd.test/s", "fwd.test"),
         "secure.chain.invalid:" + std::to_string(secureOrigin.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = parseResponse(proxy.get(c.request));
        EXPECT_EQ(response.status, 502);
        // Plain and TLS requests both fail with a message naming the unreachable chained proxy and
        // the target they were headed for.
        EXPECT_NE(response.body.find("Bad Gateway: 无法连接上游代理 " + downProxy + "（目标 " + c.target + "）："),
                  std::string::npos)
            << response.body;
    }
    // A tunnel closes without an answer, as for any upstream it cannot reach; the event says why.
    RawClient client(proxy.port);
    client.send("CONNECT echo.chain.invalid:9 HTTP/1.1\r\nHost: echo.chain.invalid:9\r\n\r\n");
    // The tunnel gets neither a 200 nor an error answer; only the failure event names the chained
    // proxy.
    EXPECT_EQ(client.readAll(), "");
    EXPECT_TRUE(proxy.recorder.waitFor([&](const ProxyEvent& e) {
        return e.kind == ProxyEvent::Kind::failure && e.message.starts_with("无法连接上游代理 " + downProxy);
    }));
}

TEST_F(ChainedProxyTest, AChainedProxyThatIsThisProxyIsRefusedAsALoop) {
    RunningProxy proxy(throughChain());
    ProxyConfiguration configuration = throughChain();
    // The proxy is started first so its own port is known, and then it is reconfigured to chain to
    // itself.
    configuration.upstreamProxy.url = "http://127.0.0.1:" + std::to_string(proxy.port);
    proxy.server->configurationStore().update(configuration);
    const std::string self = "127.0.0.1:" + std::to_string(proxy.port);
    for (const std::string& request : {plainGet(originURL("origin.chain.invalid"), "origin.chain.invalid"),
                                      plainGet("http://fwd.test/s", "fwd.test")}) {
        auto response = parseResponse(proxy.get(request));
        // Both the plain request and the TLS forward rule are refused with 508 and the handler's
        // self-loop message for this address.
        EXPECT_EQ(response.status, 508) << response.body;
        EXPECT_NE(response.body.find(ProxyHTTPHandler::selfLoopMessage(self)), std::string::npos) << response.body;
    }
}

TEST_F(ChainedProxyTest, ThePreviousSystemProxyIsUsedOnlyWhenOneWasRecorded) {
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    ASSERT_EQ(configuration.upstreamProxy.mode, UpstreamProxySetting::Mode::systemPrevious);
    RunningProxy proxy(configuration);
    const std::string request = plainGet(originURL("origin.chain.invalid"), "origin.chain.invalid");
    // Nothing recorded: direct, where the name does not resolve.
    EXPECT_EQ(parseResponse(proxy.get(request)).status, 502);
    configuration.previousSystemProxy = UpstreamProxyAddress{"127.0.0.1", chain.port()};
    proxy.server->configurationStore().update(configuration);
    EXPECT_EQ(parseResponse(proxy.get(request)).status, 200);
    configuration.upstreamProxy.mode = UpstreamProxySetting::Mode::none;
    proxy.server->configurationStore().update(configuration);
    EXPECT_EQ(parseResponse(proxy.get(request)).status, 502);
    EXPECT_EQ(chain.requestLines().size(), 1u);
}

} // namespace
} // namespace quorvel::test
