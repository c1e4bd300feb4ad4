/*
 * Drives WebSocketFrameParser over hand-built frame bytes and checks the WebSocketMessage values
 * it emits. The cases cover fragment reassembly around control frames, close codes, the payload
 * cap, permessage-deflate inflation with and without context takeover, the inflate limit, protocol
 * errors, and parsing of the negotiated extension header. parseWhole feeds everything in one call.
 * expectSplitsAgree then re-feeds the same bytes cut at every point and one byte at a time, and
 * demands the same messages each time. A parser passing it must carry partial headers, masks and
 * deflate streams across feed calls.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "Varnock/ProxyServer/WebSocketFrameParser.hpp"
#include "support/WebSocketFrames.hpp"

using namespace quorvel;
using namespace quorvel::wsframes;

namespace {

// Default-constructed deflate settings, used wherever a test expects no extension;
// ReadsTheNegotiatedExtension shows that an empty header parses to this same default, with enabled
// false.
constexpr WebSocketDeflate noDeflate{};

// Runs a fresh parser over all bytes in one feed and returns every message it emitted. When
// problem is given, it receives the parser's problem text, which the tests below expect to be
// empty unless parsing stopped.
std::vector<WebSocketMessage> parseWhole(bool fromClient, const std::string& bytes, const WebSocketDeflate& deflate = noDeflate,
                                         WebSocketFrameParser::Limits limits = {}, std::string* problem = nullptr) {
    WebSocketFrameParser parser(fromClient, deflate, limits);
    std::vector<WebSocketMessage> out;
    parser.feed(bytes, out);
    if (problem) *problem = parser.problem();
    return out;
}

/// Every split of `bytes` into two feeds (and one byte at a time) gives what one feed gives.
void expectSplitsAgree(bool fromClient, const std::string& bytes, const WebSocketDeflate& deflate = noDeflate) {
    const auto whole = parseWhole(fromClient, bytes, deflate);
    // cut runs from 0 up to and including size, so both an empty first feed and an empty second
    // feed are tried.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        WebSocketFrameParser parser(fromClient, deflate, {});
        std::vector<WebSocketMessage> out;
        parser.feed(std::string_view(bytes).substr(0, cut), out);
        parser.feed(std::string_view(bytes).substr(cut), out);
        ASSERT_EQ(out, whole) << "split at " << cut;
    }
    WebSocketFrameParser parser(fromClient, deflate, {});
    std::vector<WebSocketMessage> out;
    // One-byte feeds split even the two-byte header, the extended length and the four mask bytes,
    // the hardest case for state carried between feeds.
    for (char c : bytes) parser.feed(std::string_view(&c, 1), out);
    EXPECT_EQ(out, whole) << "byte by byte";
}

} // namespace

TEST(WebSocketFrameParserTests, ReassemblesFragmentsAroundControlFrames) {
    // A masked client message in three fragments with a ping between them.
    std::string bytes = frame(false, 0x1, "Hel", true) + frame(true, 0x9, "p?", true) + frame(false, 0x0, "lo, ", true) +
                        frame(true, 0x0, "wörld", true) + frame(true, 0x2, std::string("\x00\x01\xff", 3), true);
    // fromClient is true, so every frame here is masked (the fourth frame argument), as the parser
    // requires of client frames.
    auto messages = parseWhole(true, bytes);
    ASSERT_EQ(messages.size(), 3u);
    // The ping comes out first: a control frame is emitted as soon as it ends, while the text
    // message waits for its final fragment.
    EXPECT_EQ(messages[0].opcode, WebSocketOpcode::ping);
    EXPECT_EQ(messages[0].payload, "p?");
    EXPECT_EQ(messages[1].opcode, WebSocketOpcode::text);
    EXPECT_EQ(messages[1].payload, "Hello, wörld");
    // ö takes two bytes in UTF-8, so the twelve characters are 13 bytes; wireSize equals size
    // because nothing was compressed.
    EXPECT_EQ(messages[1].size, 13u);
    EXPECT_EQ(messages[1].wireSize, 13u);
    EXPECT_TRUE(messages[1].fromClient);
    EXPECT_FALSE(messages[1].cut);
    EXPECT_EQ(messages[2].opcode, WebSocketOpcode::binary);
    EXPECT_EQ(messages[2].payload, std::string("\x00\x01\xff", 3));
    expectSplitsAgree(true, bytes);
}

TEST(WebSocketFrameParserTests, ReadsCloseCodesPongsAndEmptyFrames) {
    // These server frames are unmasked and each has FIN set; the empty text frame still yields a
    // message, of size 0.
    std::string bytes = frame(true, 0xA, "") + frame(true, 0x1, "") + frame(true, 0x8, std::string("\x03\xe8", 2) + "bye") +
                        frame(true, 0x8, "");
    auto messages = parseWhole(false, bytes);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].opcode, WebSocketOpcode::pong);
    EXPECT_EQ(messages[1].opcode, WebSocketOpcode::text);
    EXPECT_EQ(messages[1].size, 0u);
    // The close payload starts with the big-endian code 0x03E8 = 1000, and the reason is the bytes
    // after it.
    EXPECT_EQ(messages[2].closeCode, 1000);
    EXPECT_EQ(messages[2].closeReason, "bye");
    // An empty close frame carries no code, so closeCode stays empty rather than taking a default.
    EXPECT_FALSE(messages[3].closeCode.has_value());
    expectSplitsAgree(false, bytes);
}

TEST(WebSocketFrameParserTests, KeepsPayloadsUpToTheCapAndCountsTheRest) {
    std::string big = counterPattern(70000);
    std::string medium = counterPattern(300);
    // With default Limits the kept payload stops at 64 KiB: of 70000 bytes, 65536 are kept, size
    // still reports 70000 and cut is set. The 300-byte message after it is kept whole, so the cap
    // applies per message.
    std::string bytes = frame(true, 0x2, big, true) + frame(true, 0x2, medium, true);
    auto messages = parseWhole(true, bytes);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].size, 70000u);
    EXPECT_TRUE(messages[0].cut);
    EXPECT_EQ(messages[0].payload, big.substr(0, 64 * 1024));
    EXPECT_EQ(messages[1].payload, medium);

    // A frame announcing 2^62 bytes is counted, never held.
    WebSocketFrameParser parser(false, noDeflate, {});
    std::vector<WebSocketMessage> out;
    // 0x82 is FIN with opcode 2, and 127 announces a 64-bit length. 0x40 as its top byte makes
    // that length 2^62, and the mask bit stays clear, as server frames need.
    std::string header = {char(0x82), char(127), 0x40, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(parser.feed(header, out));
    std::string chunk(1 << 20, 'x');
    // Each 1 MiB feed returns true and no message appears, since 8 MiB is far short of the
    // announced length.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(parser.feed(chunk, out));
    EXPECT_TRUE(out.empty());
}

TEST(WebSocketFrameParserTests, InflatesWithAndWithoutContextTakeover) {
    struct Case {
        const char* name;
        const char* extensions;
        bool fromClient;
        bool takeover;
    } cases[] = {
        {"server, context kept", "permessage-deflate", false, true},
        {"client, context kept", "permessage-deflate; client_max_window_bits=10", true, true},
        {"server, no context", "permessage-deflate; server_no_context_takeover", false, false},
        {"client, no context", "permessage-deflate; client_no_context_takeover; server_no_context_takeover", true, false},
    };
    const std::string first = R"({"type":"update","path":"/src/app.js","hash":"abc123"})";
    const std::string second = R"({"type":"update","path":"/src/app.js","hash":"def456"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each string stands for the negotiated offer; the direction and the no_context_takeover
        // flags decide whether the parser keeps its inflate window between messages.
        const auto deflate = WebSocketDeflate::fromExtensions(c.extensions);
        ASSERT_TRUE(deflate.enabled);
        // The compressor uses the negotiated client window size. With takeover false it starts
        // each message afresh, so b cannot refer back into a.
        Compressor compressor(deflate.clientMaxWindowBits);
        std::string a = compressor.message(first, c.takeover);
        std::string b = compressor.message(second, c.takeover);
        if (c.takeover) {
            EXPECT_LT(b.size(), a.size()); // the second refers back into the first
        }
        // The second message split over two frames, a pong between them.
        std::string bytes = frame(true, 0x1, a, c.fromClient, true) + frame(false, 0x1, b.substr(0, 3), c.fromClient, true) +
                            frame(true, 0xA, "", c.fromClient) + frame(true, 0x0, b.substr(3), c.fromClient);
        // Only the first frame of each message has RSV1 set (the fifth frame argument); the
        // continuation carrying the rest of b is sent without it, since permessage-deflate marks
        // whole messages.
        auto messages = parseWhole(c.fromClient, bytes, deflate);
        // The three messages are the first text, the pong that arrived between the fragments, and
        // the reassembled second text.
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0].payload, first);
        EXPECT_TRUE(messages[0].compressed);
        // wireSize is the compressed length on the wire, size the inflated length.
        EXPECT_EQ(messages[0].wireSize, a.size());
        EXPECT_EQ(messages[0].size, first.size());
        EXPECT_EQ(messages[2].payload, second);
        expectSplitsAgree(c.fromClient, bytes, deflate);
    }
}

TEST(WebSocketFrameParserTests, StopsInflatingABombAtTheLimit) {
    // 8 MiB of zeros compresses to well under 64 KiB, as asserted below, yet inflates far past the
    // 1 MiB inflateLimit.
    const std::string zeros(8u << 20, '\0');
    // payloadCap keeps 1024 bytes of payload, while inflateLimit halts inflation at 1 MiB, which
    // then becomes the reported size.
    WebSocketFrameParser::Limits limits{.payloadCap = 1024, .inflateLimit = 1u << 20};
    for (bool takeover : {true, false}) {
        SCOPED_TRACE(takeover ? "context kept" : "no context");
        auto deflate = WebSocketDeflate::fromExtensions(takeover ? "permessage-deflate" : "permessage-deflate; server_no_context_takeover");
        Compressor compressor(15);
        std::string bomb = compressor.message(zeros, takeover);
        std::string after = compressor.message("after", takeover);
        ASSERT_LT(bomb.size(), 64u * 1024);
        std::string problem;
        auto messages = parseWhole(false, frame(true, 0x2, bomb, false, true) + frame(true, 0x1, after, false, true), deflate, limits, &problem);
        ASSERT_GE(messages.size(), 1u);
        // size is exactly the limit, not the 8 MiB the data would inflate to, so inflation halts
        // right at the limit.
        EXPECT_EQ(messages[0].size, limits.inflateLimit);
        EXPECT_EQ(messages[0].payload.size(), 1024u);
        EXPECT_TRUE(messages[0].cut);
        EXPECT_EQ(messages[0].wireSize, bomb.size());
        // The two branches differ only in whether the next message depends on the inflater state
        // the bomb left behind. Without takeover, a fresh inflater decodes after and no problem is
        // recorded.
        if (takeover) {
            // The window the next message refers to was never filled.
            EXPECT_EQ(messages.size(), 1u);
            EXPECT_FALSE(problem.empty());
        } else {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].payload, "after");
            EXPECT_TRUE(problem.empty());
        }
    }
}

TEST(WebSocketFrameParserTests, InvalidFramesStopParsing) {
    // Enabled deflate settings, handed only to the cases marked withDeflate; the other compressed
    // case fails for lack of a negotiated extension.
    auto deflate = WebSocketDeflate::fromExtensions("permessage-deflate");
    struct Case {
        const char* name;
        bool fromClient;
        std::string bytes;
        bool withDeflate = false;
    } cases[] = {
        {"reserved bit 2", false, std::string{char(0xA1), 0}},
        {"client frame without mask", true, frame(true, 0x1, "x", false)},
        {"server frame with mask", false, frame(true, 0x1, "x", true)},
        {"fragmented ping", false, frame(false, 0x9, "")},
        {"ping over 125 bytes", false, frame(true, 0x9, std::string(126, 'p'))},
        {"continuation first", false, frame(true, 0x0, "x")},
        {"new message inside a fragmented one", false, frame(false, 0x1, "a") + frame(true, 0x1, "b")},
        {"reserved opcode", false, frame(true, 0x3, "")},
        {"reserved control opcode", false, frame(true, 0xB, "")},
        {"length with the top bit", false, std::string{char(0x82), char(127), char(0x80), 0, 0, 0, 0, 0, 0, 1}},
        {"close with one byte", false, frame(true, 0x8, "\x03")},
        {"compressed without deflate", false, frame(true, 0x1, "x", false, true)},
        {"compressed continuation", false, frame(false, 0x1, "", false, true) + frame(true, 0x0, "", false, true), true},
        {"broken deflate data", false, frame(true, 0x1, "\xff\xff\xff\xff", false, true), true},
    };
    // 0xA1 in the first case is FIN with RSV2 and opcode 1. The length case sets the top bit of
    // the 64-bit length. The one-byte close cannot hold a two-byte code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketFrameParser parser(c.fromClient, c.withDeflate ? deflate : noDeflate, {});
        std::vector<WebSocketMessage> out;
        // A valid frame goes first, so the test shows that messages completed before the error are
        // kept.
        ASSERT_TRUE(parser.feed(frame(true, 0x1, "ok", c.fromClient), out));
        EXPECT_FALSE(parser.feed(c.bytes, out));
        EXPECT_FALSE(parser.problem().empty());
        // What follows is ignored, even a valid frame.
        EXPECT_FALSE(parser.feed(frame(true, 0x1, "later", c.fromClient), out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].payload, "ok");
    }
}

TEST(WebSocketFrameParserTests, ReadsTheNegotiatedExtension) {
    struct Case {
        const char* header;
        WebSocketDeflate expected;
    } cases[] = {
        {"", {}},
        {"x-webkit-deflate-frame", {}},
        {"permessage-deflate", {.enabled = true}},
        {"Permessage-Deflate ; Server_No_Context_Takeover", {.enabled = true, .serverNoContextTakeover = true}},
        {"foo, permessage-deflate; client_no_context_takeover; server_max_window_bits=\"10\"; client_max_window_bits=9",
         {.enabled = true, .clientNoContextTakeover = true, .clientMaxWindowBits = 9, .serverMaxWindowBits = 10}},
        {"permessage-deflate; client_max_window_bits", {.enabled = true}},
        {"permessage-deflate; server_max_window_bits=7", {}},
        {"permessage-deflate; server_max_window_bits", {}},
        {"permessage-deflate; unknown=1", {}},
    };
    // Per the expectations, names and parameters match case-insensitively around spaces, and
    // permessage-deflate is found within a list of offers. A quoted window value is accepted, and
    // client_max_window_bits without a value leaves the default. A server window of 7, a server
    // window without a value, or an unknown parameter all yield the disabled default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(WebSocketDeflate::fromExtensions(c.header), c.expected);
    }
}
