// Rules limited to chosen applications, end to end: headless Chromium loads a page from a
// local origin through `quorvelctl serve`; a response-header rule reaches the page's script
// while Chromium is selected, and not while another application is.

#include "support/HeadlessChromium.hpp"
#include "support/ServeProcess.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestOrigins.hpp"
#include "support/TestPaths.hpp"
#include "CliHarness.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// The page shows what its own script sees of the rule's header on a same-origin fetch.
const char* kPage = "<!doctype html><html><body><p id=\"out\">pending</p><script>\n"
                    "fetch('/data.txt').then(r => { document.getElementById('out').textContent =\n"
                    "  'x-injected=' + r.headers.get('x-injected'); });\n"
                    "</script></body></html>";

std::string answer(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

/// The text of <p id="out"> in a dumped DOM.
std::string pageText(const std::string& dom) {
    const std::string open = "<p id=\"out\">";
    auto start = dom.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    return dom.substr(start, dom.find('<', start) - start);
}

} // namespace

TEST(ChromiumSelection, ARuleLimitedToChromiumReachesItsTrafficOnlyWhileChromiumIsSelected) {
    if (!test::chromiumPath()) GTEST_SKIP() << "chromium is not installed";
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address(bus.address());
    test::TestOrigin origin([](const std::string& raw) {
        const std::string line = test::requestLine(raw);
        if (line.starts_with("GET /index.html ")) return answer("200 OK", "text/html", kPage);
        if (line.starts_with("GET /data.txt ")) return answer("200 OK", "text/plain", "data");
        return answer("404 Not Found", "text/plain", "");
    });
    test::expectOk(
        test::runCli({"header", "add", "--name", "X-Injected", "--value", "by-quorvel", "--stage", "response"}));

    struct Case {
        const char* apps;
        const char* page;
    };
    for (const Case& c : {Case{"chromium", "x-injected=by-quorvel"}, Case{"some-other-app", "x-injected=null"}}) {
        SCOPED_TRACE(c.apps);
        test::expectOk(test::runCli({"apps", "set", "--apps", c.apps}));
        test::ServeProcess serve;
        auto port = serve.awaitListening();
        ASSERT_TRUE(port) << "serve did not start";

        auto run = test::runHeadlessChromium("http://127.0.0.1:" + std::to_string(origin.port()) + "/index.html",
                                             *port, home.root() / "chromium");
        ASSERT_EQ(run.exitStatus, 0) << run.combinedOutput();
        EXPECT_EQ(pageText(run.standardOutput), c.page) << run.standardOutput;
        // Either way the page's fetch went through the proxy, not around it.
        EXPECT_TRUE(serve.awaitEvent({{"event", "request"}, {"method", "GET"}, {"path", "/data.txt"}}));
    }
}
