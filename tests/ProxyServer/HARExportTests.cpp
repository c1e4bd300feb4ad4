/*
 * Builds a fixed log of five exchanges and checks how harDocument maps them onto HAR 1.2 JSON,
 * field by field in one test and through an external Node validator script in the other.
 * sampleRecords feeds both tests, so each expected value in the first test traces back to a field
 * set there. The second test writes the document to a temporary file and expects the script to
 * print "valid".
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/HARExport.hpp"
#include "support/TestPaths.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// The kinds of record a log holds: forwarded over TLS with a JSON body, a mock, a binary
/// download cut at the cap, a tunnel, and a failure that never reached upstream.
std::vector<ExchangeRecordPtr> sampleRecords() {
    // The 16-byte body cap sits between the short JSON bodies (7 and 8 bytes) and the 25-byte
    // binary one. Only the binary response is therefore expected back with _cut set and its full
    // size of 25.
    ExchangeLog log({.maximumExchanges = 10, .maximumBytes = 1u << 20, .bodyCap = 16});
    auto forwarded = log.begin(ExchangeKind::https);
    forwarded->startedAt = 1765600000123; // 2025-12-13T04:26:40.123Z
    forwarded->method = "POST";
    forwarded->url = "https://api.test/items?a=1&b=two&flag";
    forwarded->target = "http://127.0.0.1:3000/items?a=1&b=two&flag";
    forwarded->app = "Firefox";
    forwarded->requestHeaders = {{"Host", "api.test"}, {"Content-Type", "application/json"}};
    forwarded->requestBody.append(R"({"n":1})", 16);
    forwarded->status = 201;
    forwarded->reason = "Created";
    forwarded->responseHeaders = {{"Content-Type", "application/json"}};
    forwarded->clientResponseHeaders = {{"Content-Type", "application/json"}, {"x-quorvel-rule", "proxy=active"}};
    forwarded->responseBody.append(R"({"id":7})", 16);
    forwarded->rules = {{"interception", {}, {}}, {"forward", "api.test", "dev"}};
    // Divided by 1000 these marks give the millisecond spans asserted below. For example, 9000 −
    // 5000 gives wait 4.0 and the last mark, 12000, gives a total time of 12.0.
    forwarded->timings = {1000, 3000, 5000, 9000, 12000};
    forwarded->upstreamConnectionId = 12;
    forwarded->upstreamConnectionReused = true;
    log.finish(forwarded, ExchangeOutcome::completed);

    auto mocked = log.begin(ExchangeKind::http);
    mocked->method = "GET";
    mocked->url = "http://app.test/mock";
    mocked->status = 418;
    mocked->reason = "I'm a teapot";
    mocked->localAnswer = true;
    mocked->clientResponseHeaders = {{"Content-Type", "application/json; charset=utf-8"}};
    mocked->responseBody.append("{}", 16);
    mocked->rules = {{"mock", "app.test/mock", {}}};
    // -1 marks a phase that never happened, so the export shows connect as -1. Wait spans 500→800,
    // which is 0.3 ms.
    mocked->timings = {500, -1, -1, -1, 800};
    log.finish(mocked, ExchangeOutcome::completed);

    auto binary = log.begin(ExchangeKind::http);
    binary->method = "GET";
    binary->url = "http://cdn.test/logo.png";
    binary->status = 200;
    binary->responseHeaders = {{"Content-Type", "image/png"}, {"Content-Encoding", "identity"}};
    // The explicit length 25 keeps the embedded NUL bytes that a plain C string would stop at.
    // Over the 16-byte cap, the body is expected back as base64 with size 25 and _cut.
    binary->responseBody.append(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10more", 25), 16);
    binary->timings = {100, 200, -1, 300, 400};
    log.finish(binary, ExchangeOutcome::completed);

    auto tunnel = log.begin(ExchangeKind::tunnel);
    tunnel->method = "CONNECT";
    tunnel->url = "secure.test:443";
    tunnel->status = 200;
    tunnel->bytesUp = 517;
    tunnel->bytesDown = 4096;
    tunnel->rules = {{"tunnel", {}, {}}};
    tunnel->timings = {-1, 700, -1, -1, 90000};
    log.finish(tunnel, ExchangeOutcome::completed);

    auto failed = log.begin(ExchangeKind::http);
    failed->method = "GET";
    failed->url = "http://down.test/";
    failed->status = 502;
    failed->reason = "Bad Gateway";
    failed->localAnswer = true;
    // fail sets upstreamError before finish is called with completed, and the test expects
    // upstreamError in the export.
    failed->fail(ExchangeOutcome::upstreamError, "无法连接上游 down.test:80：Connection refused");
    failed->timings = {200, -1, -1, -1, 300};
    log.finish(failed, ExchangeOutcome::completed);
    // The assertions index entries in the order the exchanges were begun, so the forwarded one is
    // entries[0].
    return log.since(0);
}

TEST(HARExportTests, MapsRecordsOntoHARFields) {
    // The version argument becomes the creator's version, while log.version stays the HAR format's
    // "1.2".
    auto har = harDocument(sampleRecords(), "1.2.3");
    ASSERT_EQ(har["log"]["version"], "1.2");
    EXPECT_EQ(har["log"]["creator"], (json{{"name", "Quorvel"}, {"version", "1.2.3"}}));
    const auto& entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), 5u);

    const auto& forwarded = entries[0];
    EXPECT_EQ(forwarded["startedDateTime"], "2025-12-13T04:26:40.123Z");
    // A query key with no "=", like flag, becomes an entry with an empty value.
    EXPECT_EQ(forwarded["request"]["queryString"],
              (json{{{"name", "a"}, {"value", "1"}}, {{"name", "b"}, {"value", "two"}}, {{"name", "flag"}, {"value", ""}}}));
    EXPECT_EQ(forwarded["request"]["postData"]["text"], R"({"n":1})");
    EXPECT_EQ(forwarded["request"]["postData"]["mimeType"], "application/json");
    // The export takes clientResponseHeaders, which include the rule header added for the client,
    // rather than the single upstream header.
    EXPECT_EQ(forwarded["response"]["headers"].size(), 2u) << "the headers the client got";
    EXPECT_EQ(forwarded["response"]["content"]["text"], R"({"id":7})");
    // blocked 1, connect 1→5 (TLS included), ssl 3→5, wait 5→9, receive 9→12: time is the sum.
    EXPECT_EQ(forwarded["timings"], (json{{"blocked", 1.0}, {"dns", -1}, {"connect", 4.0}, {"ssl", 2.0},
                                          {"send", 0.0}, {"wait", 4.0}, {"receive", 3.0}}));
    EXPECT_DOUBLE_EQ(forwarded["time"].get<double>(), 12.0);
    EXPECT_EQ(forwarded["_app"], "Firefox");
    EXPECT_EQ(forwarded["_rules"][1], (json{{"type", "forward"}, {"text", "api.test"}, {"group", "dev"}}));
    EXPECT_EQ(forwarded["_kind"], "https");
    // The upstream connection id 12 is exported as the string "12".
    EXPECT_EQ(forwarded["connection"], "12");
    EXPECT_EQ(forwarded["_connectionReused"], true);

    const auto& mocked = entries[1];
    EXPECT_EQ(mocked["timings"]["connect"], -1);
    EXPECT_EQ(mocked["timings"]["wait"], 0.3);
    EXPECT_FALSE(mocked["request"].contains("postData"));

    const auto& binary = entries[2];
    EXPECT_EQ(binary["response"]["content"]["encoding"], "base64");
    EXPECT_EQ(binary["response"]["content"]["size"], 25);
    EXPECT_EQ(binary["response"]["content"]["_cut"], true);
    EXPECT_EQ(binary["response"]["content"]["mimeType"], "image/png");

    EXPECT_EQ(entries[3]["request"]["url"], "https://secure.test:443");
    EXPECT_EQ(entries[3]["_bytesDown"], 4096);
    EXPECT_EQ(entries[4]["_outcome"], "upstreamError");
    EXPECT_EQ(entries[4]["response"]["status"], 502);
}

// har-validator from npm, installed with the other test dependencies by ./quorvel.sh test
// (pinned by the lock file beside validate.cjs). Missing, the test fails: a skipped check
// would let a broken export pass unnoticed.
TEST(HARExportTests, HarValidatorAcceptsTheExport) {
    const fs::path dir = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "ProxyServer" / "har";
    ASSERT_TRUE(fs::exists(dir / "node_modules" / "har-validator" / "package.json"))
        << "har-validator is not installed: run ./quorvel.sh test, or npm ci in " << dir;
    auto node = ProcessRunner::run("/bin/sh", {"-c", "command -v node"});
    ASSERT_EQ(node.exitStatus, 0) << "node is not installed (./quorvel.sh test installs it)";
    // command -v prints the path followed by a newline; only the first line is kept.
    std::string nodePath = node.standardOutput.substr(0, node.standardOutput.find('\n'));

    test::TempDir temp;
    // Each call overwrites the same file with the dump(1) text and runs validate.cjs on it,
    // returning the process result.
    auto check = [&](const json& document) {
        fs::path file = temp.path() / "export.har";
        std::ofstream(file) << document.dump(1);
        return ProcessRunner::run(nodePath, {(dir / "validate.cjs").string(), file.string()});
    };
    auto run = check(harDocument(sampleRecords(), "1.0"));
    EXPECT_EQ(run.exitStatus, 0) << run.combinedOutput();
    EXPECT_EQ(run.standardOutput, "valid\n");
    // The check itself rejects a broken document.
    auto broken = harDocument(sampleRecords(), "1.0");
    // Removing a required timing must make the validator exit non-zero; a validator that accepted
    // anything would otherwise pass the first half too.
    broken["log"]["entries"][0]["timings"].erase("wait");
    EXPECT_NE(check(broken).exitStatus, 0);
}

} // namespace
} // namespace quorvel
