#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestOrigins.hpp"

namespace quorvel::test {

/// A small HTTP proxy on 127.0.0.1 to chain behind the one under test, as a corporate proxy
/// would sit. An absolute-form request goes to its origin in origin form; a CONNECT opens a raw
/// tunnel after "200 Connection established" (or is refused with `refuseConnectWith`). Either
/// way the bytes are relayed both ways until one side closes. Every request line is recorded.
/// Every target host is reached on 127.0.0.1, as a proxy with a name resolution of its own
/// would: tests name hosts that only the chained proxy can reach.
class TestForwardProxy {
public:
    TestForwardProxy();
    TestForwardProxy(const TestForwardProxy&) = delete;
    TestForwardProxy& operator=(const TestForwardProxy&) = delete;

    uint16_t port() const { return server_.port(); }
    /// "http://127.0.0.1:PORT".
    std::string url() const;
    /// The request lines received so far ("GET http://… HTTP/1.1", "CONNECT host:port HTTP/1.1").
    std::vector<std::string> requestLines() const;
    /// Waits until `count` request lines arrived; false on timeout.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    /// Answers every later CONNECT with this status line instead of opening the tunnel.
    void refuseConnectWith(std::string statusLine);

private:
    void serve(int fd);

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> requestLines_;
    std::string refusal_;
    ThreadPerConnectionServer server_;  ///< last: stopped before the state it serves with
};

} // namespace quorvel::test
