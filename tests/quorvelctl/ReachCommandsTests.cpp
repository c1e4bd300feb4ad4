// Terminal programs and a throwaway browser reach the proxy in one step: `env` lines that bash
// and fish evaluate, `run` giving real clients (curl, Python, Node) an intercepted HTTPS answer
// they trust, and `browser` loading an intercepted page with no certificate error.

#include "support/HeadlessChromium.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestOrigins.hpp"
#include "support/TestPaths.hpp"
#include "CliHarness.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Builds a complete HTTP/1.1 200 response whose Content-Length is the body's byte count, with
// Connection: close. The client reads the whole body and then sees the connection end.
std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Looks only in three fixed folders, not PATH, and returns the first executable found. It returns
// nullopt when none holds it, so tests can skip a shell or runtime that is absent.
std::optional<std::string> program(const std::string& name) {
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"})
        if (::access((fs::path(folder) / name).c_str(), X_OK) == 0) return (fs::path(folder) / name).string();
    return std::nullopt;
}

std::string quorvelctl() { return (test::binDir() / "quorvelctl").string(); }

/// Runs a shell with the isolated home's variables.
ProcessResult shell(const std::string& path, const std::string& script) {
    // Only these four variables are passed, read from the test process's current environment, so
    // values set by IsolatedHome or ScopedEnvironment reach the shell. Variables that are unset
    // are left out.
    std::map<std::string, std::string> environment;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME", "PATH"})
        if (const char* v = std::getenv(name)) environment[name] = v;
    return ProcessRunner::run(path, {"-c", script}, {}, environment);
}

TEST(EnvCommand, BashAndFishEvaluateTheLinesEvenWhenPathsHoldQuotes) {
    // A data folder whose name has a quote and a space: the lines must still evaluate to it.
    test::IsolatedHome home;
    // Reads XDG_DATA_HOME as the isolated home left it, then points it one folder deeper, at a
    // name that holds a quote and a space.
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "it's here";
    test::ScopedEnvironment dataHome("XDG_DATA_HOME", data.string());
    const fs::path certificates = data / "quorvel" / "Certificates";

    // 2>/dev/null keeps any notice on stderr out of the eval. no_proxy is printed inside brackets
    // so that an empty value still gives a visible "[]" line.
    auto bash = shell("/bin/bash", "eval \"$(" + quorvelctl() + " env --port 8899 2>/dev/null)\" && "
                                   "printf '%s\\n' \"$http_proxy\" \"$HTTPS_PROXY\" \"[$no_proxy]\" \"$SSL_CERT_FILE\" "
                                   "\"$CURL_CA_BUNDLE\" \"$NODE_EXTRA_CA_CERTS\"");
    ASSERT_EQ(bash.exitStatus, 0) << bash.standardError;
    // Both proxy variables point at the given port. SSL_CERT_FILE and CURL_CA_BUNDLE get the
    // combined bundle, while NODE_EXTRA_CA_CERTS gets only the root, which Node adds to its
    // built-in roots.
    EXPECT_EQ(bash.standardOutput, "http://127.0.0.1:8899\nhttp://127.0.0.1:8899\n[]\n" +
                                       (certificates / "ca-bundle.pem").string() + "\n" +
                                       (certificates / "ca-bundle.pem").string() + "\n" +
                                       (certificates / "quorvelRootCA.pem").string() + "\n");

    // The bundle holds the system's roots and ours, ours last.
    std::ifstream bundle(certificates / "ca-bundle.pem");
    std::string text((std::istreambuf_iterator<char>(bundle)), {});
    std::ifstream root(certificates / "quorvelRootCA.pem");
    std::string rootText((std::istreambuf_iterator<char>(root)), {});
    ASSERT_FALSE(rootText.empty());
    EXPECT_TRUE(text.ends_with(rootText));
    // A bundle more than ten times the size of the root alone is taken to mean the system's roots
    // were included.
    EXPECT_GT(text.size(), rootText.size() * 10) << "the system's roots are missing from the bundle";

    if (auto fish = program("fish")) {
        auto result = shell(*fish, quorvelctl() + " env --shell fish --port 8899 --no-loopback 2>/dev/null | source; "
                                                  "printf '%s\\n' $https_proxy $NO_PROXY $SSL_CERT_FILE");
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "http://127.0.0.1:8899\nlocalhost,127.0.0.1,::1\n" +
                                             (certificates / "ca-bundle.pem").string() + "\n");
    }

    // The envelope form, and a port that is refused before anything happens.
    auto json = test::runCli({"env", "--json", "--port=8899"}, {{"XDG_DATA_HOME", data.string()}});
    auto envelope = test::expectOk(json);
    EXPECT_EQ(envelope["variables"]["http_proxy"], "http://127.0.0.1:8899");
    EXPECT_EQ(envelope["port"], 8899);
    // A port with a leading plus sign is refused with a usage error and exit status 2.
    test::expectError(test::runCli({"env", "--port", "+8899"}), "usage", 2);
}

