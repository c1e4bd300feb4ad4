// The messages of relayed WebSockets in the traffic log: read on the side of the relay, plain
// and intercepted, with the relayed bytes compared end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "support/WebSocketFrameOrigin.hpp"
#include "support/WebSocketFrames.hpp"

namespace quorvel::test {
namespace {

using namespace quorvel::wsframes;

// Offers permessage-deflate on every handshake; whether it is used depends on what the origin
// agrees to, which AnInvalidFrameStopsTheParsingButNotTheRelay relies on.
std::string handshake(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
}

/// The frame as the origin sends it back.
std::string unmasked(bool fin, unsigned opcode, std::string_view payload, bool rsv1 = false) {
    // The same frame the client sends, but unmasked, as an echoing origin returns it; rsv1 is
    // passed on so compressed frames echo as compressed.
    return frame(fin, opcode, payload, false, rsv1);
}

/// The messages of one direction, as JSON, in order.
std::vector<nlohmann::json> messagesOf(const ExchangeRecord& record, const std::string& direction) {
    std::vector<nlohmann::json> out;
    // exchangeWebSocketJSON lists the messages of both directions together under messages, each
    // tagged send or receive.
    const auto json = exchangeWebSocketJSON(record);
    for (const auto& message : json["messages"])
        if (message["direction"] == direction) out.push_back(message);
    return out;
}

TEST(WebSocketMessageTests, DeflatedFragmentedAndControlMessagesAreLoggedWhileTheBytesPassUnchanged) {
    // The origin is given this extension line, and the client compressor below uses the same
    // 12-bit window.
    WebSocketFrameOrigin origin("permessage-deflate; client_max_window_bits=12");
    RunningProxy proxy;
    // Followers hear each message while the connection still lives.
    std::mutex heardLock;
    std::condition_variable heardChanged;
    std::vector<std::string> heard;
    // The callback runs on proxy threads, so heard is guarded by heardLock and waiters are woken
    // on each addition.
    proxy.server->exchangeLog()->subscribeMessages([&](const ExchangeRecord& record, const WebSocketMessage& message) {
        std::lock_guard lock(heardLock);
        heard.push_back(record.url + " " + webSocketOpcodeName(message.opcode));
        heardChanged.notify_all();
    });
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    RawClient client(proxy.port);
    client.send(handshake("http://" + host + "/hmr", host));
    ASSERT_EQ(parseResponse(client.readUntil("\r\n\r\n")).status, 101);

    // One compressor with takeover for both messages, so second is encoded against first and
    // decodes only if the logger kept its inflate window.
    Compressor compressor(12);
    const std::string update = R"({"type":"update","updates":[{"path":"/src/App.vue"}]})";
    const std::string first = compressor.message(update, true);
    const std::string second = compressor.message(update, true); // refers back into the first
    const std::string bulk = counterPattern(3u << 20);
    struct Sent {
        std::string masked, echoed;
    };
    // Each pair holds the client frame and the bytes the echoing origin sends back. second is
    // split into a first fragment with RSV1 and a continuation without it, with a ping between
    // them.
    std::vector<Sent> sent = {
        {frame(true, 0x1, first, true, true), unmasked(true, 0x1, first, true)},
        {frame(false, 0x1, second.substr(0, 2), true, true), unmasked(false, 0x1, second.substr(0, 2), true)},
        {frame(true, 0x9, "hb", true), unmasked(true, 0x9, "hb")},
        {frame(true, 0x0, second.substr(2), true), unmasked(true, 0x0, second.substr(2))},
        {frame(true, 0x2, bulk, true), unmasked(true, 0x2, bulk)},
        {frame(true, 0x8, std::string("\x03\xe9", 2) + "going away", true),
         unmasked(true, 0x8, std::string("\x03\xe9", 2) + "going away")},
    };
    std::string all, expected;
    for (const auto& s : sent) {
        all += s.masked;
        expected += s.echoed;
    }
    // Writing on a separate thread lets the echo be read while sending continues; sending all 3
    // MiB first could block once echoed bytes back up unread.
    std::thread writer([&] {
        // Odd-sized pieces, so frames straddle the reads on both sides.
        for (size_t at = 0; at < all.size(); at += 7001) client.send(all.substr(at, 7001));
    });
    // readExactly waits for the full echoed length: the unmasked twin of every frame, in order.
    const std::string echoed = client.readExactly(expected.size());
    writer.join();
    EXPECT_TRUE(echoed == expected) << "the relayed bytes changed";
    {
        std::unique_lock lock(heardLock);
        // Ten messages: five sent (text, ping, fragmented text, binary, close) and their five
        // echoes, with the split second text counted once.
        EXPECT_TRUE(heardChanged.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() == 10; }));
        EXPECT_EQ(heard.front(), "http://" + host + "/hmr text");
    }
    // The log holds no finished record yet, although the subscriber has already heard every
    // message.
    EXPECT_EQ(proxy.server->exchangeLog()->count(), 0u); // still running
    client.shutdownWrite();
    EXPECT_TRUE(client.waitForClose());

