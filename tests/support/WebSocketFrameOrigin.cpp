/*
 * Serves the WebSocket echo origin: reads the upgrade head, answers 101 with a constant accept
 * value and any configured extensions, then alternates between echoing each complete buffered
 * frame and receiving more until the peer closes or errs.
 */
#include "support/WebSocketFrameOrigin.hpp"

#include <sys/socket.h>

namespace quorvel::test {

namespace {
/// Sends back the first whole frame of `pending`, unmasked; false while none is complete.
bool echoOne(int fd, std::string& pending) {
    if (pending.size() < 2) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
    size_t at = 2;
    uint64_t length = p[1] & 0x7f;
    if (length == 126) at = 4;
    if (length == 127) at = 10;
    // at counts the 2-byte header plus any extended length; the extra 4 is the mask key, which
    // every client frame must carry.
    if (pending.size() < at + 4) return false;
    if (length >= 126) {
        length = 0;
        for (size_t i = 2; i < at; ++i) length = length << 8 | p[i];
    }
    // A masked 300-byte payload gives at = 4 and a whole frame of 4 + 4 + 300 = 308 bytes.
    if (pending.size() < at + 4 + length) return false;
    std::string out(pending.substr(0, at));
    out[1] = char(out[1] & 0x7f);
    const unsigned char* key = p + at;
    for (uint64_t i = 0; i < length; ++i) out.push_back(char(p[at + 4 + i] ^ key[i & 3]));
    pending.erase(0, at + 4 + length);
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
}
} // namespace

void WebSocketFrameOrigin::serve(int fd) {
    std::string pending = receiveHead(fd, std::chrono::seconds(20));
    const size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    pending.erase(0, headEnd + 4);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: x\r\n";
    if (!extensions_.empty()) answer += "Sec-WebSocket-Extensions: " + extensions_ + "\r\n";
    answer += "\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for (;;) {
        // Draining complete frames before each recv also echoes frame bytes that arrived together
        // with the handshake head.
        while (echoOne(fd, pending)) {}
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, size_t(n));
    }
}

} // namespace quorvel::test
