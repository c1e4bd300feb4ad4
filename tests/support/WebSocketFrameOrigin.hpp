#pragma once

#include <cstdint>
#include <string>

#include "support/TestOrigins.hpp"

namespace quorvel::test {

/// A WebSocket origin that accepts any handshake (answering with `extensions` as its
/// Sec-WebSocket-Extensions when given) and sends each frame it receives back as a server
/// frame: unmasked, header bits kept, so a compressed message comes back compressed.
class WebSocketFrameOrigin {
public:
    explicit WebSocketFrameOrigin(std::string extensions = {}) : extensions_(std::move(extensions)) {}
    uint16_t port() const { return server_.port(); }

private:
    void serve(int fd);

    std::string extensions_;
    ThreadPerConnectionServer server_{[this](int fd) { serve(fd); }};
};

} // namespace quorvel::test
