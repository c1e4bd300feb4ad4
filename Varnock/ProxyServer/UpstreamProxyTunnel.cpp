/*
 * Opens a tunnel to host:port through an upstream HTTP proxy. `start` arms one deadline and
 * connects to the proxy through UpstreamConnector. `onConnected` rejects a connection back to this
 * server and writes the CONNECT request, and `doRead` and `onRead` wait for readability and feed
 * the answer's head to UpstreamProxyAnswer in pieces. Every handler holds a shared pointer and
 * returns once `done_` is set, so `finish` runs the callback once. On success it hands over the
 * socket, and on failure an unopened one.
 */
#include "Varnock/ProxyServer/UpstreamProxyTunnel.hpp"

#include "Varnock/ProxyServer/UpstreamConnector.hpp"

namespace quorvel {

UpstreamProxyTunnel::UpstreamProxyTunnel(asio::io_context& loop, UpstreamProxyAddress proxy, std::string host,
                                         uint16_t port, Callback callback)
    : loop_(loop),
      proxy_(std::move(proxy)),
      host_(std::move(host)),
      port_(port),
      callback_(std::move(callback)),
      deadline_(loop) {}

void UpstreamProxyTunnel::open(asio::io_context& loop, UpstreamProxyAddress proxy, std::string host, uint16_t port,
                               std::chrono::milliseconds timeout, LoopCheck isSelf, Callback callback) {
    auto tunnel = std::make_shared<UpstreamProxyTunnel>(loop, std::move(proxy), std::move(host), port,
                                                        std::move(callback));
    tunnel->start(timeout, std::move(isSelf));
}

std::string UpstreamProxyTunnel::unreachableMessage(const UpstreamProxyAddress& proxy, const std::string& target,
                                                    const std::string& errorText) {
    return "无法连接上游代理 " + proxy.hostPort() + "（目标 " + target + "）：" + errorText;
}

std::string UpstreamProxyTunnel::target() const {
    // A host containing a colon is taken as IPv6 and bracketed: "::1" with port 443 gives
    // "[::1]:443", while "example.com" gives "example.com:443".
    const bool ipv6 = host_.find(':') != std::string::npos;
    return (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void UpstreamProxyTunnel::start(std::chrono::milliseconds timeout, LoopCheck isSelf) {
    auto self = shared_from_this();
    deadline_.expires_after(timeout);
    // This deadline covers the connect, the write and the head reading together.
    deadline_.async_wait([self](std::error_code error) {
        // operation_aborted: finished first.
        if (error || self->done_) return;
        self->finish(Failure::refused, "上游代理 " + self->proxy_.hostPort() + " 未在限时内建立到 " + self->target() +
                                           " 的隧道");
    });
    // The connector gets the same timeout, so either its own timer or this deadline may end a slow
    // connect.
    UpstreamConnector::connect(loop_, proxy_.host, proxy_.port, timeout,
        [self, isSelf = std::move(isSelf)](std::error_code error, Socket socket) {
            if (self->done_) return;
            if (error) return self->finish(Failure::unreachable, unreachableMessage(self->proxy_, self->target(),
                                                                                     error.message()));
            self->onConnected(std::move(socket), isSelf);
        });
}

void UpstreamProxyTunnel::onConnected(Socket socket, const LoopCheck& isSelf) {
    socket_ = std::make_unique<Socket>(std::move(socket));
    // The loop check runs before any byte is written to the proxy.
    if (isSelf && isSelf(*socket_))
        return finish(Failure::selfLoop, "上游代理 " + proxy_.hostPort() + " 指向本代理自身");
    std::error_code ignored;
    // Non-blocking mode makes the receives in `onRead` return would_block instead of stalling the
    // loop.
    socket_->non_blocking(true, ignored);
    const std::string authority = target();
    // The request is kept in a member because `async_write` needs its buffer alive until it
    // completes.
    request_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    auto self = shared_from_this();
    asio::async_write(*socket_, asio::buffer(request_), [self](std::error_code error, size_t) {
        if (self->done_) return;
        if (error)
            return self->finish(Failure::unreachable,
                                unreachableMessage(self->proxy_, self->target(), error.message()));
        self->doRead();
    });
}

void UpstreamProxyTunnel::doRead() {
    // This only waits for readability and consumes nothing; `onRead` does the reading.
    socket_->async_wait(Socket::wait_read, [self = shared_from_this()](std::error_code error) {
        if (self->done_) return;
        if (error) return self->finish(Failure::refused, "上游代理 " + self->proxy_.hostPort() + " 的连接出错：" +
                                                              error.message());
        self->onRead({}, 0);
    });
}

void UpstreamProxyTunnel::onRead(std::error_code, size_t) {
    // Peek first and take only up to the head's end: what follows is the target's and stays in
    // the socket for whoever uses it next (a TLS handshake, a tunnel's splice).
    std::error_code error;
    // The peek sees at most the 4096 bytes of `buffer_` and removes none of them from the socket.
    const size_t peeked = socket_->receive(asio::buffer(buffer_), Socket::message_peek, error);
    // A wakeup with nothing to read just waits again.
    if (error == asio::error::would_block) return doRead();
    const std::string prefix = "上游代理 " + proxy_.hostPort() + " ";
    // A peek of zero bytes without an error is also an end of stream.
    if (error == asio::error::eof || (!error && peeked == 0))
        return finish(Failure::refused, prefix + "未应答 CONNECT " + target() + " 就关闭了连接");
    if (error) return finish(Failure::refused, prefix + "的连接出错：" + error.message());

    // `headPart` counts the bytes up to and including the blank line. If 100 bytes are waiting and
    // the head ends at byte 60, only 60 are read and 40 stay in the socket.
    const size_t take = answer_.headPart(std::string_view(buffer_.data(), peeked));
    const size_t taken = socket_->receive(asio::buffer(buffer_.data(), take), 0, error);
    // A short read counts as a failure, since the peek already showed those bytes waiting.
    if (error || taken != take) return finish(Failure::refused, prefix + "的连接出错：" + error.message());

    // `reading` waits for more bytes; each other state ends the exchange.
    switch (answer_.take(std::string_view(buffer_.data(), taken))) {
    case UpstreamProxyAnswer::State::reading:
        return doRead();
    case UpstreamProxyAnswer::State::invalid:
        return finish(Failure::refused, prefix + "的 CONNECT 应答无效" +
                                            (answer_.error().empty() ? "" : "：" + answer_.error()));
    case UpstreamProxyAnswer::State::refused:
        return finish(Failure::refused, prefix + "拒绝了 CONNECT " + target() + "：" +
                                            std::to_string(answer_.status()) + " " + answer_.reason());
    case UpstreamProxyAnswer::State::tunnel:
        break;
    }
    finish(Failure::none, {});
}

void UpstreamProxyTunnel::finish(Failure failure, const std::string& message) {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    std::error_code ignored;
    // Failures and early ends hand over this unopened socket.
    Socket socket(loop_);
    if (socket_) {
        if (failure == Failure::none) {
            // The non-blocking mode set in `onConnected` is switched off again before the socket
            // changes hands.
            socket_->non_blocking(false, ignored);
            socket = std::move(*socket_);
        } else {
            socket_->close(ignored);
        }
    }
    // The callback is moved to a local, so `callback_` is empty after this one call.
    auto callback = std::move(callback_);
    callback(failure, message, std::move(socket));
}

} // namespace quorvel
