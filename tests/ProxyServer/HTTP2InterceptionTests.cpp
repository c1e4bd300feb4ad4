/*
 * Drives the intercepting proxy's HTTP/2 side end to end: curl and a hand-made nghttp2 client open
 * a CONNECT tunnel and negotiate h2 over TLS with the test root. Their streams are forwarded to a
 * local HTTP/1.1 origin or answered by a mock rule. H2Client keeps one blocking TLS socket, pushes
 * frames with send, reads with pump, and records per-stream responses through nghttp2 callbacks;
 * with automatic window updates off, hold and release let a test stall one stream's window. The
 * tests cover multiplexing and logging, stream-level failures and limits, flood handling, idle and
 * stop behaviour, and a short in-process fuzz of the session.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ProxyTestSupport.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/HARExport.hpp"
#include "Varnock/ProxyServer/HTTP2Session.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// An h2 client over a CONNECT through the proxy (nghttp2's client API on a blocking TLS
/// socket), for what curl cannot provoke: resets, held windows, floods.
class H2Client {
public:
    // Status 0 means no :status header arrived. closed and errorCode come from the stream-close
    // callback, where an errorCode of 0 is a normal end.
    struct Response {
        int status = 0;
        std::map<std::string, std::string> headers;
        std::string body;
        bool closed = false;
        uint32_t errorCode = 0;
    };

    // Each step returns early on failure and leaves session_ null, so ready() is false. protocol()
    // then tells whether ALPN chose something other than h2.
    H2Client(uint16_t proxyPort, const std::string& host, const fs::path& root, bool consumeByItself = true)
        : raw_(proxyPort), consumeByItself_(consumeByItself) {
        raw_.send("CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
        // Only a 200 reply to the CONNECT opens the tunnel; any other reply stops setup here.
        if (raw_.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0) != 0) return;
        context_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(context_.get(), root.c_str(), nullptr);
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        // The ALPN list is in wire form, with each name prefixed by its length. sizeof minus 1
        // drops the string literal's terminating NUL.
        static const unsigned char protocols[] = "\x02h2\x08http/1.1";
        SSL_CTX_set_alpn_protos(context_.get(), protocols, sizeof protocols - 1);
        ssl_.reset(SSL_new(context_.get()));
        // SNI tells the proxy which host's certificate to present, and SSL_set1_host makes peer
        // verification check that the certificate names this host.
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
        SSL_set1_host(ssl_.get(), host.c_str());
        SSL_set_fd(ssl_.get(), raw_.fd());
        if (SSL_connect(ssl_.get()) != 1) return;
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
        protocol_.assign(reinterpret_cast<const char*>(protocol), length);
        if (protocol_ != "h2") return;

        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
        nghttp2_option* option;
        nghttp2_option_new(&option);
        // With automatic window updates off, only the consume calls in onData and release reopen
        // windows. This is what lets a held stream stall.
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
        nghttp2_option_set_peer_max_concurrent_streams(option, 1000); // until the proxy's settings say otherwise
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        // Only queues the client SETTINGS; nothing goes out until send or pump runs.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() {
        if (session_) nghttp2_session_del(session_);
    }

    bool ready() const { return session_ != nullptr; }
    const std::string& protocol() const { return protocol_; }

    /// Submits a request; `body` nullopt ends the stream with the head, `holdBody` leaves it open.
    int32_t request(const std::string& method, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& extra = {},
                    std::optional<std::string> body = std::nullopt, bool holdBody = false) {
        // Pseudo-headers come first, as HTTP/2 requires; caller extras follow.
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", method}, {":scheme", "https"}, {":authority", authority_}, {":path", path}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        // nv points into fields, so fields must stay alive until nghttp2_submit_request returns.
        std::vector<nghttp2_nv> nv;
        for (auto& [name, value] : fields)
            nv.push_back({(uint8_t*)name.data(), (uint8_t*)value.data(), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        // The provider holds only a raw pointer that nghttp2 reads during later sends. The Upload
        // is therefore kept alive in uploads_ under its stream id.
        auto upload = std::make_shared<Upload>();
        upload->bytes = body.value_or("");
        upload->held = holdBody;
        provider.source.ptr = upload.get();
        provider.read_callback = readUpload;
        // With no body and no hold, no provider is passed and HEADERS carries END_STREAM. An empty
        // string body still goes through readUpload, which ends the stream with EOF.
        const bool hasBody = body || holdBody;
        const int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), hasBody ? &provider : nullptr, this);
        if (id > 0) {
            uploads_[id] = upload;
            responses[id];
        }
        // A non-positive id is an nghttp2 error and creates no entry.
        return id;
    }
    // Only queues the RST_STREAM; it leaves on the next send or pump.
    void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
    /// Lets a stream's window open again (and keeps it opening) after it was held.
    void release(int32_t id) {
        // Leaving held_ first lets onData consume later data at once. The single consume call then
        // returns every withheld byte, so nghttp2 sends a WINDOW_UPDATE.
        held_.erase(id);
        nghttp2_session_consume_stream(session_, id, unconsumed_[id]);
        unconsumed_[id] = 0;
    }
    // Affects only data arriving afterwards; bytes already consumed stay consumed.
    void hold(int32_t id) { held_.insert(id); }

    /// Sends and receives until `done` or the deadline; false on the deadline or a closed connection.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!send()) {
                connectionClosed = true; // a write the proxy no longer takes
                return done();
            }
            // OpenSSL may already hold decrypted bytes that poll on the socket cannot see, so the
            // code polls only when nothing is pending. A 20 ms poll timeout loops back to recheck
            // done and the deadline.
            if (SSL_pending(ssl_.get()) == 0) {
                pollfd descriptor{raw_.fd(), POLLIN, 0};
                if (::poll(&descriptor, 1, 20) <= 0) continue;
            }
            char buffer[16384];
            const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                // Clears the OpenSSL error queue so a stale error is not picked up by a later TLS
                // call on this thread.
                ERR_clear_error();
                connectionClosed = true;
                // A closed connection still counts as success if the condition already holds, such
                // as a GOAWAY that arrived just before the close.
                return done();
            }
            // nghttp2 runs the callbacks while parsing; a negative result is a session error and
            // ends the pump with false.
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buffer), size_t(n)) < 0) return false;
        }
        // Flushes what the last read produced, such as window updates and acks, before returning.
        send();
        return true;
    }
    /// Writes raw bytes on the TLS connection (frames the session would refuse to make).
    void sendRaw(const std::string& bytes) { SSL_write(ssl_.get(), bytes.data(), int(bytes.size())); }
    bool send() {
        const uint8_t* data;
        ssize_t n;
        // mem_send hands out one chunk at a time. A return of 0 means nothing is left and a
        // negative one is an nghttp2 error; both end the loop, and only 0 counts as success.
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
            if (SSL_write(ssl_.get(), data, int(n)) <= 0) return false;
        return n == 0;
    }

    std::map<int32_t, Response> responses;
    // Holds the error code of the last GOAWAY received; it is empty if none arrived.
    std::optional<uint32_t> goAway;
    bool connectionClosed = false;
    // The :authority sent with every request; tests that talk to another host change it.
    std::string authority_ = "app.h2.test";

private:
    // Holds one request body and how far readUpload has got; held keeps the stream open after the
    // last byte.
    struct Upload {
        std::string bytes;
        size_t offset = 0;
        bool held = false;
    };
    static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
        auto& upload = *static_cast<Upload*>(source->ptr);
        // If nghttp2 asks for 16 KiB each time, a 1 MiB body takes 64 calls, and the last call
        // also sets EOF.
        const size_t n = std::min(length, upload.bytes.size() - upload.offset);
        std::memcpy(buffer, upload.bytes.data() + upload.offset, n);
        upload.offset += n;
        if (upload.offset == upload.bytes.size()) {
            // A held upload never reports EOF. Once its bytes are out it returns DEFERRED, which
            // parks the stream with the request still open.
            if (upload.held) return n ? ssize_t(n) : ssize_t(NGHTTP2_ERR_DEFERRED);
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return ssize_t(n);
    }
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto& self = *static_cast<H2Client*>(user);
        auto& response = self.responses[frame->hd.stream_id];
        std::string key(reinterpret_cast<const char*>(name), nameLength), text(reinterpret_cast<const char*>(value), valueLength);
        // std::stoi throws on a non-numeric status. Other names go into a map, so a repeated
        // header keeps its last value.
        if (key == ":status") response.status = std::stoi(text);
        else response.headers[key] = text;
        return 0;
    }
    static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
        auto& self = *static_cast<H2Client*>(user);
        self.responses[id].body.append(reinterpret_cast<const char*>(data), length);
        // The connection window is always given back at once, so a held stream cannot starve the
        // others; only the stream window is withheld.
        nghttp2_session_consume_connection(session, length);
        if (self.consumeByItself_ && !self.held_.count(id)) nghttp2_session_consume_stream(session, id, length);
        else self.unconsumed_[id] += length;
        return 0;
    }
    static int onClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
        auto& response = static_cast<H2Client*>(user)->responses[id];
        response.closed = true;
        response.errorCode = error;
        return 0;
    }
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goAway = frame->goaway.error_code;
        return 0;
    }

    // The TCP connection to the proxy; after the CONNECT, its descriptor carries the TLS session.
    RawClient raw_;
    bool consumeByItself_;
    std::string protocol_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    // Owned raw and freed in the destructor; it is null whenever setup stopped early.
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Upload>> uploads_;
    std::set<int32_t> held_;
    std::map<int32_t, size_t> unconsumed_;
};

/// An origin answering `/big/N` with N pattern bytes, `/upload` with the size and a digest of
/// the body it got, and anything else with its own target.
TestOrigin::Responder h2Origin() {
    return [](const std::string& raw) -> std::string {
        const std::string line = requestLine(raw);
        // The target is whatever lies between the first and last spaces of the request line. "GET
        // /big/10 HTTP/1.1" gives /big/10, which is answered with 10 pattern bytes.
        const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        std::string body = target;
        if (target.rfind("/big/", 0) == 0) body = pattern(0, std::stoul(target.substr(5)));
        else if (target == "/upload") {
            const std::string received = requestBody(raw);
            // A body that matches the pattern in full reads as its size twice (e.g. "1048576
            // 1048576"), which is what the upload checks look for.
            body = std::to_string(received.size()) + " " + std::to_string(firstPatternMismatch(received));
        }
        return "HTTP/1.1 200 OK\r\nX-Origin: yes\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
}

class HTTP2InterceptionTest : public InterceptingProxyTest {
protected:
    void start(bool http2 = true, bool keepAlive = false) {
        auto configuration = RunningProxy::emptyConfiguration();
        configuration.http2WithClients.on = http2;
        configuration.keepClientConnectionsAlive = keepAlive;
        configuration.forwardRuleGroups = {ForwardRuleGroup(
            Uuid::random(), "g", "https://app.h2.test http://127.0.0.1:" + std::to_string(origin.port()), std::nullopt, true)};
        configuration.mockRules = {MockRule{Uuid::random(), "app.h2.test/mocked", "", "201", "{\"mocked\":true}", true}};
        InterceptingProxyTest::startProxy(std::move(configuration));
    }
    ProcessResult curl(std::vector<std::string> arguments) {
        std::vector<std::string> all = {"-s", "--max-time", "30", "-x", "http://127.0.0.1:" + std::to_string(port),
                                        "--cacert", root().string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // curl gives up after 30 s and the runner after 60 s, so a hang surfaces as curl's own
        // failure first.
        return ProcessRunner::run("/usr/bin/curl", all, {}, {}, 60s);
    }

    TestOrigin origin{h2Origin()};
};

TEST_F(HTTP2InterceptionTest, CurlMultiplexesManyStreamsAndLargeBodiesBothWaysEachOneLoggedAsHTTP2) {
    for (const bool keepAlive : {false, true}) {
        SCOPED_TRACE(keepAlive ? "upstream pool" : "one upstream connection per stream");
        start(true, keepAlive);
        TempDir folder;
        // Both sizes far exceed a 65535-byte stream window, so flow control must work in both
        // directions.
        constexpr size_t uploadSize = 3u << 20, downloadSize = 5u << 20;
        {
            std::ofstream(folder.path() / "upload.bin", std::ios::binary) << pattern(0, uploadSize);
        }
        std::vector<std::string> arguments = {"--http2", "--parallel", "--parallel-max", "60", "-w",
                                              "%{http_version} %{http_code} %{size_download}\\n"};
        constexpr int small = 40;
        // Each --next starts a new transfer with its options reset. The proxy, root and output
        // format are therefore repeated for every URL.
        for (int i = 0; i < small; ++i) {
            arguments.push_back("https://app.h2.test/m" + std::to_string(i) + ".js");
            arguments.push_back("-o");
            arguments.push_back((folder.path() / ("m" + std::to_string(i))).string());
            arguments.push_back("--next");
            arguments.insert(arguments.end(), {"--http2", "-x", "http://127.0.0.1:" + std::to_string(port), "--cacert",
                                               root().string(), "-w", "%{http_version} %{http_code} %{size_download}\\n"});
        }
        arguments.insert(arguments.end(), {"https://app.h2.test/big/" + std::to_string(downloadSize), "-o",
                                           (folder.path() / "download").string(), "--next", "--http2", "-x",
                                           "http://127.0.0.1:" + std::to_string(port), "--cacert", root().string(),
                                           "--data-binary", "@" + (folder.path() / "upload.bin").string(),
                                           "https://app.h2.test/upload"});
        auto result = curl(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError << result.launchError;
        for (int i = 0; i < small; ++i) {
            std::ifstream in(folder.path() / ("m" + std::to_string(i)));
            std::string body((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(body, "/m" + std::to_string(i) + ".js");
        }
        std::ifstream in(folder.path() / "download", std::ios::binary);
        std::string download((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(firstPatternMismatch(download), downloadSize);
        // Both numbers equal 3 MiB only if the whole upload reached the origin unaltered.
        EXPECT_NE(result.standardOutput.find(std::to_string(uploadSize) + " " + std::to_string(uploadSize)), std::string::npos)
            << result.standardOutput;
        // No transfer may report HTTP version 1.1 in the -w output.
        EXPECT_EQ(result.standardOutput.find("1.1 "), std::string::npos) << result.standardOutput;

        // One CONNECT, every stream an exchange of its own.
        const size_t streams = small + 2;
        EXPECT_EQ(recorder.count(ProxyEvent::Kind::tunnel), keepAlive ? 2u : 1u);
        // Waits for 42 finished exchanges: 40 small files, the download and the upload.
        const auto records = finishedExchanges(*server->exchangeLog(), streams);
        ASSERT_EQ(records.size(), streams);
        for (const auto& record : records) {
            EXPECT_EQ(record->kind, ExchangeKind::https);
            EXPECT_EQ(record->httpVersion, "HTTP/2");
            EXPECT_EQ(record->status, 200);
        }
        const auto har = harDocument(records, "test");
        // Records say "HTTP/2", while the HAR export writes the version as "h2".
        EXPECT_EQ(har["log"]["entries"][0]["request"]["httpVersion"], "h2");
        EXPECT_EQ(recorder.count(ProxyEvent::Kind::failure), 0u);
        // Stopped and dropped so that the next iteration's start begins with a fresh proxy.
        server->stop();
        server.reset();
    }
}

TEST_F(HTTP2InterceptionTest, AMockAnswersOverHTTP2AndTheSettingOffKeepsHTTP11) {
    for (const bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "h2" : "setting off");
        start(http2);
        auto mocked = curl({"--http2", "-i", "https://app.h2.test/mocked"});
        ASSERT_EQ(mocked.exitStatus, 0) << mocked.standardError;
        // After the answer to the CONNECT.
        EXPECT_NE(mocked.standardOutput.find(http2 ? "\r\nHTTP/2 201 \r\n" : "\r\nHTTP/1.1 201 Created\r\n"), std::string::npos)
            << mocked.standardOutput;
        EXPECT_NE(mocked.standardOutput.find("{\"mocked\":true}"), std::string::npos);
        EXPECT_NE(mocked.standardOutput.find("application/json"), std::string::npos);
        // -w prints the version right after the body, which gives "/x2" over h2 and "/x1.1"
        // otherwise.
        auto forwarded = curl({"--http2", "-w", "%{http_version}", "https://app.h2.test/x"});
        EXPECT_EQ(forwarded.standardOutput, http2 ? "/x2" : "/x1.1");
        const auto records = finishedExchanges(*server->exchangeLog(), 2);
        ASSERT_EQ(records.size(), 2u);
        for (const auto& record : records) EXPECT_EQ(record->httpVersion, http2 ? "HTTP/2" : "HTTP/1.1");
        server->stop();
        server.reset();
    }
}

TEST_F(HTTP2InterceptionTest, AResetStreamAndAStalledStreamLeaveTheOthersRunning) {
    start();
    H2Client client(port, "app.h2.test", root());
    ASSERT_TRUE(client.ready()) << client.protocol();
    constexpr size_t big = 8u << 20;
    // Reset mid-body: the stream ends, the connection goes on.
    const auto cut = client.request("GET", "/big/" + std::to_string(big));
    // Waits until more than 100000 bytes have arrived, so the reset lands mid-body.
    ASSERT_TRUE(client.pump([&] { return client.responses[cut].body.size() > 100000; }));
    client.reset(cut);
    // A stream whose reader stops (window held) beside fast ones.
    const auto slow = client.request("GET", "/big/" + std::to_string(big));
    client.hold(slow);
    std::vector<int32_t> fast;
    // Twenty small streams share the connection with the stalled one.
    for (int i = 0; i < 20; ++i) fast.push_back(client.request("GET", "/f" + std::to_string(i)));
    ASSERT_TRUE(client.pump([&] {
        return std::all_of(fast.begin(), fast.end(), [&](int32_t id) { return client.responses[id].closed; });
    }));
    for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(client.responses[fast[i]].status, 200);
        EXPECT_EQ(client.responses[fast[i]].body, "/f" + std::to_string(i));
    }
    EXPECT_TRUE(client.responses[cut].closed);
    EXPECT_LT(client.responses[cut].body.size(), big);
    // The held stream got no more than its window; released, it completes.
    EXPECT_LE(client.responses[slow].body.size(), 65535u);
    EXPECT_FALSE(client.responses[slow].closed);
    client.release(slow);
    // Given 20 s because the rest of the 8 MiB now flows only as window updates follow each chunk
    // read.
    ASSERT_TRUE(client.pump([&] { return client.responses[slow].closed; }, 20s));
    EXPECT_EQ(firstPatternMismatch(client.responses[slow].body), big);
    // An upload in parts: its body reaches the origin whole.
    const auto upload = client.request("POST", "/upload", {{"content-length", std::to_string(1u << 20)}}, pattern(0, 1u << 20));
    ASSERT_TRUE(client.pump([&] { return client.responses[upload].closed; }));
    EXPECT_EQ(client.responses[upload].body, std::to_string(1u << 20) + " " + std::to_string(1u << 20));
    // Neither the reset nor the stall may end the whole session.
    EXPECT_FALSE(client.goAway);
}

TEST_F(HTTP2InterceptionTest, AFailedUpstreamEndsItsStreamWithABadGatewayNeverTheSession) {
    auto configuration = RunningProxy::emptyConfiguration();
    // A local port nothing listens on, so each forward fails to connect.
    ClosedPort closed;
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "https://down.h2.test http://127.0.0.1:" + std::to_string(closed.port()), std::nullopt, true)};
    startProxy(configuration);
    H2Client client(port, "down.h2.test", root());
    ASSERT_TRUE(client.ready());
    // Requests must name down.h2.test to match this forward rule; the client's default authority
    // is app.h2.test.
    client.authority_ = "down.h2.test";
    // Two requests in turn show that the session outlives a failed stream.
    for (const std::string path : {"/a", "/b"}) {
        const auto id = client.request("GET", path);
        ASSERT_TRUE(client.pump([&] { return client.responses[id].closed; }));
        EXPECT_EQ(client.responses[id].status, 502);
        // errorCode 0 means the stream ended normally with the 502 response rather than by
        // RST_STREAM.
        EXPECT_EQ(client.responses[id].errorCode, 0u);
        EXPECT_EQ(client.responses[id].body.rfind("Bad Gateway: ", 0), 0u) << client.responses[id].body;
    }
    EXPECT_FALSE(client.goAway);
    EXPECT_FALSE(client.connectionClosed);
}

TEST_F(HTTP2InterceptionTest, LimitsRefuseTheHundredAndFirstStreamAndAnOversizedHeaderList) {
    start();
    H2Client client(port, "app.h2.test", root());
    ASSERT_TRUE(client.ready());
    // Sent before the client has read the proxy's settings: all 101 go out at once.
    std::vector<int32_t> open;
    // Using <= makes maxConcurrentStreams + 1 requests. Held empty bodies keep every one of these
    // streams open.
    for (uint32_t i = 0; i <= HTTP2Session::maxConcurrentStreams; ++i)
        open.push_back(client.request("POST", "/upload", {}, std::string(), true));
    ASSERT_TRUE(client.pump([&] { return client.responses[open.back()].closed; }));
    // Only the stream over the limit is refused; the first stays open.
    EXPECT_EQ(client.responses[open.back()].errorCode, uint32_t(NGHTTP2_REFUSED_STREAM));
    EXPECT_FALSE(client.responses[open.front()].closed);
    // Resets every stream but the last, which is already closed, so the next requests find free
    // slots.
    for (size_t i = 0; i + 1 < open.size(); ++i) client.reset(open[i]);
    // Three 25 KB fields: over the 64 KiB list, under HPACK's own field bound.
    const auto oversized = client.request("GET", "/h", {{"x-a", std::string(25000, 'a')}, {"x-b", std::string(25000, 'b')},
                                                        {"x-c", std::string(25000, 'c')}});
    const auto after = client.request("GET", "/after");
    ASSERT_TRUE(client.pump([&] { return client.responses[oversized].closed && client.responses[after].closed; }));
    // The oversized request is refused at stream level, with no status and a non-zero code, while
    // /after on the same connection still succeeds.
    EXPECT_NE(client.responses[oversized].errorCode, 0u);
    EXPECT_EQ(client.responses[oversized].status, 0);
    EXPECT_EQ(client.responses[after].body, "/after");
    EXPECT_FALSE(client.goAway);
}

TEST_F(HTTP2InterceptionTest, RapidResetAndContinuationFloodsEndTheSessionWithEnhanceYourCalm) {
    start();
    {
        H2Client client(port, "app.h2.test", root());
        ASSERT_TRUE(client.ready());
        // Each batch's HEADERS go out before its resets (a reset of an unsent request only cancels it).
        for (int batch = 0; batch < 10 && !client.goAway; ++batch) {
            std::vector<int32_t> ids;
            // Up to 10 batches, each of 50 requests and then 50 resets, stopping as soon as a
            // GOAWAY arrives.
            for (int i = 0; i < 50; ++i) ids.push_back(client.request("GET", "/r"));
            client.send();
            for (auto id : ids) client.reset(id);
            client.send();
        }
        // pump's result is ignored because the proxy may close the connection right after its
        // GOAWAY; the assertion below checks the code.
        client.pump([&] { return client.goAway.has_value() || client.connectionClosed; });
        EXPECT_EQ(client.goAway.value_or(0), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    }
    {
        H2Client client(port, "app.h2.test", root());
        ASSERT_TRUE(client.ready());
        // Flushes the connection preface and SETTINGS first, so the raw frames follow them on the
        // wire.
        client.send();
        // HEADERS without END_HEADERS (":method GET", ":scheme https", ":path /" from the static
        // table), then empty CONTINUATION frames without end.
        auto frame = [](uint8_t type, uint8_t flags, int32_t stream, const std::string& payload) {
            std::string bytes;
            bytes += char(payload.size() >> 16);
            bytes += char(payload.size() >> 8);
            bytes += char(payload.size());
            bytes += char(type);
            bytes += char(flags);
            for (int shift : {24, 16, 8, 0}) bytes += char((stream >> shift) & 0xff);
            return bytes + payload;
        };
        std::string flood = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, "\x82\x87\x84");
        for (int i = 0; i < 100; ++i) flood += frame(NGHTTP2_CONTINUATION, 0, 1, "");
        client.sendRaw(flood);
        client.pump([&] { return client.goAway.has_value() || client.connectionClosed; });
        EXPECT_EQ(client.goAway.value_or(0), uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    }
    // The floods must also produce a failure event.
    EXPECT_TRUE(recorder.waitFor(ProxyEvent::Kind::failure));
}

TEST_F(HTTP2InterceptionTest, AnIdleSessionIsClosedWithGoAwayAfterTheClientIdleTimeout) {
    const auto saved = ProxyTimeouts::current();
    // The idle timeout is process-wide, so it is shortened here and restored after pumping.
    ProxyTimeouts::current().clientIdle = 300ms;
    start();
    H2Client client(port, "app.h2.test", root());
    ASSERT_TRUE(client.ready());
    const auto id = client.request("GET", "/once");
    ASSERT_TRUE(client.pump([&] { return client.responses[id].closed; }));
    EXPECT_EQ(client.responses[id].body, "/once");
    // The result is ignored: the wait ends with the close or after 5 s, and the assertions below
    // judge it.
    client.pump([&] { return client.connectionClosed; }, 5s);
    ProxyTimeouts::current() = saved;
    // The fallback of 99 makes the check fail if no GOAWAY arrived at all.
    EXPECT_EQ(client.goAway.value_or(99), uint32_t(NGHTTP2_NO_ERROR));
    EXPECT_TRUE(client.connectionClosed);
}

TEST_F(HTTP2InterceptionTest, StoppingWithStreamsInFlightEndsCleanly) {
    start();
    H2Client client(port, "app.h2.test", root());
    ASSERT_TRUE(client.ready());
    std::vector<int32_t> ids;
    // Ten 4 MiB downloads keep streams in flight when the server stops.
    for (int i = 0; i < 10; ++i) ids.push_back(client.request("GET", "/big/" + std::to_string(4u << 20)));
    ASSERT_TRUE(client.pump([&] { return client.responses[ids[0]].body.size() > 10000; }));
    server->stop();
    client.pump([&] { return client.connectionClosed; }, 5s);
    EXPECT_TRUE(client.connectionClosed);
}

TEST(HTTP2SessionFrames, SeedsAndMutatedFramesNeverCrashTheSession) {
    // What the fuzz target does, briefly, in every test run (and under the sanitizers).
    auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
        std::string bytes{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type), char(flags)};
        for (int shift : {24, 16, 8, 0}) bytes += char((stream >> shift) & 0xff);
        return bytes + payload;
    };
    // The client connection preface followed by an empty SETTINGS frame.
    const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(NGHTTP2_SETTINGS, 0, 0, "");
    // Flags 5 are END_STREAM | END_HEADERS, on stream 1.
    const std::string get = frame(NGHTTP2_HEADERS, 5, 1, "\x82\x87\x84\x41\x06" "a.test");
    // Seeds cover a bare request, a body split over two DATA frames, a reset, headers continued in
    // a CONTINUATION frame, and connection-level PING and WINDOW_UPDATE.
    const std::vector<std::string> seeds = {
        preface + get,
        preface + frame(NGHTTP2_HEADERS, 4, 3, "\x83\x87\x84\x41\x06" "a.test") + frame(NGHTTP2_DATA, 0, 3, "hello") +
            frame(NGHTTP2_DATA, 1, 3, "world"),
        preface + get + frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)),
        preface + frame(NGHTTP2_HEADERS, 1, 5, "\x82\x87") + frame(NGHTTP2_CONTINUATION, 4, 5, "\x84\x41\x06" "a.test"),
        preface + frame(NGHTTP2_PING, 0, 0, "12345678") + frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\x03\xe8", 4)),
    };
    // A fixed seed makes every run mutate the same bytes.
    std::mt19937 random(35);
    for (const auto& seed : seeds) {
        // Each seed is fed unchanged with two different second arguments, then in 200 mutated
        // forms.
        feedHTTP2ServerForFuzzing(seed, "");
        feedHTTP2ServerForFuzzing(seed, "\x01\x07\x00");
        for (int round = 0; round < 200; ++round) {
            std::string mutated = seed;
            for (int edits = 1 + int(random() % 4); edits > 0; --edits)
                mutated[24 + random() % (mutated.size() - 24)] = char(random());
            feedHTTP2ServerForFuzzing(mutated, std::string(1, char(random())));
        }
    }
}

} // namespace
} // namespace quorvel::test
