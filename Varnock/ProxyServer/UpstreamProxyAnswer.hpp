#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

/// Reads an upstream proxy's answer to our CONNECT without taking a byte past its head: what
/// follows belongs to the target (a TLS handshake, a tunnel's splice). The answer is read like
/// the answer to a HEAD request, so a 2xx ends with its head.
///
/// Use: peek at the bytes waiting, read exactly `headPart(peeked)` of them, `take` those.
class UpstreamProxyAnswer {
public:
    enum class State {
        reading, ///< the head has not ended yet
        tunnel,  ///< a 2xx head: the tunnel stands
        refused, ///< a complete head with another status
        invalid, ///< not an HTTP answer head, or one larger than the head limit
    };

    UpstreamProxyAnswer();
    ~UpstreamProxyAnswer();
    UpstreamProxyAnswer(const UpstreamProxyAnswer&) = delete;
    UpstreamProxyAnswer& operator=(const UpstreamProxyAnswer&) = delete;

    /// How many of `available` (the next bytes of the stream, not yet taken) belong to the head.
    size_t headPart(std::string_view available) const;
    /// Takes the next bytes of the stream, as counted by `headPart`; returns the state after them.
    State take(std::string_view bytes);

    State state() const { return state_; }
    /// Bytes taken so far.
    size_t headBytes() const { return headBytes_; }
    /// The answer's status code and reason (once the head is complete).
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    /// The parser's description of an `invalid` head; empty when the head was merely too large
    /// or ended where the parser did not.
    const std::string& error() const { return error_; }

private:
    class Reader;
    std::unique_ptr<Reader> reader_;
    State state_ = State::reading;
    size_t headBytes_ = 0;
    std::string tail_; ///< the last bytes taken, to find a terminator split across reads
    int status_ = 0;
    std::string reason_;
    std::string error_;
};

} // namespace quorvel
