/*
 * Drives the quorvelctl binary end to end: each test starts `serve` as a child on a private
 * session bus with an isolated home, sends traffic through it to local test origins, and checks
 * what `log`, `status`, `request` and `mcp` report about that traffic. `Child` owns one such
 * process with its standard output on a pipe, hands that output out line by line with a timeout,
 * and reaps or kills the process. A serve's first line must be its `listening` event, because its
 * port is read from there. Followers and waiters subscribe some time after they start, so the
 * tests keep sending traffic until they react. Each test ends with a signal and expects exit
 * status 0.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "CliHarness.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestFiles.hpp"
#include "support/TestOrigins.hpp"
#include "support/WebSocketFrameOrigin.hpp"
#include "support/WebSocketFrames.hpp"

namespace quorvel::test {
namespace {

using nlohmann::json;

/// A quorvelctl child with standard output on a pipe, read line by line with a timeout.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        int out[2];
        // Both pipe ends are close-on-exec so neither leaks through exec; the dup2 copy on
        // standard output is a new descriptor without that flag, so it survives exec.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // Built after fork, in the child only, so the parent pays nothing when exec fails and
            // the child exits with 127.
            std::vector<std::string> all{(binDir() / "quorvelctl").string()};
            all.insert(all.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent keeps only the read end; because its write end was closed just above, a read
        // returns 0 once the child closes its standard output.
        fd_ = out[0];
    }
    ~Child() {
        // Only a process that `wait` did not reap is killed and reaped here; a `wait` that timed
        // out leaves `exited_` false, so the child cannot outlive the test.
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }
    /// The next line, or "" at the end or after `timeoutMs`.
    std::string readLine(int timeoutMs = 10000) {
        // Complete lines already buffered are returned first, so several lines that arrived in one
        // read come out one per call; a trailing fragment without a newline is never returned.
        for (;;) {
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            // The timeout applies to each poll, not to the whole line, so output that trickles in
            // without a newline can keep this waiting past `timeoutMs`; a timeout (0) or a poll
            // error (-1) both give "".
            if (::poll(&p, 1, timeoutMs) <= 0) return "";
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // 0 means end of file: the child closed its output or exited.
            if (n <= 0) return "";
            buffer_.append(chunk, size_t(n));
        }
    }
    // Only delivers the signal; the caller still needs `wait` to reap the process and read its
    // status.
    void signal(int number) { ::kill(pid_, number); }
    /// The exit status, or -1 (the child killed) when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls every 10 ms without blocking, so a 300 ms timeout means about 30 checks.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1; // the destructor kills it
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exited_ = true;
        // A signal death maps to 128 plus its number, so a child killed by SIGKILL (9) reports 137
        // and never looks like a clean 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    // Bytes read past the last newline handed out, kept for the next `readLine`.
    std::string buffer_;
};

// Sends the request line in absolute form, the form a forward proxy receives, and returns the raw
// response.
std::string get(uint16_t proxyPort, const std::string& url) {
    return roundTrip(proxyPort, "GET " + url + " HTTP/1.1\r\nHost: h\r\n\r\n");
}

// An exported HAR used to be world-readable, written in place, and full of credentials.
TEST(LogCommandsTests, ExportsPrivateFilesAndRedactsCredentialsOnRequest) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    TestOrigin origin(TestOrigin::fixed("logged body"));
    // Port 0 lets the system pick a free port; the real one arrives in the first output line.
    Child serve({"serve", "--port", "0"});
    auto listening = json::parse(serve.readLine());
    ASSERT_EQ(listening["event"], "listening");
    const uint16_t port = listening["port"];
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/private";
    // Authorization and Cookie carry the secret; X-Trace is a plain header that redaction must
    // leave alone.
    EXPECT_EQ(parseResponse(roundTrip(port, "GET " + url + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer s3cret\r\n"
                                            "Cookie: sid=s3cret\r\nX-Trace: kept\r\n\r\n")).status,
              200);
    ASSERT_EQ(expectOk(runCli({"log", "list"})).size(), 1u);

    TempDir temp;
    const std::string harPath = (temp.path() / "session.har").string();
    // The file exists beforehand and is widened to 0644, so the check below proves the export sets
    // 0600 itself instead of keeping the old mode.
    writeFile(harPath, "old export\n");
    ::chmod(harPath.c_str(), 0644);
    expectOk(runCli({"log", "export", "--har", harPath, "--redact"}));
    struct stat info {};
    ASSERT_EQ(::stat(harPath.c_str(), &info), 0);
    // Only the permission bits are compared; the file-type bits are masked off.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string redacted = fileBytes(harPath);
    EXPECT_EQ(redacted.find("s3cret"), std::string::npos) << redacted;
    EXPECT_NE(redacted.find("[redacted]"), std::string::npos);
    EXPECT_NE(redacted.find("kept"), std::string::npos);
    // Redaction must leave valid HAR JSON that still holds the one exchange.
    EXPECT_EQ(json::parse(redacted)["log"]["entries"].size(), 1u);

    expectOk(runCli({"log", "export", "--har", harPath}));
    EXPECT_NE(fileBytes(harPath).find("Bearer s3cret"), std::string::npos) << "kept without --redact";
    // A folder that does not exist: an error, and no stray temporary file anywhere.
    expectError(runCli({"log", "export", "--har", (temp.path() / "missing" / "x.har").string()}), "write_failed");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) ++files;
    // The single entry is session.har: the failed export created neither the folder nor any
    // temporary file.
    EXPECT_EQ(files, 1u);

    const json shown = expectOk(runCli({"log", "show", "1", "--redact"}));
    EXPECT_EQ(shown.dump().find("s3cret"), std::string::npos) << shown.dump();
    // Without --redact, `show` returns the secret unchanged.
    EXPECT_NE(expectOk(runCli({"log", "show", "1"})).dump().find("s3cret"), std::string::npos);

    // Over MCP the same tools redact unless the call includes the secrets.
    auto mcp = ProcessRunner::run(
        (binDir() / "quorvelctl").string(), {"mcp"},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"log_show","arguments":{"id":1}}})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"log_show","arguments":{"id":1,"includeSecrets":true}}})" "\n");
    // The two JSON-RPC calls go in one per line on standard input; their replies are read back one
    // per line in the same order.
    std::istringstream lines(mcp.standardOutput);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_NE(first.find("[redacted]"), std::string::npos) << first;
    EXPECT_EQ(first.find("s3cret"), std::string::npos) << first;
    EXPECT_NE(second.find("s3cret"), std::string::npos) << second;

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

// With a bus but no serve on it, each log command must report proxy_not_running instead of a
// generic failure.
TEST(LogCommandsTests, SayClearlyWhenNoProxyIsRunning) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    // The first element's type is spelled out so the later braced lists convert to the same vector
    // type.
    for (std::vector<std::string> command : {std::vector<std::string>{"log", "list"}, {"log", "show", "1"},
                                             {"log", "clear"}, {"log", "export", "--har", "x.har"}}) {
        SCOPED_TRACE(command[1]);
        expectError(runCli(command), "proxy_not_running");
    }
    // `status` is not an error here: it reports a proxy that is not running.
    EXPECT_EQ(expectOk(runCli({"status"}))["proxy"], (json{{"running", false}}));
}

TEST(LogCommandsTests, ListShowFollowExportAndClearARunningServe) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    TestOrigin origin(TestOrigin::fixed("logged body"));
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    // A port nothing listens on, so the proxy's upstream connection fails and the exchange ends as
    // a 502.
    ClosedPort closed;
    const uint16_t nothing = closed.port();

    Child serve({"serve", "--port", "0"});
    auto listening = json::parse(serve.readLine());
    ASSERT_EQ(listening["event"], "listening");
    const uint16_t port = listening["port"];

    // `status` finds the serve through the bus; its port must match the one serve announced.
    auto status = expectOk(runCli({"status"}))["proxy"];
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], port);

    // Four exchanges get ids 1 to 4 in this order: /warm, /a?x=1, /b and the 502 to the closed
    // port.
    EXPECT_EQ(parseResponse(get(port, base + "/warm")).status, 200);
    EXPECT_EQ(parseResponse(get(port, base + "/a?x=1")).status, 200);
    EXPECT_EQ(parseResponse(get(port, base + "/b")).status, 200);
    EXPECT_EQ(parseResponse(get(port, "http://127.0.0.1:" + std::to_string(nothing) + "/down")).status, 502);

    auto all = expectOk(runCli({"log", "list"}));
    ASSERT_EQ(all.size(), 4u) << all.dump();
    EXPECT_EQ(all[1]["url"], base + "/a?x=1");
    EXPECT_EQ(all[1]["status"], 200);
    EXPECT_EQ(all[3]["status"], 502);
    EXPECT_EQ(all[3]["outcome"], "upstreamError");
    // Only the 502 falls in the 5xx class; "/B" finding /b shows the filter ignores case.
    EXPECT_EQ(expectOk(runCli({"log", "list", "--status", "5xx"})).size(), 1u);
    EXPECT_EQ(expectOk(runCli({"log", "list", "--filter", "/B"}))[0]["url"], base + "/b");
    // `--since 3` keeps exchanges after id 3, which leaves only id 4; `--limit 1` keeps the
    // newest, also id 4.
    EXPECT_EQ(expectOk(runCli({"log", "list", "--since", "3"})).size(), 1u);
    EXPECT_EQ(expectOk(runCli({"log", "list", "--limit", "1"}))[0]["id"], 4);
    expectError(runCli({"log", "list", "--status", "teapot"}), "invalid_argument");
    // A proxy picked by its process id, and one that does not exist.
    EXPECT_EQ(expectOk(runCli({"log", "list", "--pid", std::to_string(status["pid"].get<long>())})).size(), 4u);
    expectError(runCli({"log", "list", "--pid", "1"}), "proxy_not_running");

    // Id 2 is /a?x=1. Only `--bodies` adds the body text; without it the body object has no `text`
    // key.
    auto shown = expectOk(runCli({"log", "show", "2", "--bodies"}));
    EXPECT_EQ(shown["response"]["body"]["text"], "logged body");
    EXPECT_EQ(shown["request"]["forwardedHeaders"].size() > 0, true);
    EXPECT_FALSE(expectOk(runCli({"log", "show", "2"}))["response"]["body"].contains("text"));
    expectError(runCli({"log", "show", "99"}), "not_found");

    TempDir temp;
    const auto harPath = (temp.path() / "session.har").string();
    // Filtering on the origin's host and port drops the 502 to the closed port, leaving 3 entries.
    auto exported = expectOk(runCli({"log", "export", "--har", harPath, "--filter", "127.0.0.1:" + std::to_string(origin.port())}));
    EXPECT_EQ(exported["entries"], 3);
    std::ifstream harFile(harPath);
    auto har = json::parse(harFile);
    EXPECT_EQ(har["log"]["version"], "1.2");
    EXPECT_EQ(har["log"]["entries"].size(), 3u);
    // Entries keep log order, so entry 1 is /a?x=1 with the origin's fixed body.
    EXPECT_EQ(har["log"]["entries"][1]["response"]["content"]["text"], "logged body");

    expectOk(runCli({"log", "clear"}));
    EXPECT_TRUE(expectOk(runCli({"log", "list"})).empty());

    // A follower prints each exchange as it finishes. Its subscription is ready some time after
    // it starts: probe until it prints one, then it must see every later exchange, filtered.
    Child follower({"log", "follow", "--status", "2xx"});
    std::string first;
    // Up to 50 probes, each followed by a 200 ms read, until the follower prints its first line.
    for (int i = 0; i < 50 && first.empty(); ++i) {
        EXPECT_EQ(parseResponse(get(port, base + "/probe")).status, 200);
        first = follower.readLine(200);
    }
    ASSERT_FALSE(first.empty()) << "the follower printed nothing";
    // A 502 that the 2xx filter must drop is sent before /after, so a follower that let it through
    // would fail the loop below.
    EXPECT_EQ(parseResponse(get(port, "http://127.0.0.1:" + std::to_string(nothing) + "/down")).status, 502);
    EXPECT_EQ(parseResponse(get(port, base + "/after")).status, 200);
    std::string line;
    size_t lines = 1;
    // Lines before /after can only be probes that were logged after the first printed one; `lines`
    // counts them together with that first line.
    while ((line = follower.readLine()).find("/after") == std::string::npos) {
        ASSERT_FALSE(line.empty()) << "the follower missed /after";
        EXPECT_NE(line.find("/probe"), std::string::npos) << "only 2xx lines: " << line;
        ++lines;
    }
    EXPECT_EQ(json::parse(line)["status"], 200);
    follower.signal(SIGINT);
    auto closing = json::parse(follower.readLine(), nullptr, false);
    EXPECT_EQ(closing["ok"], true) << closing.dump();
    // The closing envelope counts every printed exchange: the probes counted above plus the /after
    // line.
    EXPECT_EQ(closing["data"]["followed"], lines + 1) << closing.dump();
    EXPECT_EQ(follower.wait(), 0);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

/// Opens a WebSocket through the proxy, sends `texts` as masked text frames and a close, reads
/// the echo and leaves; false when the handshake or the echo did not come.
bool webSocketSession(uint16_t proxyPort, uint16_t originPort, const std::vector<std::string>& texts) {
    const std::string host = "127.0.0.1:" + std::to_string(originPort);
    RawClient client(proxyPort);
    client.send("GET http://" + host + "/ws HTTP/1.1\r\nHost: " + host +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n");
    // Anything but 101 Switching Protocols means the upgrade through the proxy failed.
    if (parseResponse(client.readUntil("\r\n\r\n")).status != 101) return false;
    std::string frames, echoed;
    for (const auto& text : texts) {
        // Client frames are masked (last argument true); the origin echoes them back unmasked, so
        // the expected bytes are built without a mask.
        frames += wsframes::frame(true, 0x1, text, true);
        echoed += wsframes::frame(true, 0x1, text);
    }
    // The close frame is built with a two-byte payload; the origin echoes it back unmasked, like
    // the text frames.
    frames += wsframes::frame(true, 0x8, std::string("\x03\xe8", 2), true);
    echoed += wsframes::frame(true, 0x8, std::string("\x03\xe8", 2));
    client.send(frames);
    // The echo must match byte for byte and reach exactly the expected length.
    if (client.readExactly(echoed.size()) != echoed) return false;
    client.close();
    return true;
}

TEST(LogCommandsTests, WebSocketMessagesInShowFollowAndTheHARExport) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    WebSocketFrameOrigin origin;
    Child serve({"serve", "--port", "0"});
    auto listening = json::parse(serve.readLine());
    ASSERT_EQ(listening["event"], "listening");
    const uint16_t port = listening["port"];

    // The follower is ready some time after it starts: probe until it prints a message.
    Child follower({"log", "follow", "--messages"});
    std::string first;
    for (int i = 0; i < 50 && first.empty(); ++i) {
        // Each probe is a complete session, so the follower has whole sessions to report while its
        // subscription comes up.
        ASSERT_TRUE(webSocketSession(port, origin.port(), {"probe"}));
        first = follower.readLine(300);
    }
    ASSERT_FALSE(first.empty()) << "the follower printed nothing";
    ASSERT_TRUE(webSocketSession(port, origin.port(), {"hello", "{\"n\":2}"}));
    // Lines for the probes, then the six messages of the last session as they passed (its sent
    // and received messages interleave as they happened to arrive).
    std::vector<json> sent, received;
    bool started = false;
    // Reads until three messages in each direction have arrived, or the follower goes quiet for
    // one read timeout.
    for (std::string line; sent.size() + received.size() < 6 && !(line = follower.readLine()).empty();) {
        auto message = json::parse(line);
        // Lines from the probe sessions are skipped until the last session's "hello" shows up;
        // every line after it is sorted by direction.
        started = started || message.value("text", std::string()) == "hello";
        if (started) (message["direction"] == "send" ? sent : received).push_back(message);
    }
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(received.size(), 3u);
    for (const auto* side : {&sent, &received}) {
        EXPECT_EQ((*side)[0]["text"], "hello");
        EXPECT_EQ((*side)[1]["text"], "{\"n\":2}");
        EXPECT_EQ((*side)[2]["closeCode"], 1000);
    }
    EXPECT_TRUE(sent[0]["url"].get<std::string>().ends_with("/ws"));
    EXPECT_EQ(sent[0]["kind"], "websocket");

    // The exchange is in the log once both sides closed.
    uint64_t id = 0;
    // The exchange is only logged once both sides have closed, so the log is polled every 50 ms
    // for up to 10 s and matched on start time and URL.
    for (int i = 0; i < 200 && id == 0; ++i) {
        for (const auto& summary : expectOk(runCli({"log", "list"})))
            if (summary["startedAt"] == sent[0]["startedAt"] && summary["url"] == sent[0]["url"]) id = summary["id"];
        if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(id, 0u) << "the WebSocket never finished";

    // `--limit 2` keeps the newest two of the six held messages.
    auto shown = expectOk(runCli({"log", "show", std::to_string(id), "--messages", "--limit", "2"}));
    EXPECT_EQ(shown["kind"], "websocket");
    EXPECT_EQ(shown["messageCount"], 6);
    ASSERT_EQ(shown["webSocket"]["messages"].size(), 2u) << shown.dump();
    // The newest two: everything the client sent was read before any of it came back.
    EXPECT_EQ(shown["webSocket"]["messages"][0]["text"], "{\"n\":2}");
    EXPECT_EQ(shown["webSocket"]["messages"][1]["closeCode"], 1000);
    EXPECT_EQ(shown["webSocket"]["messages"][1]["direction"], "receive");
    EXPECT_EQ(shown["webSocket"]["heldMessages"], 6);
    // Without --messages, `show` leaves out the webSocket block.
    EXPECT_FALSE(expectOk(runCli({"log", "show", std::to_string(id)})).contains("webSocket"));

    // Without --har the HAR comes back in the command's own data; `back()` is the last /ws
    // exchange, the session checked above, since the probes were logged before it.
    auto har = expectOk(runCli({"log", "export", "--filter", "/ws"}));
    const auto& entry = har["log"]["entries"].back();
    ASSERT_EQ(entry["_webSocketMessages"].size(), 6u);
    EXPECT_EQ(entry["_webSocketMessages"][0]["type"], "send");
    EXPECT_EQ(entry["_webSocketMessages"][0]["opcode"], 1);
    EXPECT_EQ(entry["_webSocketMessages"][0]["data"], "hello");
    // The message time must be large, which rules out a small offset from the start of the
    // exchange.
    EXPECT_GT(entry["_webSocketMessages"][0]["time"].get<double>(), 1e9);

    follower.signal(SIGINT);
    EXPECT_EQ(follower.wait(), 0);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

/// The log's summaries once there are at least `count`, asked until a deadline.
json loggedSummaries(size_t count) {
    // Polls every 50 ms for up to 10 s, then returns the last listing even if it is short, so the
    // caller's assertion shows the real size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    json all = expectOk(runCli({"log", "list"}));
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        all = expectOk(runCli({"log", "list"}));
    }
    return all;
}

TEST(LogWorkbenchCommandsTests, ReplayWithChangesThenCompareSearchAndImport) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    // The origin answers 200 with a user only when the request carries X-Token: two, and 401
    // otherwise.
    TestOrigin origin([](const std::string& request) {
        const bool allowed = request.find("X-Token: two") != std::string::npos;
        const std::string body = allowed ? R"({"ok":true,"user":"ann"})" : R"({"ok":false})";
        return std::string(allowed ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    Child serve({"serve", "--port", "0"});
    auto listening = json::parse(serve.readLine());
    ASSERT_EQ(listening["event"], "listening");
    const uint16_t port = listening["port"];
    // The first exchange (id 1) carries X-Token: one, so it is refused with 401.
    EXPECT_EQ(parseResponse(roundTrip(port, "POST " + base + "/login HTTP/1.1\r\nHost: h\r\nX-Token: one\r\n"
                                            "Cookie: sid=1\r\nContent-Length: 10\r\n\r\n{\"user\":1}")).status,
              401);
    ASSERT_EQ(loggedSummaries(1).size(), 1u);

    // The replay (id 2) replaces X-Token, drops Cookie, adds X-Second, and keeps the method, path
    // and body.
    auto sent = expectOk(runCli({"log", "replay", "1", "--set-header", "X-Token: two", "--remove-header", "Cookie",
                                 "--set-header", "X-Second: 2"}));
    ASSERT_EQ(sent["sent"], 1);
    const auto& replayed = sent["exchanges"][0];
    EXPECT_EQ(replayed["replayOf"], 1);
    EXPECT_EQ(replayed["status"], 200);
    EXPECT_EQ(replayed["app"], "quorvelctl");
    ASSERT_TRUE(origin.waitForRequests(2));
    // The origin's second request is the replay.
    const std::string again = origin.requests()[1];
    EXPECT_EQ(requestLine(again), "POST /login HTTP/1.1");
    EXPECT_EQ(rawHeader(again, "X-Second"), "2");
    EXPECT_FALSE(rawHeader(again, "Cookie"));
    EXPECT_EQ(requestBody(again), "{\"user\":1}");

    auto diff = expectOk(runCli({"log", "diff", "1", "2"}));
    EXPECT_FALSE(diff["equal"].get<bool>());
    bool statusDiffers = false;
    for (const auto& difference : diff["differences"])
        if (difference["path"] == "/response/status") statusDiffers = difference["a"] == 401 && difference["b"] == 200;
    EXPECT_TRUE(statusDiffers) << diff.dump();
    EXPECT_EQ(diff["responseBody"]["format"], "json");
    // The body diff is structural: /ok changes value, and /user, absent on side a, appears there
    // as null.
    EXPECT_EQ(diff["responseBody"]["differences"],
              json::parse(R"([{"path":"/ok","a":false,"b":true},{"path":"/user","a":null,"b":"ann"}])"));

    // Only the replay carries X-Second, and the lower-case search still finds it, so matching
    // ignores case.
    auto searched = expectOk(runCli({"log", "list", "--search", "x-second", "--in", "headers"}));
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(searched[0]["id"], 2);
    // "ANN" matches only the replayed response body; the headers contain no "ann".
    EXPECT_EQ(expectOk(runCli({"log", "list", "--search", "ANN", "--in", "bodies"})).size(), 1u);
    EXPECT_EQ(expectOk(runCli({"log", "list", "--search", "ann", "--in", "headers"})).size(), 0u);

    // Two composed requests become exchanges 3 and 4, both tagged with the app named by --as-app.
    auto composed = expectOk(runCli({"request", "--url", base + "/composed", "--count", "2", "--as-app", "firefox"}));
    EXPECT_EQ(composed["sent"], 2);
    EXPECT_EQ(composed["exchanges"][1]["app"], "firefox");
    expectError(runCli({"request", "--url", "ftp://x.test/"}), "invalid_argument");
    expectError(runCli({"log", "replay", "99"}), "not_found");
    // A count of 1001 is refused as a usage error with exit status 2.
    expectError(runCli({"request", "--url", base + "/", "--count", "1001"}), "usage", 2);

    // What the log exports reads back as imported exchanges, and so does a browser's export.
    TempDir temp;
    const std::string harPath = (temp.path() / "session.har").string();
    expectOk(runCli({"log", "export", "--har", harPath}));
    auto imported = expectOk(runCli({"log", "import", "--har", harPath}));
    // The export holds exchanges 1 to 4, which come back as ids 5 to 8; the browser fixture's
    // three entries become ids 9 to 11.
    EXPECT_EQ(imported["imported"], 4);
    auto chromium = expectOk(runCli({"log", "import", "--har", std::string(QUORVEL_FIXTURES_DIR) + "/har/chromium-devtools.har"}));
    EXPECT_EQ(chromium["imported"], 3);
    auto all = expectOk(runCli({"log", "list"}));
    ASSERT_EQ(all.size(), 11u);
    // Index 4 is id 5, the import of the original /login exchange.
    EXPECT_EQ(all[4]["imported"], true);
    EXPECT_EQ(all[4]["url"], base + "/login");
    EXPECT_EQ(all[10]["url"], "http://down.test/ping");
    // A HAR whose log has no entries is rejected as invalid_har.
    writeFile(harPath, "{\"log\":{}}");
    expectError(runCli({"log", "import", "--har", harPath}), "invalid_har");

    // Over MCP a repeatable option takes one value per line.
    auto mcp = ProcessRunner::run(
        (binDir() / "quorvelctl").string(), {"mcp"},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"log_replay","arguments":{"id":1,"setHeader":"X-Token: two\nX-Mcp: yes"}}})" "\n");
    // The tool result carries the command's JSON as escaped text, so the search looks for escaped
    // quotes.
    EXPECT_NE(mcp.standardOutput.find("\\\"sent\\\":1"), std::string::npos) << mcp.standardOutput;
    // The origin has now had five requests: the original, the replay, the two composed ones and
    // this MCP replay at index 4.
    ASSERT_TRUE(origin.waitForRequests(5));
    const std::string fromMcp = origin.requests()[4];
    EXPECT_EQ(rawHeader(fromMcp, "X-Mcp"), "yes");
    EXPECT_EQ(rawHeader(fromMcp, "X-Token"), "two");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

TEST(LogWorkbenchCommandsTests, WaitReturnsTheNextMatchingExchangeOrTimesOut) {
    IsolatedHome home;
    PrivateSessionBus bus;
    ScopedSessionBusAddress address(bus.address());
    TestOrigin origin(TestOrigin::fixed("ok"));
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
    Child serve({"serve", "--port", "0"});
    auto listening = json::parse(serve.readLine());
    ASSERT_EQ(listening["event"], "listening");
    const uint16_t port = listening["port"];

    // With no traffic at all, a one-second wait ends in a timeout error.
    expectError(runCli({"log", "wait", "--filter", "/late", "--timeout", "1"}), "timeout");

    // Only a POST whose URL contains /late matches: /late-get is a GET and /other has the wrong
    // URL, so each round has exactly one match.
    Child waiter({"log", "wait", "--filter", "/late", "--method", "post", "--timeout", "20"});
    // The waiter listens from when it starts: keep sending until it has seen one.
    int exitStatus = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (exitStatus < 0 && std::chrono::steady_clock::now() < deadline) {
        get(port, base + "/late-get");
        roundTrip(port, "POST " + base + "/other HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        roundTrip(port, "POST " + base + "/late HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        // Each round waits 300 ms for the waiter to exit before sending the trio again.
        exitStatus = waiter.wait(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(exitStatus, 0);
    // The waiter's output stays in the pipe after it exits, so the envelope can still be read once
    // it has ended.
    auto envelope = json::parse(waiter.readLine());
    EXPECT_EQ(envelope["data"]["url"], base + "/late");
    EXPECT_EQ(envelope["data"]["method"], "POST");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0);
}

} // namespace
} // namespace quorvel::test