    auto record = firstFinishedExchange(*proxy.server->exchangeLog());
    ASSERT_TRUE(record);
    // Byte counts are raw wire bytes, including frame headers and masks, not payload sizes.
    EXPECT_EQ(record->bytesUp, all.size());
    EXPECT_EQ(record->bytesDown, expected.size());
    auto json = exchangeWebSocketJSON(*record);
    EXPECT_EQ(json["deflate"], true);
    EXPECT_FALSE(json.contains("problem")) << json.dump();
    EXPECT_EQ(json["messageCount"], 10);
    for (const std::string direction : {"send", "receive"}) {
        SCOPED_TRACE(direction);
        auto messages = messagesOf(*record, direction);
        ASSERT_EQ(messages.size(), 5u);
        EXPECT_EQ(messages[0]["text"], update);
        EXPECT_EQ(messages[0]["compressed"], true);
        EXPECT_EQ(messages[0]["wireSize"], first.size());
        EXPECT_EQ(messages[0]["size"], update.size());
        EXPECT_EQ(messages[1]["opcode"], "ping");
        EXPECT_EQ(messages[2]["text"], update);
        EXPECT_EQ(messages[3]["opcode"], "binary");
        // The 3 MiB binary exceeds the kept payload, so cut is set while size still reports the
        // full length, and the kept binary part is stored as base64.
        EXPECT_EQ(messages[3]["size"], bulk.size());
        EXPECT_EQ(messages[3]["cut"], true);
        EXPECT_EQ(messages[3]["encoding"], "base64");
        EXPECT_EQ(messages[4]["opcode"], "close");
        EXPECT_EQ(messages[4]["closeCode"], 1001);
        EXPECT_EQ(messages[4]["closeReason"], "going away");
        // time is compared with startedAt, allowing one unit of slack.
        EXPECT_GT(messages[4]["time"].get<double>(), double(record->startedAt) - 1);
    }
    EXPECT_EQ(exchangeSummaryJSON(*record)["messageCount"], 10);
}

TEST(WebSocketMessageTests, AnInvalidFrameStopsTheParsingButNotTheRelay) {
    WebSocketFrameOrigin origin;
    RunningProxy proxy;
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    RawClient client(proxy.port);
    client.send(handshake("http://" + host + "/", host));
    ASSERT_EQ(parseResponse(client.readUntil("\r\n\r\n")).status, 101);
    // Compressed without a negotiated extension (the origin agreed to none).
    const std::string bytes = frame(true, 0x1, "one", true) + frame(true, 0x1, "two", true, true) + frame(true, 0x1, "three", true);
    // The second frame sets RSV1 although the origin negotiated no extension, which the parser
    // treats as invalid. The proxy still relays all three frames unchanged, as checked next.
    client.send(bytes);
    const std::string expected = unmasked(true, 0x1, "one") + unmasked(true, 0x1, "two", true) + unmasked(true, 0x1, "three");
    EXPECT_EQ(client.readExactly(expected.size()), expected);
    client.shutdownWrite();
    EXPECT_TRUE(client.waitForClose());

    auto record = firstFinishedExchange(*proxy.server->exchangeLog());
    ASSERT_TRUE(record);
    auto json = exchangeWebSocketJSON(*record);
    EXPECT_FALSE(json.value("problem", std::string()).empty());
    // Only what came before the invalid frame, in whichever direction was read first.
    ASSERT_GE(json["messages"].size(), 1u);
    // Each direction's parser stopped at the second frame, so every logged message, sent or
    // received, is one.
    for (const auto& message : json["messages"]) EXPECT_EQ(message["text"], "one");
}

