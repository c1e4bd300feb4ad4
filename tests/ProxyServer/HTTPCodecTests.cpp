/*
 * Exercises the HTTP/1 parser and the encoder functions that write heads, bodies and chunked
 * endings. Recorder implements the parser's delegate: it collects request and response heads,
 * joins body pieces into one string and stores each set of trailers, and its onEnd answer decides
 * whether the parser goes on to a following message. feedSplit delivers an input in two pieces, so
 * a test can check that every possible read boundary gives the same result. The cases cover
 * chunked bodies with trailers, stopping after one message or a CONNECT, malformed and oversized
 * input, the framing reported on each head, and the framing headers the encoder writes.
 */
#include <gtest/gtest.h>

#include "Varnock/ProxyServer/HTTPMessage.hpp"
#include "Varnock/ProxyServer/HTTPParser.hpp"

namespace quorvel {
namespace {

/// Records what the parser reports.
struct Recorder : HTTPParser::Delegate {
    std::vector<HTTPRequestHead> requests;
    std::vector<HTTPResponseHead> responses;
    std::string body;
    std::vector<HTTPHeaders> ends;
    // Returned from onEnd: false makes the parser report stopped after the first message, and true
    // lets it parse a message that follows in the same input.
    bool continueAfterEnd = false;
    void onRequestHead(HTTPRequestHead&& head) override { requests.push_back(std::move(head)); }
    void onResponseHead(HTTPResponseHead&& head) override { responses.push_back(std::move(head)); }
    // Appends rather than stores, so a body delivered in several calls because of a split still
    // compares as one string.
    void onBody(std::string_view part) override { body.append(part); }
    // Receives the trailers after the last chunk; the collection is empty for a message that has
    // none.
    bool onEnd(HTTPHeaders&& trailers) override {
        ends.push_back(std::move(trailers));
        return continueAfterEnd;
    }
};

/// Feeds `input` split at `split` and returns the total bytes consumed and the last status.
std::pair<size_t, HTTPParser::Status> feedSplit(HTTPParser& parser, const std::string& input, size_t split) {
    size_t consumed = 0;
    HTTPParser::Status status = HTTPParser::Status::needMore;
    // The pieces are [0, split) and [split, end): split 0 makes the first piece empty and split ==
    // input.size() makes the second empty.
    for (auto piece : {std::string_view(input).substr(0, split), std::string_view(input).substr(split)}) {
        // Once the parser stops or fails, the rest is not fed, so consumed counts only the bytes
        // the parser actually took.
        if (status != HTTPParser::Status::needMore) break;
        auto result = parser.feed(piece);
        consumed += result.consumed;
        status = result.status;
    }
    return {consumed, status};
}

TEST(HTTPParserTests, ChunkedRequestWithTrailersParsesAtEverySplit) {
    const std::string input =
        "POST http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nX-Empty:\r\nX-Pad:  v  \r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n";
    // Every split from 0 to input.size() inclusive is tried, so boundaries inside the request
    // line, a "\r\n", a chunk-size line and the trailer all occur.
    for (size_t split = 0; split <= input.size(); ++split) {
        SCOPED_TRACE(split);
        Recorder recorder;
        HTTPParser parser(HTTPParser::Kind::request, recorder);
        auto [consumed, status] = feedSplit(parser, input, split);
        // Stopped rather than needMore: the message is complete and the default onEnd answer of
        // false ends parsing.
        ASSERT_EQ(status, HTTPParser::Status::stopped);
        EXPECT_EQ(consumed, input.size());
        ASSERT_EQ(recorder.requests.size(), 1u);
        const auto& head = recorder.requests[0];
        EXPECT_EQ(head.method, "POST");
        EXPECT_EQ(head.uri, "http://example.com/a?b=1");
        EXPECT_EQ(head.version, (HTTPVersion{1, 1}));
        // The four fields are Host, X-Empty, X-Pad and Transfer-Encoding; the framing header stays
        // in the list the delegate sees.
        ASSERT_EQ(head.headers.size(), 4u);
        EXPECT_EQ(head.headers.fields()[1], (HTTPHeaderField{"X-Empty", ""}));
        // The value "  v  " loses the white space around it.
        EXPECT_EQ(head.headers.fields()[2], (HTTPHeaderField{"X-Pad", "v"}));
        // The chunk extension ";ext=1" is dropped; the body is the 5-byte and 7-byte chunks
        // joined, "hello" + ", world".
        EXPECT_EQ(recorder.body, "hello, world");
        ASSERT_EQ(recorder.ends.size(), 1u);
        // The trailer after the zero-size chunk reaches onEnd and is not part of the head's
        // headers.
        EXPECT_EQ(recorder.ends[0], (HTTPHeaders{{"X-Trailer", "t"}}));
    }
}

TEST(HTTPParserTests, StopsAfterTheFirstRequestSoAPipelinedOneIsNeverSeen) {
    const std::string first = "GET /one HTTP/1.1\r\nHost: a\r\n\r\n";
    Recorder recorder;
    HTTPParser parser(HTTPParser::Kind::request, recorder);
    auto result = parser.feed(first + "GET /two HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(result.status, HTTPParser::Status::stopped);
    // consumed stops at the end of the first request, which tells a caller where the unread second
    // request begins.
    EXPECT_EQ(result.consumed, first.size());
    EXPECT_EQ(recorder.requests.size(), 1u);
    // A parser that has stopped stays stopped whatever it is fed next.
    EXPECT_EQ(parser.feed("more").status, HTTPParser::Status::stopped);
}

TEST(HTTPParserTests, ConnectStopsAtItsEndLeavingFollowingBytes) {
    const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
    Recorder recorder;
    // Even with onEnd asking to continue, the parser stops at the end of a CONNECT, because the
    // bytes after it belong to the tunnel.
    recorder.continueAfterEnd = true;
    HTTPParser parser(HTTPParser::Kind::request, recorder);
    auto result = parser.feed(connect + "\x16\x03\x01");
    EXPECT_EQ(result.status, HTTPParser::Status::stopped);
    // The three bytes after the CONNECT head are left unconsumed.
    EXPECT_EQ(result.consumed, connect.size());
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].method, "CONNECT");
    // The authority-form target is reported exactly as sent.
    EXPECT_EQ(recorder.requests[0].uri, "example.com:443");
    EXPECT_EQ(recorder.ends.size(), 1u);
}

// Builds input made of `times` copies of `text`, used for the oversized-head cases.
std::string repeated(const std::string& text, size_t times) {
    std::string result;
    for (size_t i = 0; i < times; ++i) result += text;
    return result;
}

// Each case names the input and a substring that errorDescription must contain; the bare "HPE_"
// matches any parser error code where the exact one is not pinned.
TEST(HTTPParserTests, RejectsMalformedInput) {
    struct Case {
        const char* name;
        std::string input;
        const char* errorPart;
    } cases[] = {
        {"bad header token", "GET / HTTP/1.1\r\nBad\x01Header: x\r\n\r\n", "HPE_INVALID_HEADER_TOKEN"},
        // llhttp words errors of its non-data callbacks itself.
        {"empty header name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", "HPE_CB_HEADER_VALUE_COMPLETE"},
        {"empty trailer name", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n:\r\n\r\n",
         "HPE_CB_HEADER_VALUE_COMPLETE"},
        {"bad method", "G@T / HTTP/1.1\r\n\r\n", "HPE_INVALID_METHOD"},
        {"bad version", "GET / HTTP/9.x\r\n\r\n", "HPE_"},
        {"content-length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "HPE_"},
        {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(HTTPParser::maximumHeadSize + 1, 'a') + "\r\n\r\n",
         "HTTP head too large"},
        // White space and line ends count: little name and value, a large head on the wire.
        {"padded head", "GET / HTTP/1.1\r\n" + repeated("a:" + std::string(1000, ' ') + "b\r\n", 70) + "\r\n",
         "HTTP head too large"},
        {"too many header lines", "GET / HTTP/1.1\r\n" + repeated("a:\r\n", HTTPParser::maximumHeaderCount + 1) + "\r\n",
         "Too many header lines"},
        {"trailers too large", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" +
         repeated("t: " + std::string(1000, 'v') + "\r\n", 70) + "\r\n", "HTTP trailers too large"},
        {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", "HPE_"},
        {"space in a header name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "HPE_"},
    };
    // Each case gets a fresh parser, so an error state from one case cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        HTTPParser parser(HTTPParser::Kind::request, recorder);
        // The whole input is fed in one call, so the error is reported from that call.
        EXPECT_EQ(parser.feed(c.input).status, HTTPParser::Status::error);
        EXPECT_NE(parser.errorDescription().find(c.errorPart), std::string::npos) << parser.errorDescription();
    }
}

// Checks the framing a head reports (kind, length and the codings listed before chunked), and the
// body read under it, at every split.
TEST(HTTPParserTests, EachHeadCarriesTheFramingTheParserUsedAtEverySplit) {
    struct Case {
        const char* name;
        HTTPParser::Kind kind;
        std::string input;
        MessageFraming framing;
        std::string body;
    } cases[] = {
        {"request without a body", HTTPParser::Kind::request, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {}, ""},
        {"request with a length", HTTPParser::Kind::request, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         {BodyFraming::contentLength, 3, ""}, "abc"},
        {"split Transfer-Encoding ending in chunked", HTTPParser::Kind::request,
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {BodyFraming::chunked, 0, "gzip"}, "abc"},
        {"response with codings before chunked", HTTPParser::Kind::response,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, br, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {BodyFraming::chunked, 0, "gzip, br"}, "abc"},
        {"response coded without chunked", HTTPParser::Kind::response, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         {BodyFraming::closeDelimited, 0, "gzip"}, "abc"},
        {"response without framing", HTTPParser::Kind::response, "HTTP/1.1 200 OK\r\n\r\nabc",
         {BodyFraming::closeDelimited, 0, ""}, "abc"},
        {"204 has no body whatever it says", HTTPParser::Kind::response, "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
         {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t split = 0; split <= c.input.size(); ++split) {
            SCOPED_TRACE(split);
            Recorder recorder;
            HTTPParser parser(c.kind, recorder);
            auto [consumed, status] = feedSplit(parser, c.input, split);
            // A close-delimited response stays at needMore until finish() signals the end of
            // input; finish turns that into stopped and delivers the end.
            if (status == HTTPParser::Status::needMore) status = parser.finish().status;
            ASSERT_EQ(status, HTTPParser::Status::stopped);
            // at(0) throws when no head was reported, so a missing head fails the case instead of
            // reading out of range.
            const MessageFraming& framing =
                c.kind == HTTPParser::Kind::request ? recorder.requests.at(0).framing : recorder.responses.at(0).framing;
            EXPECT_EQ(framing.kind, c.framing.kind);
            EXPECT_EQ(framing.length, c.framing.length);
            EXPECT_EQ(framing.otherCodings, c.framing.otherCodings);
            EXPECT_EQ(recorder.body, c.body);
        }
    }
    // An HTTP/1.0 recipient may not know chunked: its request's length is unknowable.
    Recorder recorder;
    HTTPParser parser(HTTPParser::Kind::request, recorder);
    EXPECT_EQ(parser.feed("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n").status, HTTPParser::Status::error);
    EXPECT_EQ(parser.errorKind(), HTTPParser::ErrorKind::framingRefused);
    EXPECT_TRUE(recorder.requests.empty());
}

// setFramingHeader removes every Transfer-Encoding and Content-Length field whatever their case,
// keeps the remaining fields in order and appends the field the framing calls for. For example,
// chunked with "gzip" gives "Transfer-Encoding: gzip, chunked".
TEST(HTTPMessageTests, TheFramingHeaderIsTheOneTheReportCallsFor) {
    struct Case {
        const char* name;
        MessageFraming framing;
        HTTPHeaders expected;
    } cases[] = {
        {"none", {}, {{"A", "1"}}},
        {"length", {BodyFraming::contentLength, 12, ""}, {{"A", "1"}, {"Content-Length", "12"}}},
        {"chunked", {BodyFraming::chunked, 0, ""}, {{"A", "1"}, {"Transfer-Encoding", "chunked"}}},
        {"chunked with a coding", {BodyFraming::chunked, 0, "gzip"}, {{"A", "1"}, {"Transfer-Encoding", "gzip, chunked"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting headers hold both framing names in two spellings each, so the test can
        // check that none of them survives.
        HTTPHeaders headers{{"Transfer-Encoding", "gzip"}, {"A", "1"}, {"content-length", "5"}, {"transfer-encoding", "chunked"}};
        setFramingHeader(headers, c.framing);
        EXPECT_EQ(headers, c.expected);
    }
}

// An exception thrown from a delegate callback is caught by the parser and turned into an error
// whose description carries the exception's message.
TEST(HTTPParserTests, AnExceptionFromTheDelegateBecomesAParseError) {
    struct Throwing : Recorder {
        void onRequestHead(HTTPRequestHead&&) override { throw std::runtime_error("rule exploded"); }
    } throwing;
    HTTPParser parser(HTTPParser::Kind::request, throwing);
    EXPECT_EQ(parser.feed("GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, HTTPParser::Status::error);
    EXPECT_NE(parser.errorDescription().find("rule exploded"), std::string::npos) << parser.errorDescription();
}

TEST(HTTPParserTests, ResponseBodiesEndByLengthChunksOrClose) {
    {
        Recorder recorder;
        HTTPParser parser(HTTPParser::Kind::response, recorder);
        // HTTP/1.0 with no length: the body runs until the connection closes, so no end is
        // reported while data is still arriving.
        parser.feed("HTTP/1.0 200 OK\r\nX: y\r\n\r\nuntil ");
        parser.feed("close");
        EXPECT_TRUE(recorder.ends.empty());
        // finish() marks the close; only then is the end reported, after the 11 body bytes.
        EXPECT_EQ(parser.finish().status, HTTPParser::Status::stopped);
        EXPECT_EQ(recorder.body, "until close");
        EXPECT_EQ(recorder.ends.size(), 1u);
    }
    {
        // A response to HEAD has no body even with a Content-Length.
        Recorder recorder;
        HTTPParser parser(HTTPParser::Kind::response, recorder);
        // Must be set before the response is fed, because the head alone decides whether a body
        // follows.
        parser.setResponseToHEAD(true);
        EXPECT_EQ(parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n").status, HTTPParser::Status::stopped);
        EXPECT_EQ(recorder.ends.size(), 1u);
    }
    {
        // An interim 100 is followed by the final response.
        Recorder recorder;
        // onEnd is also called for the interim 100; returning true lets the parser go on to the
        // 201 in the same input.
        recorder.continueAfterEnd = true;
        HTTPParser parser(HTTPParser::Kind::response, recorder);
        parser.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
        ASSERT_EQ(recorder.responses.size(), 2u);
        EXPECT_EQ(recorder.responses[0].status, 100);
        EXPECT_EQ(recorder.responses[1].status, 201);
        EXPECT_EQ(recorder.responses[1].reason, "Created");
        EXPECT_EQ(recorder.body, "ok");
    }
    // 1xx, 204 and 304 end at their head even with a Content-Length (a 304 may name the
    // cached representation's length).
    for (const char* head : {"HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n",
                             "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                             "HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\n\r\n",
                             "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\n"}) {
        SCOPED_TRACE(head);
        Recorder recorder;
        HTTPParser parser(HTTPParser::Kind::response, recorder);
        // A 200 with a 2-byte body follows each head. With onEnd returning false it is never
        // parsed, and an empty body shows that the first head's Content-Length was ignored;
        // honouring it would have taken the next bytes as body.
        EXPECT_EQ(parser.feed(std::string(head) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").status,
                  HTTPParser::Status::stopped);
        ASSERT_EQ(recorder.ends.size(), 1u);
        EXPECT_EQ(recorder.body, "");
    }
}

// appendResponseHead writes the head and returns the body framing the caller must then use.
// chunkedAllowed false stands for a peer that cannot take chunked, which leaves close-delimited as
// the only choice when no length is given.
TEST(HTTPEncoderTests, FramesEachAnswerFromItsHead) {
    struct Case {
        const char* name;
        int status;
        HTTPVersion version;
        bool chunkedAllowed;
        HTTPHeaders headers;
        BodyFraming framing;
        std::string expectedHead;
    } cases[] = {
        {"204 drops framing headers", 204, {1, 1}, true, {{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}, {"A", "b"}},
         BodyFraming::none, "HTTP/1.1 204 R\r\nA: b\r\n\r\n"},
        {"304 drops framing headers", 304, {1, 1}, true, {{"Content-Length", "5"}}, BodyFraming::none, "HTTP/1.1 304 R\r\n\r\n"},
        {"1xx drops framing headers", 103, {1, 1}, true, {{"Content-Length", "5"}}, BodyFraming::none, "HTTP/1.1 103 R\r\n\r\n"},
        {"length kept, transfer-encoding dropped", 200, {1, 1}, true, {{"Transfer-Encoding", "gzip"}, {"content-length", "3"}},
         BodyFraming::contentLength, "HTTP/1.1 200 R\r\ncontent-length: 3\r\n\r\n"},
        {"no length on 1.1 is chunked", 200, {1, 1}, true, {{"Transfer-Encoding", "chunked"}}, BodyFraming::chunked,
         "HTTP/1.1 200 R\r\ntransfer-encoding: chunked\r\n\r\n"},
        {"no length on 1.0 ends with the close", 200, {1, 0}, false, {}, BodyFraming::closeDelimited, "HTTP/1.0 200 R\r\n\r\n"},
        {"control characters in a value become spaces", 204, {1, 1}, true,
         {{"X-Rule", std::string("a\x06" "b\0c\x7f\td\re\nf\xc3\xa9", 14)}}, BodyFraming::none,
         "HTTP/1.1 204 R\r\nX-Rule: a b c \td e f\xc3\xa9\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPResponseHead head{c.version, c.status, "R", c.headers, {}};
        std::string out;
        EXPECT_EQ(appendResponseHead(out, head, c.chunkedAllowed), c.framing);
        EXPECT_EQ(out, c.expectedHead);
    }
    std::string body;
    // The chunk-size line is hex: "c" is 12, the length of "hello, world".
    appendBody(body, BodyFraming::chunked, "hello, world");
    // An empty piece writes nothing, since a zero-size chunk would end the body early.
    appendBody(body, BodyFraming::chunked, "");
    HTTPHeaders trailers{{"X-T", "1"}};
    // appendEnd writes the zero-size last chunk, then the trailers and the closing blank line.
    appendEnd(body, BodyFraming::chunked, &trailers);
    EXPECT_EQ(body, "c\r\nhello, world\r\n0\r\nX-T: 1\r\n\r\n");
}

// Writing a request head replaces control characters just as for responses, and the result parses
// back with the replaced values.
TEST(HTTPEncoderTests, ARequestHeadWithAControlCharacterFromARuleParsesBack) {
    HTTPRequestHead head;
    head.method = "GET";
    head.uri = "/";
    head.version = {1, 1};
    // The explicit length 3 keeps the NUL inside the value.
    head.headers = {{"Host", "injected.t\x06" "est"}, {"X-Null", std::string("a\0b", 3)}};
    std::string wire;
    appendRequestHead(wire, head);
    Recorder recorder;
    HTTPParser parser(HTTPParser::Kind::request, recorder);
    ASSERT_NE(parser.feed(wire).status, HTTPParser::Status::error);
    ASSERT_EQ(recorder.requests.size(), 1u);
    const auto& fields = recorder.requests[0].headers.fields();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].value, "injected.t est");
    EXPECT_EQ(fields[1].value, "a b");
}

// replaceOrAdd drops every field whose name matches without regard to case, here both "x-b" and
// "X-B", then appends the new field at the end in the spelling passed in.
TEST(HTTPHeadersTests, ReplaceOrAddRemovesEveryOccurrenceIgnoringCaseAndAppends) {
    HTTPHeaders headers{{"A", "1"}, {"x-b", "2"}, {"C", "3"}, {"X-B", "4"}};
    headers.replaceOrAdd("X-b", "5");
    EXPECT_EQ(headers, (HTTPHeaders{{"A", "1"}, {"C", "3"}, {"X-b", "5"}}));
}

} // namespace
} // namespace quorvel