/// A proxy (`quorvelctl serve`) that intercepts HTTPS and forwards https://page.test/ to a
/// plain local origin, for clients started by `run` and `browser`.
class InterceptedPage : public ::testing::Test {
protected:
    // An empty --apps selection is stored first. The run test below shows that this means
    // everything is selected. awaitListening yields the port the proxy actually bound.
    void SetUp() override {
        test::expectOk(test::runCli({"apps", "set", "--apps", ""}));
        test::expectOk(test::runCli({"forward", "add", "--match", "https://page.test/", "--target",
                                     "http://127.0.0.1:" + std::to_string(origin.port()) + "/"}));
        // Started once the rules are stored, so it serves them from its first request.
        serve.emplace();
        auto listening = serve->awaitListening();
        ASSERT_TRUE(listening);
        port = *listening;
    }

    // Members are built in declaration order, so the home, the session bus and the origin exist
    // before SetUp emplaces serve. Destruction runs in reverse, so serve stops before the origin
    // and the bus go away.
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address{bus.address()};
    test::TestOrigin origin{[](const std::string&) { return answer("<p id=\"out\">from the dev server</p>"); }};
    // Kept optional so the proxy starts in SetUp rather than at construction.
    std::optional<test::ServeProcess> serve;
    uint16_t port = 0;
};

TEST_F(InterceptedPage, RunGivesCurlPythonAndNodeATrustedInterceptedAnswer) {
    const std::string proxyPort = std::to_string(port);
    // curl and Python each get a 20-second limit, so a stalled proxy fails the test instead of
    // hanging it.
    auto curl = test::runCli({"run", "--port", proxyPort, "--", "curl", "-sS", "--max-time", "20", "https://page.test/"});
    EXPECT_EQ(curl.exitStatus, 0) << curl.standardError;
    EXPECT_NE(curl.standardOutput.find("from the dev server"), std::string::npos) << curl.standardOutput;

    auto python = test::runCli({"run", "--port", proxyPort, "--", "python3", "-c",
                                "import urllib.request;print(urllib.request.urlopen('https://page.test/', timeout=20).read().decode())"});
    EXPECT_EQ(python.exitStatus, 0) << python.standardError;
    EXPECT_NE(python.standardOutput.find("from the dev server"), std::string::npos) << python.standardError;

    if (program("node")) {
        // Node's own fetch ignores proxy variables: the script opens the CONNECT itself and
        // relies on NODE_EXTRA_CA_CERTS alone to trust the intercepted leaf.
        const std::string script = R"(
const http = require('http'), tls = require('tls');
const proxy = new URL(process.env.https_proxy);
http.request({host: proxy.hostname, port: proxy.port, method: 'CONNECT', path: 'page.test:443'})
  .on('connect', (res, socket) => {
    const secure = tls.connect({socket, servername: 'page.test'}, () => {
      secure.write('GET / HTTP/1.1\r\nHost: page.test\r\nConnection: close\r\n\r\n');
    });
    let text = ''; secure.on('data', d => text += d); secure.on('end', () => console.log(text));
    secure.on('error', e => { console.error(e.message); process.exit(3); });
  }).end();)";
        // The script exits with status 3 on any TLS error, so an untrusted leaf certificate shows
        // up as a nonzero status.
        auto node = test::runCli({"run", "--port", proxyPort, "--", "node", "-e", script});
        EXPECT_EQ(node.exitStatus, 0) << node.standardError;
        EXPECT_NE(node.standardOutput.find("from the dev server"), std::string::npos) << node.standardError;
    }
}

TEST_F(InterceptedPage, RunPassesTheExitStatusAndSaysWhenTheSelectionLeavesTheCommandOut) {
    // run passes through the child's own exit status, 7 here.
    auto status = test::runCli({"run", "--port", std::to_string(port), "--", "sh", "-c", "exit 7"});
    EXPECT_EQ(status.exitStatus, 7);
    EXPECT_EQ(status.standardError.find("apps add"), std::string::npos) << "everything is selected: no notice";

    // With only firefox selected, run still runs the command, and on stderr it prints the apps add
    // line that would include it.
    test::expectOk(test::runCli({"apps", "set", "--apps", "firefox"}));
    auto noticed = test::runCli({"run", "--port", std::to_string(port), "--", "true"});
    EXPECT_EQ(noticed.exitStatus, 0);
    EXPECT_NE(noticed.standardError.find("quorvelctl apps add true"), std::string::npos) << noticed.standardError;

    auto missing = test::runCli({"run", "--port", std::to_string(port), "--", "no-such-program-here"});
    // An unknown program gives 127, the usual status for a command that was not found. With no
    // command after the options, run is a usage error.
    EXPECT_EQ(missing.exitStatus, 127);
    test::expectError(test::runCli({"run", "--port", std::to_string(port)}), "usage", 2);
}