TEST(WebSocketMessageTests, TheLogKeepsTheNewestMessagesWithinItsCaps) {
    WebSocketMessageLog log;
    // Caps of three messages and 100 bytes; the steps below show the oldest messages are dropped
    // first.
    log.limits = {.messages = 3, .bytes = 100, .payloadCap = 64};
    auto message = [](std::string payload) {
        WebSocketMessage m;
        m.size = m.wireSize = payload.size();
        m.payload = std::move(payload);
        return m;
    };
    // Five 10-byte messages against a three-message cap: a and b go, leaving c, d and e, with 20
    // bytes dropped.
    for (int i = 0; i < 5; ++i) log.add(message(std::string(10, char('a' + i))));
    EXPECT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages.front().payload, "cccccccccc");
    EXPECT_EQ(log.droppedMessages, 2u);
    EXPECT_EQ(log.droppedBytes, 20u);
    // 30 + 95 = 125 bytes exceeds the 100-byte cap, so c, d and e are dropped, leaving one message
    // of 95 bytes. seen counts all six adds, and droppedMessages reaches 2 + 3 = 5.
    log.add(message(std::string(95, 'z')));
    EXPECT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.bytes, 95u);
    EXPECT_EQ(log.seen, 6u);
    EXPECT_EQ(log.droppedMessages, 5u);
}

class InterceptedWebSocketMessageTest : public InterceptingProxyTest {};

TEST_F(InterceptedWebSocketMessageTest, AnInterceptedWebSocketsMessagesAreLogged) {
    WebSocketFrameOrigin origin;
    ProxyConfiguration configuration = RunningProxy::emptyConfiguration();
    // Routes the intercepted host to the plain local origin, so the proxy ends TLS for that host
    // and relays over plain HTTP.
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "https://ws.intercept.test http://127.0.0.1:" + std::to_string(origin.port()),
        std::nullopt, true)};
    startProxy(configuration);
    // The client trusts the test root, so the certificate the proxy presents for the host is
    // accepted.
    InterceptedClient client(port, "ws.intercept.test", root());
    ASSERT_TRUE(client.accepted && client.secured);
    client.send(handshake("/live", "ws.intercept.test"));
    ASSERT_EQ(parseResponse(client.readHead()).status, 101);
    const std::string bytes = frame(true, 0x1, "héllo", true) + frame(true, 0x2, std::string("\x00\xff", 2), true);
    client.send(bytes);
    const std::string expected = unmasked(true, 0x1, "héllo") + unmasked(true, 0x2, std::string("\x00\xff", 2));
    EXPECT_EQ(client.read(expected.size()), expected);
    server->stop(); // ends the connection: its record goes to the log

    auto record = firstFinishedExchange(*server->exchangeLog());
    ASSERT_TRUE(record);
    auto received = messagesOf(*record, "receive");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["text"], "héllo");
    // The two bytes 0x00 0xFF are binary, so the log stores them as base64.
    EXPECT_EQ(received[1]["text"], "AP8=");
    EXPECT_EQ(received[1]["encoding"], "base64");
    // Sent messages are logged too, two on each side.
    EXPECT_EQ(messagesOf(*record, "send").size(), 2u);
}

} // namespace
} // namespace quorvel::test
