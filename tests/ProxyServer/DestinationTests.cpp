/*
 * Checks how Destination turns host-and-port text and HTTP request heads into a host and a port,
 * and how the request-target helpers rebuild the path, the URL and the header list that go
 * upstream. Most tests are case tables run in a loop under SCOPED_TRACE, so a failure names its
 * input. A refused input must throw ProxyDestinationError of the stated kind, with the exact
 * message. The port-agreement test gives the same URL to RequestForwardTarget and to
 * Destination::fromHTTPHead and requires both to give the same port, or both to refuse it.
 */
#include <gtest/gtest.h>

#include "Varnock/ProxyServer/Destination.hpp"
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "VarnockCore/ForwardRules.hpp"

namespace quorvel {
namespace {

// The table pins down the edge cases. Whitespace and CR/LF around the text are trimmed, a leading
// plus sign is accepted, and a bracketed IPv6 host ignores anything after ']' that is not ':'.
// Unbracketed text with a trailing colon or several colons is kept whole as the host on the
// default port, so "a:1:2" becomes host "a:1:2" on port 80.
TEST(DestinationTests, ParsesHostPortTexts) {
    struct Case {
        std::string text;
        // A nullopt entry means fromHostPort must throw invalidHost instead of returning a value.
        std::optional<Destination> expected; // nullopt: invalidHost
    } cases[] = {
        {"example.com", Destination("example.com", 80)},
        {"  example.com:8080\r\n", Destination("example.com", 8080)},
        {"example.com:+81", Destination("example.com", 81)},
        {"[::1]:3000", Destination("::1", 3000)},
        {"[::1]", Destination("::1", 80)},
        {"[::1]x", Destination("::1", 80)},
        {"[::1", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]:70000", std::nullopt},
        {"example.com:abc", std::nullopt},
        {"example.com:65536", std::nullopt},
        {"example.com:", Destination("example.com:", 80)},
        {"a:1:2", Destination("a:1:2", 80)},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected) {
            // The second argument, 80, is the port used when the text names none, as in
            // "example.com" and "[::1]".
            EXPECT_EQ(Destination::fromHostPort(c.text, 80), *c.expected);
        } else {
            try {
                Destination::fromHostPort(c.text, 80);
                // This is reached only when nothing was thrown. An exception of any other type
                // escapes the loop and fails the test.
                ADD_FAILURE() << "no error";
            } catch (const ProxyDestinationError& error) {
                EXPECT_EQ(error.kind(), ProxyDestinationError::Kind::invalidHost);
                // The message is the fixed prefix followed by the untrimmed input, so the empty
                // text gives the prefix alone.
                EXPECT_EQ(std::string(error.what()), "目标地址无效：" + c.text);
            }
        }
    }
}

// An absolute-form URI wins over the Host header. Only an origin-form target falls back to Host,
// and with neither there is no host to use.
TEST(DestinationTests, PrefersTheAbsoluteTargetOverTheHostHeader) {
    HTTPRequestHead head{"GET", "http://h:8080/a?b=1", {1, 1}, {{"Host", "other:1"}}, {}};
    EXPECT_EQ(Destination::fromHTTPHead(head, 80), Destination("h", 8080));
    head.uri = "https://h/a";
    EXPECT_EQ(Destination::fromHTTPHead(head, 80), Destination("h", 80));
    head.uri = "/a";
    // The origin-form "/a" carries no authority, so Host "other:1" supplies both the host and the
    // port.
    EXPECT_EQ(Destination::fromHTTPHead(head, 80), Destination("other", 1));
    // The target is still origin-form, and without headers nothing names the host, which gives
    // missingHost.
    head.headers = {};
    try {
        Destination::fromHTTPHead(head, 80);
        ADD_FAILURE() << "no error";
    } catch (const ProxyDestinationError& error) {
        EXPECT_EQ(error.kind(), ProxyDestinationError::Kind::missingHost);
        EXPECT_STREQ(error.what(), "请求缺少 Host 头。");
    }
    // The headers are still empty, so the absolute URI is used, and its port above 65535 is
    // refused.
    head.uri = "http://h:99999/";
    EXPECT_THROW(Destination::fromHTTPHead(head, 80), ProxyDestinationError);
}

// A forwarding rule's target and a request target name the same port, or both are refused:
// leading zeros count for nothing, however many there are.
TEST(DestinationTests, RuleTargetsAndRequestTargetsAgreeOnPorts) {
    struct Case {
        std::string port;
        std::optional<uint16_t> expected; // nullopt: refused by both
    } cases[] = {
        {"8080", 8080},
        {"0080", 80},
        {std::string(60, '0') + "1", 1},
        {std::string(60, '0') + "65535", 65535},
        {"", 80},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"8a", std::nullopt},
        {"+1", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string url = "http://h:" + c.port + "/";
        SCOPED_TRACE(url);
        // Both start empty, and a caught refusal leaves them empty, so a refusal compares equal to
        // a nullopt expectation.
        std::optional<uint16_t> rulePort, enginePort;
        try {
            rulePort = RequestForwardTarget(url, 1).port;
        } catch (const RequestForwardRuleError&) {
        }
        try {
            enginePort = Destination::fromHTTPHead(HTTPRequestHead{"GET", url, {1, 1}, {}, {}}, 80).port;
        } catch (const ProxyDestinationError&) {
        }
        EXPECT_EQ(rulePort, c.expected);
        EXPECT_EQ(enginePort, c.expected);
    }
}

// Only 80 and 443 are left out, whatever the scheme. Every other port is written after a colon.
TEST(DestinationTests, HostHeaderFormOmitsOnlyPorts80And443) {
    EXPECT_EQ(Destination("h", 80).hostHeaderValue(), "h");
    EXPECT_EQ(Destination("h", 443).hostHeaderValue(), "h");
    EXPECT_EQ(Destination("h", 8080).hostHeaderValue(), "h:8080");
}

// pathAndQuery drops the scheme and authority, the fragment and an empty trailing '?', and keeps
// percent-escapes. It gives "/" when no path remains and returns an origin-form target unchanged.
TEST(RequestTargetTests, PathAndQueryAndRequestURL) {
    EXPECT_EQ(pathAndQuery("http://h:8080/a?b=1"), "/a?b=1");
    EXPECT_EQ(pathAndQuery("http://h"), "/");
    EXPECT_EQ(pathAndQuery("http://h/a%20b?"), "/a%20b");
    EXPECT_EQ(pathAndQuery("http://h/p#frag"), "/p");
    EXPECT_EQ(pathAndQuery("/x?y"), "/x?y");
    EXPECT_EQ(pathAndQuery(""), "/");

    HTTPRequestHead absolute{"GET", "http://h:8080/a?b=1", {1, 1}, {}, {}};
    // For an absolute-form target the URL comes back as the client wrote it.
    EXPECT_EQ(requestURL(absolute, Destination("h", 8080), false), "http://h:8080/a?b=1");
    HTTPRequestHead origin{"GET", "/a?b=1", {1, 1}, {}, {}};
    // For an origin-form target the URL is rebuilt from the destination and the scheme flag. The
    // port is left out when it is the scheme's default (443 with https) and kept otherwise, as
    // with 3000.
    EXPECT_EQ(requestURL(origin, Destination("h", 443), true), "https://h/a?b=1");
    EXPECT_EQ(requestURL(origin, Destination("h", 3000), false), "http://h:3000/a?b=1");
}

// The Connection header also lists X-Hop, which is not among the client headers, so the expected
// output would be the same whether or not listed names are dropped.
TEST(RewrittenHeadersTests, DropsConnectionScopedHeadersAndClosesUpstream) {
    HTTPHeaders client{{"host", "old"}, {"Accept", "*/*"}, {"Connection", "keep-alive, X-Hop"}, {"Keep-Alive", "5"},
                       {"Proxy-Connection", "keep-alive"}, {"Proxy-Authorization", "Basic x"}, {"Proxy-Authenticate", "x"},
                       {"TE", "trailers"}, {"Trailer", "X"}, {"Upgrade", "websocket"}, {"Transfer-Encoding", "chunked"},
                       {"Content-Length", "3"}, {"X-Dup", "1"}, {"X-Dup", "2"}};
    auto headers = rewrittenHeaders(client, Destination("h", 8080), {});
    // The client's lowercase "host" is replaced by the destination form "h:8080". Connection,
    // Keep-Alive, the Proxy-* headers, TE, Trailer and Upgrade are dropped. Transfer-Encoding,
    // Content-Length and both X-Dup values stay in the client's order, and Connection: close is
    // added last.
    EXPECT_EQ(headers, (HTTPHeaders{{"Host", "h:8080"}, {"Accept", "*/*"}, {"Transfer-Encoding", "chunked"},
                                    {"Content-Length", "3"}, {"X-Dup", "1"}, {"X-Dup", "2"}, {"Connection", "close"}}));
}

} // namespace
} // namespace quorvel