TEST_F(InterceptedPage, BrowserLoadsAnInterceptedPageWithoutACertificateError) {
    if (!test::chromiumPath()) GTEST_SKIP() << "chromium is not installed";
    // Options after -- go to the browser. --virtual-time-budget lets the page settle before
    // --dump-dom prints the DOM on stdout.
    auto result = test::runCli({"browser", "chromium", "https://page.test/", "--port", std::to_string(port), "--",
                                "--headless", "--disable-gpu", "--disable-quic", "--disable-background-networking",
                                "--disable-component-update", "--disable-sync", "--virtual-time-budget=3000",
                                "--dump-dom"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_NE(result.standardOutput.find("from the dev server"), std::string::npos)
        << result.standardOutput.substr(0, 2000);
    // The proxy's event stream must show an intercepted HTTPS connection for page.test, not merely
    // a page that loaded.
    EXPECT_TRUE(serve->awaitEvent({{"event", "interceptedHTTPS"}, {"host", "page.test"}}))
        << "the page did not come through interception";
}

} // namespace

namespace {

/// A socket listening on 127.0.0.1 at a free port.
int listenOnLoopback(uint16_t& port) {
    // Binds port 0 so the kernel picks a free port, and getsockname reads back which one was
    // chosen. Throws if any step fails. The caller owns the returned descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

// Whoever listens on the port receives every request with its cookies: a port held by a program
// of ours that is not a running Quorvel (a proxy that stopped, and something else took its port)
// is refused, naming the program, before anything is printed or started.
TEST(ReachPortCheck, RefusesAPortHeldByAProgramThatIsNotQuorvel) {
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address{bus.address()};
    uint16_t port = 0;
    // The listener belongs to this test process, which is not a Quorvel proxy, so both commands
    // must refuse and report this process's pid as a string.
    const int listener = listenOnLoopback(port);
    const std::string text = std::to_string(port);
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"env", "--port", text}, {"run", "--port", text, "--", "touch", (home.root() / "ran").string()}}) {
        SCOPED_TRACE(arguments[0]);
        auto run = test::runCli(arguments);
        test::expectError(run, "port_not_quorvel");
        EXPECT_EQ(run.envelope["error"]["details"]["pid"], std::to_string(::getpid())) << run.standardOutput;
    }
    EXPECT_FALSE(fs::exists(home.root() / "ran"));
    ::close(listener);
}

// Another user's listener (a stand-in for someone who bound 9090 first) is refused, naming them.
TEST(ReachPortCheck, RefusesAPortHeldByAnotherUserNamingThem) {
    // Root is needed to move the child to another user and group.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    test::IsolatedHome home;
    int ready[2];
    // The child reports its port through this pipe. The parent closes its write end, so a child
    // that exits before writing makes poll return early and the read come up short.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        uint16_t port = 0;
        // The group is changed before the user, because after setuid the process could no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        try {
            listenOnLoopback(port);
        } catch (...) {
            ::_exit(1);
        }
        (void)!::write(ready[1], &port, sizeof port);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    uint16_t port = 0;
    // Waits at most 10 seconds for the child's port.
    pollfd wait{ready[0], POLLIN, 0};
    // listening is true only if a complete port value arrived in time.
    const bool listening = ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &port, sizeof port) == sizeof port;
    ::close(ready[0]);
    if (listening) {
        for (const char* command : {"env", "browser"}) {
            SCOPED_TRACE(command);
            auto run = test::runCli({command, "--port", std::to_string(port)});
            // The browser command may stop first because no browser is installed. That case is
            // skipped rather than checked.
            if (std::string(command) == "browser" && run.envelope["error"].value("code", "") == "tool_missing") continue;
            test::expectError(run, "port_not_ours");
            EXPECT_EQ(run.envelope["error"]["details"]["uid"], "65534") << run.standardOutput;
            // The error message must contain the owner named in the error's details.
            EXPECT_NE(run.envelope["error"]["message"].get<std::string>().find(run.envelope["error"]["details"]["owner"].get<std::string>()),
                      std::string::npos);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The assertion comes after the child is killed and reaped, so a failed start leaves no
    // process behind.
    ASSERT_TRUE(listening) << "the other user's listener did not start";
}

TEST(ReachPortCheck, WarnsWhenNothingListens) {
    test::IsolatedHome home;
    // ClosedPort gives a port with nothing listening. env still succeeds and only warns on stderr.
    test::ClosedPort closed;
    auto run = test::runCli({"env", "--json", "--port", std::to_string(closed.port())});
    test::expectOk(run);
    EXPECT_NE(run.standardError.find("nothing listens on 127.0.0.1:" + std::to_string(closed.port())), std::string::npos)
        << run.standardError;
}
