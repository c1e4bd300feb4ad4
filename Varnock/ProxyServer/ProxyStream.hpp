#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <optional>

namespace quorvel {

/// A connection's byte stream: a TCP socket, optionally switched to TLS in place. Client
/// connections start plain and may become TLS servers (interception); upstream connections
/// become TLS clients when the target is https. Reads and writes go through whichever layer
/// is on top, so the HTTP code above never knows which it is.
class ProxyStream {
public:
    using Socket = asio::ip::tcp::socket;
    using TLSStream = asio::ssl::stream<Socket>;

    explicit ProxyStream(Socket socket) : plain_(std::move(socket)) {}
    ProxyStream(const ProxyStream&) = delete;
    ProxyStream& operator=(const ProxyStream&) = delete;

    /// The TCP socket underneath.
    Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    /// The TLS layer, or nullptr while plain.
    TLSStream* tls() { return tls_.get(); }
    bool isTLS() const { return tls_ != nullptr; }

    /// Puts a TLS layer from `context` on top of the socket; the handshake is the caller's.
    TLSStream& enableTLS(asio::ssl::context& context) {
        tls_ = std::make_unique<TLSStream>(std::move(*plain_), context);
        plain_.reset();
        return *tls_;
    }
    /// Same, from a ready OpenSSL session (ownership passes to the stream).
    TLSStream& enableTLS(SSL* session) {
        tls_ = std::make_unique<TLSStream>(std::move(*plain_), session);
        plain_.reset();
        return *tls_;
    }

    template <class MutableBuffers, class Handler>
    void asyncReadSome(const MutableBuffers& buffers, Handler&& handler) {
        if (tls_) tls_->async_read_some(buffers, std::forward<Handler>(handler));
        else plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    void asyncWrite(const ConstBuffers& buffers, Handler&& handler) {
        if (tls_) asio::async_write(*tls_, buffers, std::forward<Handler>(handler));
        else asio::async_write(*plain_, buffers, std::forward<Handler>(handler));
    }

    /// Closes the socket at once (both directions); pending operations end with operation_aborted.
    void close() {
        std::error_code ignored;
        auto& s = socket();
        if (s.is_open()) {
            s.shutdown(Socket::shutdown_both, ignored);
            s.close(ignored);
        }
    }
    bool isOpen() { return socket().is_open(); }

private:
    std::optional<Socket> plain_;
    std::unique_ptr<TLSStream> tls_;
};

/// A read error that only means "the peer is done": EOF, or a TLS peer that closed without
/// close_notify (the unclean TLS shutdown the engine does not report).
inline bool isEndOfStream(const std::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

} // namespace quorvel
