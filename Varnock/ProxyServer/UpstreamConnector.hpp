#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

/// One connection attempt to host:port on a given loop: resolves names (IP literals skip the
/// resolver), tries each address in turn and gives up after `timeout`. The callback runs on
/// that loop exactly once, with the connected socket (TCP_NODELAY set) or the error.
class UpstreamConnector : public std::enable_shared_from_this<UpstreamConnector> {
public:
    using Socket = asio::ip::tcp::socket;
    using Callback = std::function<void(std::error_code, Socket)>;

    static constexpr std::chrono::seconds defaultTimeout{10};

    static void connect(asio::io_context& loop, std::string host, uint16_t port,
                        std::chrono::milliseconds timeout, Callback callback);

    UpstreamConnector(asio::io_context& loop, Callback callback);

private:
    void start(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
    void connectTo(const asio::ip::tcp::resolver::results_type& endpoints);
    void finish(std::error_code error);

    Socket socket_;
    std::optional<asio::ip::tcp::resolver> resolver_;
    asio::steady_timer timer_;
    Callback callback_;
    bool done_ = false;
};

} // namespace quorvel
