/*
 * Tests how recorded exchanges become viewable forms. presentBody chooses an empty, JSON, text,
 * image or hex view for a captured body and adds notes when it is cut or shortened; prettyJSON,
 * detectImageType and timingPhases are also checked directly. curlCommand is checked by running
 * its output under /bin/sh with curl replaced by a shell function, so the arguments and standard
 * input that curl would receive are compared instead of the command text. A last group covers
 * WebSocket message previews, sizes and search.
 */
#include <gtest/gtest.h>

#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/ExchangePresentation.hpp"

namespace quorvel {
namespace {

// The default 1 MiB cap means only callers passing a smaller cap see a cut body.
ExchangeBody bodyOf(std::string_view data, size_t cap = 1u << 20) {
    ExchangeBody body;
    body.append(data, cap);
    return body;
}

// The explicit length keeps the embedded NUL bytes, which would otherwise end the string early.
const std::string png1x1("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

TEST(ExchangePresentationTests, ChoosesHowEachBodyIsShown) {
    struct Case {
        const char* name;
        std::string data;
        HTTPHeaders headers;
        BodyPresentation::Kind kind;
        std::string text;
    };
    // JSON is pretty-printed with two-space indent in the original key order. It is recognised by
    // content type or by shape after leading whitespace, and falls back to text if parsing fails.
    // Leading image bytes override the content type. A NUL, invalid UTF-8 or any Content-Encoding
    // gives a hex view, with an offset, padded byte columns and printable characters with dots.
    const Case cases[] = {
        {"empty", "", {}, BodyPresentation::Kind::empty, ""},
        {"json by type, key order kept", R"({"z":1,"a":[true,null]})", {{"Content-Type", "application/json"}},
         BodyPresentation::Kind::json, "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}"},
        {"json by shape", " [1,\"二\"]", {{"Content-Type", "text/plain"}}, BodyPresentation::Kind::json,
         "[\n  1,\n  \"二\"\n]"},
        {"broken json stays text", "{\"a\":", {{"Content-Type", "application/json"}}, BodyPresentation::Kind::text,
         "{\"a\":"},
        {"plain text", "你好\r\nworld", {}, BodyPresentation::Kind::text, "你好\r\nworld"},
        {"png by its bytes, whatever the type", png1x1, {{"Content-Type", "application/octet-stream"}},
         BodyPresentation::Kind::image, ""},
        {"NUL makes it binary", std::string("ab\0c", 4), {}, BodyPresentation::Kind::hex,
         "00000000  61 62 00 63                                       |ab.c|\n"},
        {"invalid UTF-8 is binary", "\xff\xfe", {}, BodyPresentation::Kind::hex,
         "00000000  ff fe                                             |..|\n"},
        {"an encoded body is shown as bytes", "{}", {{"Content-Encoding", "gzip"}}, BodyPresentation::Kind::hex,
         "00000000  7b 7d                                             |{}|\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyPresentation view = presentBody(bodyOf(c.data), c.headers);
        EXPECT_EQ(view.kind, c.kind);
        EXPECT_EQ(view.text, c.text);
    }
    EXPECT_EQ(presentBody(bodyOf(png1x1), {}).imageType, "image/png");
    // The encoded body carries one note alongside its hex view.
    EXPECT_EQ(presentBody(bodyOf("{}"), {{"Content-Encoding", "gzip"}}).notes.size(), 1u);
}

TEST(ExchangePresentationTests, LongAndHostileBodiesAreShortenedNotTrusted) {
    // Cut at the cap: the note tells how much there was.
    auto cut = presentBody(bodyOf(std::string(100, 'x'), 10), {});
    EXPECT_EQ(cut.text, std::string(10, 'x'));
    ASSERT_EQ(cut.notes.size(), 1u);
    EXPECT_NE(cut.notes[0].find("100 B"), std::string::npos) << cut.notes[0];

    // A long text stops on a character boundary; a long binary body shows one excerpt.
    BodyPresentation::Limits limits{.textBytes = 4, .hexBytes = 32, .jsonDepth = 8};
    // "ab" is 2 bytes and 二 is 3 more in UTF-8, which would make 5 against a limit of 4, so the
    // text stops after "ab".
    EXPECT_EQ(presentBody(bodyOf("ab二三"), {}, limits).text, "ab");
    // Only the first 32 bytes of the 1000 are shown, as two lines, with one note.
    auto hex = presentBody(bodyOf(std::string(1000, '\0')), {}, limits);
    EXPECT_EQ(std::count(hex.text.begin(), hex.text.end(), '\n'), 2);
    EXPECT_EQ(hex.notes.size(), 1u);

    // Nesting past the limit is not pretty-printed (printing recurses), brackets inside strings
    // do not count.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // 100000 levels exceed the depth of 200, so prettyJSON gives an empty string and presentBody
    // falls back to text.
    EXPECT_EQ(prettyJSON(deep, 200), "");
    EXPECT_EQ(presentBody(bodyOf(deep), {{"Content-Type", "application/json"}}).kind, BodyPresentation::Kind::text);
    // Brackets inside a string literal do not count toward the depth of 2.
    EXPECT_EQ(prettyJSON(R"(["[[[[[[[[[["])", 2), "[\n  \"[[[[[[[[[[\"\n]");
}

TEST(ExchangePresentationTests, DetectsImagesByTheirFirstBytes) {
    // Returns a C string or nullptr, hence STREQ for matches and EQ for misses.
    EXPECT_STREQ(detectImageType(png1x1), "image/png");
    EXPECT_STREQ(detectImageType("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
    EXPECT_STREQ(detectImageType("GIF89a..."), "image/gif");
    EXPECT_STREQ(detectImageType(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
    // A truncated signature is not detected, and SVG is text, not a byte signature.
    EXPECT_EQ(detectImageType("\x89PN"), nullptr);
    EXPECT_EQ(detectImageType("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), nullptr);
    EXPECT_EQ(detectImageType(""), nullptr);
}

TEST(ExchangePresentationTests, TimingPhasesSkipWhatIsUnknown) {
    // tlsDone of -1 is unknown, so no TLS phase appears and wait starts at connect's end; times
    // divide by 1000, so 3000 becomes 3.0.
    ExchangeTimings timings{.decided = 1000, .upstreamConnected = 3000, .tlsDone = -1, .firstResponseByte = 8000,
                            .end = 9500};
    auto phases = timingPhases(timings);
    ASSERT_EQ(phases.size(), 4u);
    EXPECT_EQ(phases[0].name, "decide");
    EXPECT_EQ(phases[1].name, "connect");
    EXPECT_DOUBLE_EQ(phases[1].start, 1.0);
    EXPECT_DOUBLE_EQ(phases[1].end, 3.0);
    EXPECT_EQ(phases[2].name, "wait");
    EXPECT_DOUBLE_EQ(phases[2].start, 3.0);
    EXPECT_DOUBLE_EQ(phases[3].end, 9.5);
    // Default timings give no phases at all.
    EXPECT_TRUE(timingPhases(ExchangeTimings{}).empty());
}

/// What a curl command hands to curl when /bin/sh runs it: the arguments and standard input.
struct CurlCall {
    std::vector<std::string> arguments;
    std::string input;
};

// Output is split on NUL bytes, which no shell argument can contain, so arguments are unambiguous.
// Reaching the marker ends the arguments, and the rest is standard input. Without a marker, the
// loop ends with empty input. The run is limited to 20 seconds.
CurlCall runUnderShell(const std::string& command) {
    // A function named curl stands in for the program: it prints each argument NUL-terminated,
    // then a marker and whatever arrives on standard input.
    const std::string script =
        "curl() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '<stdin>\\0'; cat; }\n" + command;
    ProcessResult result = ProcessRunner::run("/bin/sh", {"-c", script}, {}, {}, std::chrono::seconds(20));
    EXPECT_TRUE(result.succeeded()) << result.combinedOutput();
    CurlCall call;
    std::string_view out = result.standardOutput;
    for (;;) {
        size_t end = out.find('\0');
        if (end == std::string_view::npos) break;
        std::string argument(out.substr(0, end));
        out.remove_prefix(end + 1);
        if (argument == "<stdin>") {
            call.input = std::string(out);
            break;
        }
        call.arguments.push_back(std::move(argument));
    }
    return call;
}

TEST(ExchangePresentationTests, CurlCommandsRepeatTheRequestUnderAPOSIXShell) {
    // The explicit length keeps the embedded NULs.
    const std::string binary("\0\xff'%s\\n\"$(id)`\n\x01", 16);
    struct Case {
        const char* name;
        std::string method;
        HTTPHeaders headers;
        std::string body;
        std::vector<std::string> arguments;
        std::string input;
    };
    const std::string url = "https://api.test/a?b=1&c='2'";
    // Host, Proxy-Connection and Content-Length are left out, and an empty header becomes
    // "X-Empty;". A body implies POST, so -X is dropped. A body that isn't plain text, or that
    // starts with @, goes through standard input as @- so curl never reads it as a file name. HEAD
    // uses --head; other methods use -X.
    const Case cases[] = {
        {"headers with a quote and a newline; Host and framing left to curl", "GET",
         {{"Host", "api.test"}, {"X-Name", "O'Brien $HOME"}, {"X-Lines", "one\ntwo"}, {"Proxy-Connection", "keep-alive"},
          {"X-Empty", ""}},
         "",
         {"-H", "X-Name: O'Brien $HOME", "-H", "X-Lines: one\ntwo", "-H", "X-Empty;", url},
         ""},
        {"text body as an argument, POST implied", "POST", {{"Content-Length", "9"}}, "it's\n{\"a\"}",
         {"--data-binary", "it's\n{\"a\"}", url}, ""},
        {"binary body through standard input", "PUT", {}, binary, {"-X", "PUT", "--data-binary", "@-", url}, binary},
        {"a body starting with @ is not read as a file name", "POST", {}, "@/etc/passwd",
         {"--data-binary", "@-", url}, "@/etc/passwd"},
        {"HEAD", "HEAD", {}, "", {"--head", url}, ""},
        {"DELETE", "DELETE", {}, "", {"-X", "DELETE", url}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeRecord record;
        record.method = c.method;
        record.url = url;
        record.requestHeaders = c.headers;
        record.requestBody.append(c.body, 1u << 20);
        const std::string command = curlCommand(record);
        // A shell command cannot carry NUL, so binary bodies must reach curl by other means.
        ASSERT_EQ(command.find('\0'), std::string::npos);
        CurlCall call = runUnderShell(command);
        EXPECT_EQ(call.arguments, c.arguments) << command;
        EXPECT_EQ(call.input, c.input) << command;
    }
}

TEST(ExchangePresentationTests, CurlCommandsAreReadableAndNotOfferedForTunnels) {
    ExchangeRecord record;
    record.method = "GET";
    record.url = "http://example.test/path";
    record.requestHeaders = {{"Accept", "*/*"}};
    // Plain words stay unquoted; arguments with shell characters are single-quoted.
    EXPECT_EQ(curlCommand(record), "curl -H 'Accept: */*' http://example.test/path");
    record.kind = ExchangeKind::tunnel;
    record.method = "CONNECT";
    // Tunnels give an empty command, so no curl line is offered.
    EXPECT_EQ(curlCommand(record), "");
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

TEST(ExchangePresentationTests, WebSocketMessagesAreListedOnOneLineAndShownByKind) {
    // Size and wireSize are both the payload length, so the message is treated as uncompressed.
    auto message = [](WebSocketOpcode opcode, bool fromClient, std::string payload) {
        WebSocketMessage m;
        m.opcode = opcode;
        m.fromClient = fromClient;
        m.size = m.wireSize = payload.size();
        m.payload = std::move(payload);
        return m;
    };
    // Server-sent close with a code and reason; the preview shows both after a label.
    WebSocketMessage close = message(WebSocketOpcode::close, false, "");
    close.closeCode = 1001;
    close.closeReason = "going away";
    struct Case {
        const char* name;
        WebSocketMessage message;
        const char* arrow;
        const char* preview;
        BodyPresentation::Kind kind;
    } cases[] = {
        {"json text", message(WebSocketOpcode::text, true, "{\"b\":1,\n  \"a\":[true]}"), "↑", "{\"b\":1, \"a\":[true]}",
         BodyPresentation::Kind::json},
        {"binary", message(WebSocketOpcode::binary, false, std::string("\x00\x01\xfe", 3)), "↓", "二进制 3 B",
         BodyPresentation::Kind::hex},
        {"ping", message(WebSocketOpcode::ping, false, "hb"), "↓", "ping hb", BodyPresentation::Kind::text},
        {"empty pong", message(WebSocketOpcode::pong, false, ""), "↓", "pong", BodyPresentation::Kind::empty},
        {"close", close, "↓", "关闭 1001 going away", BodyPresentation::Kind::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = presentWebSocketMessage(c.message);
        EXPECT_EQ(view.arrow, c.arrow);
        EXPECT_EQ(view.preview, c.preview);
        EXPECT_EQ(view.body.kind, c.kind);
    }
    // Keys keep their order in the viewer; a long text is cut on a character for the preview.
    EXPECT_EQ(presentWebSocketMessage(message(WebSocketOpcode::text, true, "{\"b\":1,\"a\":2}")).body.text,
              "{\n  \"b\": 1,\n  \"a\": 2\n}");
    // The cut falls inside the two-byte é, so the preview stops before it at 119 x's.
    auto longText = message(WebSocketOpcode::text, true, std::string(119, 'x') + "é" + std::string(180, 'y'));
    EXPECT_EQ(presentWebSocketMessage(longText).preview, std::string(119, 'x'));
    // 4096 bytes show as 4 KiB, with a wireSize of 1024 shown as the 1 KiB compressed size.
    auto deflated = message(WebSocketOpcode::text, true, std::string(4096, 'a'));
    deflated.compressed = true;
    deflated.wireSize = 1024;
    EXPECT_EQ(presentWebSocketMessage(deflated).sizeText, "4 KiB（压缩后 1 KiB）");

    // Matching ignores case, also searches the close reason, and an empty query matches any
    // message.
    EXPECT_TRUE(webSocketMessageMatches(message(WebSocketOpcode::text, true, "Hello WORLD"), "world"));
    EXPECT_TRUE(webSocketMessageMatches(close, "AWAY"));
    EXPECT_FALSE(webSocketMessageMatches(message(WebSocketOpcode::text, true, "hello"), "bye"));
    EXPECT_TRUE(webSocketMessageMatches(message(WebSocketOpcode::text, true, "anything"), ""));
}

} // namespace
} // namespace quorvel
