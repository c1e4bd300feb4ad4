#pragma once

#include <asio.hpp>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/Destination.hpp"
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "Varnock/ProxyServer/ProxyStream.hpp"
#include "Varnock/ProxyServer/ServerContext.hpp"
#include "Varnock/Host/SourceAppResolver.hpp"

namespace quorvel {

class TunnelForwarder;

/// One accepted client connection and the handling of the request on it.
///
/// The engine never keeps a client connection alive (every answer closes it), so a connection
/// carries one request and its life is a short line of states:
///
///   readingRequest ──end──▶ deciding ──▶ answering ──written──▶ closed
///        │                    (local answer, 400/502, or a relayed response)
///        └─CONNECT end──▶ connecting ──upstream up, 200 written──▶ tunnelling ──▶ closed
///
/// Bytes after the first request's end are never read: a pipelined second request is neither
/// answered nor sent upstream. Reading stops at a CONNECT's end too, so bytes the client sends
/// while the tunnel is set up wait in the socket and are relayed once it is complete.
///
/// Everything here runs on the connection's own loop. The upstream side (forwarder, tunnel)
/// holds this object strongly and is held weakly from here, so nothing forms a cycle.
///
/// Interception seam: `handleConnectEnd` decides tunnel vs. interception; `upgradeToMITM`
/// (ProxyHTTPHandlerMITM.cpp) takes a CONNECT to 443 when interception is on. The stream can
/// switch to TLS in place (`stream().enableTLS`), after which `resumeHTTPIntake` parses
/// decrypted requests with the same intake, and `setRequestSink` routes complete requests to
/// the interception handler instead of the plain path.
class ProxyHTTPHandler : public std::enable_shared_from_this<ProxyHTTPHandler>, private HTTPParser::Delegate {
public:
    enum class State { readingRequest, deciding, answering, connecting, tunnelling, closed };

    /// Receives each complete decrypted request when the connection is intercepted.
    using RequestSink = std::function<void(HTTPRequestHead&&, std::vector<std::string>&&, HTTPHeaders&&)>;

    /// `peer` and `local` are the socket's two ends when the accept already knows them
    /// (otherwise `start` asks the socket).
    ProxyHTTPHandler(std::shared_ptr<ServerContext> server, ProxyStream::Socket socket,
                     std::optional<asio::ip::tcp::endpoint> peer = std::nullopt,
                     std::optional<asio::ip::tcp::endpoint> local = std::nullopt);
    ~ProxyHTTPHandler() override;

    /// Registers the connection and starts reading (on its loop).
    void start();

    // The client connection as the forwarder, the local answers and the tunnel use it.

    asio::io_context& loop() { return loop_; }
    ProxyStream& stream() { return stream_; }
    ServerContext& server() { return *server_; }
    State state() const { return state_; }
    bool isOpen() const { return state_ != State::closed; }
    const std::optional<asio::ip::tcp::endpoint>& peerAddress() const { return peerAddress_; }
    const std::optional<asio::ip::tcp::endpoint>& proxyAddress() const { return proxyAddress_; }

    /// Queues bytes for the client; `done` runs when they are written (or the write failed).
    void write(std::string bytes, std::function<void(std::error_code)> done = {});
    /// Bytes queued and not yet written.
    size_t queuedBytes() const { return queuedBytes_; }
    /// Queued bytes above which a relay stops reading its other side.
    static constexpr size_t writeQueueLimit = 1024 * 1024;
    /// Runs `handler` once, when the queue falls under `writeQueueLimit` (at once if it is).
    void whenWritable(std::function<void()> handler);
    /// Closes once everything queued has been written.
    void closeAfterWriting();
    /// Closes at once (both directions) and runs the close hook. Idempotent.
    void close();
    /// Runs when the connection closes, e.g. to close the upstream side with it.
    void setCloseHook(std::function<void()> hook) { closeHook_ = std::move(hook); }
    void setState(State state) { state_ = state; }

    /// The 400/500 error answer: failure event, plain-text body, connection closed after it.
    void sendError(int status, const std::string& message);
    /// The fixed answer to an accepted CONNECT; `done` runs once it is written.
    void writeConnectAccepted(const HTTPRequestHead& head, std::function<void(std::error_code)> done);
    /// Reports a failure through the server's callback.
    void reportFailure(const std::string& message) { server_->emit(ProxyEvent::failure(message)); }

    // Interception support.
    void setRequestSink(RequestSink sink) { requestSink_ = std::move(sink); }
    /// Starts reading requests again (after the stream was switched to TLS).
    void resumeHTTPIntake();
    /// Finds the application behind this connection, when the configuration needs it.
    void resolveSourceApp(const ProxyConfiguration& configuration, std::function<void(SourceAppResolution)> done);
    /// The tunnel path: connect to `destination` on this loop, then `upgradeToTunnel`.
    void openTunnel(HTTPRequestHead head, Destination destination);

private:
    // Intake.
    void doRead();
    void onRead(std::error_code error, size_t size);
    void onRequestHead(HTTPRequestHead&& head) override;
    void onBody(std::string_view part) override;
    bool onEnd(HTTPHeaders&& trailers) override;

    // Plain requests.
    void handleRequestEnd(HTTPRequestHead head, std::vector<std::string> body, HTTPHeaders trailers);
    void decide(const HTTPRequestHead& head, std::vector<std::string>& body, HTTPHeaders& trailers,
                const SourceAppResolution& app);

    // CONNECT.
    void prepareConnect(HTTPRequestHead head);
    void handleConnectEnd(HTTPRequestHead head, Destination destination);
    void upgradeToMITM(HTTPRequestHead head, Destination destination);
    void upgradeToTunnel(const HTTPRequestHead& head, ProxyStream::Socket upstream);

    // Writing.
    void doWrite();
    void onWrite(std::error_code error, size_t size);
    void notifyWritable();

    std::shared_ptr<ServerContext> server_;
    asio::io_context& loop_;
    ProxyStream stream_;
    HTTPParser parser_;
    State state_ = State::readingRequest;
    std::optional<asio::ip::tcp::endpoint> peerAddress_, proxyAddress_;

    std::optional<HTTPRequestHead> currentRequestHead_;
    std::optional<HTTPRequestHead> pendingConnectHead_;
    std::optional<Destination> pendingConnectDestination_;
    std::vector<std::string> bufferedBody_;
    RequestSink requestSink_;
    std::shared_ptr<ProxyHTTPHandler> pendingResolution_; ///< keeps the connection alive while resolving

    struct PendingWrite {
        std::string bytes;
        std::function<void(std::error_code)> done;
    };
    std::deque<PendingWrite> writeQueue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closeAfterWriting_ = false;
    std::function<void()> writableHandler_;
    std::function<void()> closeHook_;

    std::array<char, 16 * 1024> readBuffer_;
};

} // namespace quorvel
