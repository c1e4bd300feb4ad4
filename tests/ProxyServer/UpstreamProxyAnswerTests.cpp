#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "Varnock/ProxyServer/UpstreamProxyAnswer.hpp"

namespace quorvel {
namespace {

using State = UpstreamProxyAnswer::State;

struct Read {
    State state;
    size_t taken;
};

/// Reads `stream` as the tunnel does, the bytes arriving `piece` at a time: peek at what has
/// arrived, take the head's part of it.
Read readAnswer(UpstreamProxyAnswer& answer, const std::string& stream, size_t piece) {
    size_t arrived = 0, taken = 0;
    while (answer.state() == State::reading && taken < stream.size()) {
        if (taken == arrived) arrived = std::min(stream.size(), arrived + piece);
        const size_t take = answer.headPart(std::string_view(stream).substr(taken, arrived - taken));
        answer.take(std::string_view(stream).substr(taken, take));
        taken += take;
    }
    return {answer.state(), taken};
}

TEST(UpstreamProxyAnswerTests, TakesTheHeadAndNotOneByteOfTheTarget) {
    const std::string clientHello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    struct Case {
        const char* name;
        std::string stream;
        State state;
        size_t headSize; // bytes taken; for an invalid answer, the most that may be taken
        int status;
    } cases[] = {
        {"tunnel, TLS right behind", "HTTP/1.1 200 Connection established\r\n\r\n" + clientHello, State::tunnel, 39, 200},
        {"a length is no body on a tunnel", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", State::tunnel, 38, 200},
        {"refused", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", State::refused, 65, 407},
        {"interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", State::refused, 25, 100},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", State::invalid, 23, 0},
        {"bare line feeds", "HTTP/1.1 200 OK\n\n" + clientHello, State::invalid, 17 + clientHello.size(), 0},
    };
    for (const auto& c : cases) {
        // One read, a few bytes at a time, a byte at a time: the same outcome.
        for (size_t piece : {size_t(4096), size_t(3), size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            UpstreamProxyAnswer answer;
            const Read read = readAnswer(answer, c.stream, piece);
            EXPECT_EQ(read.state, c.state);
            if (c.state == State::invalid) EXPECT_LE(read.taken, c.headSize);
            else EXPECT_EQ(read.taken, c.headSize);
            EXPECT_EQ(answer.status(), c.status);
        }
    }
    UpstreamProxyAnswer refused;
    readAnswer(refused, cases[2].stream, 4096);
    EXPECT_EQ(refused.reason(), "Proxy Authentication Required");
    UpstreamProxyAnswer garbage;
    readAnswer(garbage, cases[4].stream, 4096);
    EXPECT_FALSE(garbage.error().empty());
}

TEST(UpstreamProxyAnswerTests, AHeadPastTheLimitIsInvalid) {
    std::string stream = "HTTP/1.1 200 OK\r\n";
    while (stream.size() <= HTTPParser::maximumHeadSize) stream += "X-Padding: " + std::string(100, 'p') + "\r\n";
    stream += "\r\n";
    UpstreamProxyAnswer answer;
    const Read read = readAnswer(answer, stream, 4096);
    EXPECT_EQ(read.state, State::invalid);
    EXPECT_LE(read.taken, HTTPParser::maximumHeadSize + 4096);
    // Nothing more is taken once the answer is decided.
    EXPECT_EQ(answer.headPart("more"), 0u);
}

} // namespace
} // namespace quorvel
