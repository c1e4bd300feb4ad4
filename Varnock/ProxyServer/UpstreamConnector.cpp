/*
 * Makes one TCP connection attempt with a deadline. The object stays alive through the shared
 * pointers its handlers capture. `connect` creates it and `start` arms the timer, then either
 * connects straight to an IP literal or resolves the name and lets `asio::async_connect` try the
 * results in order. Whichever of the timer, the resolve or the connect ends first calls `finish`.
 * `done_` then makes every later handler return, so the callback runs once.
 */
#include "Varnock/ProxyServer/UpstreamConnector.hpp"

#include "Varnock/ProxyServer/LoopbackTuning.hpp"

namespace quorvel {

UpstreamConnector::UpstreamConnector(asio::io_context& loop, Callback callback)
    : socket_(loop), timer_(loop), callback_(std::move(callback)) {}

void UpstreamConnector::connect(asio::io_context& loop, std::string host, uint16_t port,
                                std::chrono::milliseconds timeout, Callback callback) {
    auto connector = std::make_shared<UpstreamConnector>(loop, std::move(callback));
    connector->start(host, port, timeout);
}

void UpstreamConnector::start(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    // Captured by every handler, this keeps the connector alive until the last of them has run.
    auto self = shared_from_this();
    timer_.expires_after(timeout);
    timer_.async_wait([self](std::error_code error) {
        // operation_aborted: the attempt finished first and cancelled the timer.
        if (error == asio::error::operation_aborted || self->done_) return;
        // Cancelling the resolver ends a lookup still running; a connect in progress ends when
        // `finish` closes the socket.
        if (self->resolver_) self->resolver_->cancel();
        self->finish(asio::error::timed_out);
    });

    std::error_code parseError;
    auto address = asio::ip::make_address(host, parseError);
    if (!parseError) {
        // An address: one attempt, no resolver.
        asio::ip::tcp::endpoint endpoint(address, port);
        std::error_code openError;
        socket_.open(endpoint.protocol(), openError);
        // The timer is already armed, so `finish` must cancel it here too.
        if (openError) return finish(openError);
        // Only literal loopback addresses get this tuning; names that resolve to loopback do not.
        if (address.is_loopback()) useLoopbackCongestionControl(socket_.native_handle());
        socket_.async_connect(endpoint, [self](std::error_code error) {
            if (self->done_) return;
            self->finish(error);
        });
        return;
    }
    // A name: the resolver exists only for these, not on every request to an address.
    resolver_.emplace(socket_.get_executor());
    resolver_->async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
        [self](std::error_code error, asio::ip::tcp::resolver::results_type results) {
            if (self->done_) return;
            if (error) return self->finish(error);
            self->connectTo(results);
        });
}

void UpstreamConnector::connectTo(const asio::ip::tcp::resolver::results_type& endpoints) {
    auto self = shared_from_this();
    asio::async_connect(socket_, endpoints, [self](std::error_code error, const asio::ip::tcp::endpoint&) {
        if (self->done_) return;
        self->finish(error);
    });
}

void UpstreamConnector::finish(std::error_code error) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (error) {
        std::error_code ignored;
        socket_.close(ignored);
    } else {
        std::error_code ignored;
        // Set only on success; a failure here is ignored and the connected socket is handed over
        // all the same.
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        enableTCPKeepAlive(socket_.native_handle());
    }
    // The callback is moved to a local, so `callback_` is left empty after this one call.
    auto callback = std::move(callback_);
    callback(error, std::move(socket_));
}

} // namespace quorvel
