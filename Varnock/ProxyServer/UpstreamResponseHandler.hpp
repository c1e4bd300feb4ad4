#pragma once

#include <asio.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/BreakpointRegistry.hpp"
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "Varnock/ProxyServer/ProxyStream.hpp"
#include "Varnock/ProxyServer/ServerContext.hpp"
#include "Varnock/ProxyServer/UpstreamConnectionPool.hpp"
#include "Varnock/ProxyServer/WebSocketCapture.hpp"

namespace quorvel {

/// One upstream connection carrying one request, and the relay of its response.
///
/// States: connecting (with retries) → [TLS handshake] → request streamed, response read →
/// done. The request head is queued at once and the body follows part by part as the client
/// sends it (`RequestBodySink`); while more than `ProxyHTTPHandler::writeQueueLimit` bytes wait
/// for the upstream, the client is not read. Before the response head every failure becomes
/// a 502 (504 when the head does not come in time, counted again after an interim 1xx) for the
/// client; after it a failure cuts the client connection, is reported as a failure event and
/// recorded as an upstream error. The relay stops reading upstream while the client has more than
/// `ProxyHTTPHandler::writeQueueLimit` bytes queued, so a slow client never makes the proxy
/// buffer a whole response.
///
/// With an upstream proxy in the decision, the connection goes to that proxy: a plain request
/// is sent to it in absolute form, a TLS upstream is reached through a CONNECT tunnel.
///
/// A WebSocket handshake the upstream accepts (101) turns the connection into a raw two-way
/// relay with the same bounds in both directions, until either side closes.
///
/// With "keep client connections alive" on (and a client that keeps its connection), an
/// HTTP/1.1 request goes out without "Connection: close" on an idle connection from the loop's
/// `UpstreamConnectionPool` when one is there. The connection goes back to the pool only after
/// a complete response with known framing to a request sent to its end, with no error, no
/// upgrade and neither side asking to close; anything else closes it. When a reused connection
/// ends before the first byte of an answer (the origin closed it meanwhile), an idempotent
/// request whose bytes sent so far are all still held is sent again once on a fresh connection.
///
/// It runs on the client connection's loop, holds the client strongly and is held by it only
/// weakly (its close hook and body sink), except while paused for back-pressure, when the
/// client's writable wait holds it; its own reads and writes hold it otherwise.
class UpstreamResponseHandler : public std::enable_shared_from_this<UpstreamResponseHandler>,
                                public RequestBodySink,
                                private HTTPParser::Delegate {
public:
    UpstreamResponseHandler(std::shared_ptr<ProxyHTTPHandler> client, ForwardRequestContext context);
    ~UpstreamResponseHandler() override;

    /// Starts connecting; the rest happens on the loop.
    void start();
    /// Closes the upstream connection (idempotent).
    void close();

    // RequestBodySink
    void onBodyPart(std::string_view part) override;
    void onBodyEnd(HTTPHeaders&& trailers) override;
    void onRawBytes(std::string_view bytes) override;
    size_t backlog() const override {
        // A held body too large to edit stops the client (the registry shows it as such).
        return pendingOut_.size() + inFlightOut_.size() + (pause_.bodyTooLarge ? pause_.body.size() : 0);
    }

private:
    /// A request body gathered while a breakpoint held the request: it goes first.
    struct HeldRequestBody {
        std::string bytes;
        bool ended = false;
        HTTPHeaders trailers;
    };
    /// Queues the head and the body, and connects (or takes an idle connection).
    void sendRequest(std::optional<HeldRequestBody> held = std::nullopt);

    // Breakpoints (UpstreamResponseBreakpoint.cpp). While an exchange is held the registry
    // keeps this relay alive; the client is not read past `kMaximumEditableBreakpointBody`
    // (request) and the upstream is not read past it (response), so nothing grows unbounded.
    /// Holds the request when a breakpoint matches (and there is room); sendRequest follows on resume.
    bool pauseRequestIfMatched();
    /// Holds the response (its head after the response-stage rules) when a breakpoint matches.
    bool pauseResponseIfMatched(HTTPResponseHead& head, bool chunkedAllowed);
    bool pauseFor(const BreakpointRule& rule, BreakpointStage stage);
    /// A body part of the held message; past the editable size the side stops being read.
    void holdBodyPart(std::string_view part);
    /// After a read while the response is held: read on, or wait once it is whole or too large.
    void continueHeldResponse();
    void actOnPause(BreakpointAction action, BreakpointEdits edits, std::string note = {});
    void resumeRequest(const BreakpointEdits& edits);
    void resumeResponse(const BreakpointEdits& edits);
    /// Ends the pause: leaves the registry and tags the exchange with how it went on.
    void endPause(const std::string& how);
    PausedExchangeView pauseView() const;
    void publishPause();
    void armPauseTick();

    /// The key of the pool: what makes two upstream connections interchangeable.
    std::string poolKey() const;
    /// Takes over an idle connection from the pool and starts the request on it.
    void adopt(PooledUpstreamConnection connection);
    /// Notes the connection in the exchange's record.
    void noteConnection();
    /// Whether the request may go again on a fresh connection after the reused one failed.
    bool mayRetry() const;
    void retryOnFreshConnection();
    /// Whether the connection may carry another request once this response has ended.
    bool mayReturnToPool(const HTTPParser::Result& result, size_t size, bool endOfStream) const;
    void returnToPool();
    void connectWithRetry(int attemptsRemaining);
    void connectThroughProxy(const UpstreamProxyAddress& proxy, int attemptsRemaining);
    void onConnected(asio::ip::tcp::socket socket);
    /// Retries while attempts remain, else answers 502 with `message`.
    void onConnectFailed(const std::string& message, int attemptsRemaining);
    void refuseSelfLoop();
    /// The handshake's error text, with what would let a refused certificate through.
    std::string tlsFailureText(const std::error_code& error);
    void onReady();
    void doWriteUpstream();
    void onWriteUpstream(std::error_code error);
    void armResponseTimeout();
    void doRead();
    void throttledRead(ThrottleGate& gate);
    void onRead(std::error_code error, size_t size);
    void relayRaw(std::string_view bytes);
    void flushToClient();
    void failBeforeHead(int status, const std::string& message);
    /// A failure once the client has the response head: reported, recorded, both sides cut.
    void failAfterHead(const std::string& message);
    void cutBoth();
    /// Notes an upstream failure in the exchange's record.
    void upstreamFailed(const std::string& message, bool timedOut = false);
    std::string describe(const std::error_code& error);

    void onResponseHead(HTTPResponseHead&& head) override;
    void onBody(std::string_view part) override;
    bool onEnd(HTTPHeaders&& trailers) override;

    std::shared_ptr<ProxyHTTPHandler> client_;
    ForwardRequestContext context_;
    std::string connectHost_;
    std::shared_ptr<UpstreamTLSContext> tlsContext_; ///< kept while the TLS stream uses it
    bool loopbackTarget_ = false; ///< named as loopback and connected on loopback
    std::unique_ptr<ProxyStream> stream_;
    asio::steady_timer retryTimer_;
    asio::steady_timer responseTimer_;
    HTTPParser parser_;
    BodyFraming requestFraming_ = BodyFraming::contentLength;
    std::string pendingOut_;  ///< towards the upstream, not yet handed to a write
    std::string inFlightOut_; ///< the write in progress
    bool ready_ = false;      ///< connected (and TLS done): writes may go
    bool requestEnded_ = false;
    bool responseTimerArmed_ = false;
    uint64_t responseTimerGeneration_ = 0; ///< per arming: a queued expiry of an older one is stale
    bool webSocketRequested_ = false;
    bool requestDelayed_ = false;  ///< the request's head waited for the network conditions' latency
    bool responseDelayed_ = false; ///< so did the response's
    bool upgraded_ = false;
    bool hasReceivedResponseHead_ = false;
    bool receivedAnyByte_ = false;
    bool interim_ = false;
    bool finished_ = false;
    bool keepClientOpen_ = false; ///< the client connection stays open after this response
    bool closed_ = false;
    BodyFraming framing_ = BodyFraming::none;
    std::string out_;
    int connectAttempts_ = 0;      ///< extra attempts for a local destination
    bool poolable_ = false;        ///< keep-alive on, and the request may share a connection
    std::string poolKey_;
    uint64_t connectionId_ = 0;
    bool reused_ = false;          ///< the connection came from the pool
    bool retried_ = false;
    bool retryable_ = true;        ///< everything written so far is still in `heldForRetry_`
    std::string heldForRetry_;     ///< bytes handed to writes on a reused connection
    uint64_t attempt_ = 0;         ///< per connection used: completions of an earlier one are stale
    std::vector<std::unique_ptr<ProxyStream>> retired_; ///< a failed reused connection, until its operations end
    std::vector<std::string> retiredOut_;               ///< the buffer of a write still under way on it
    bool upstreamAllowsReuse_ = false; ///< HTTP/1.1 response, no "close", framing known
    std::unique_ptr<WebSocketCapture> webSocketCapture_; ///< reads an upgraded connection's messages for the log
    /// A breakpoint's hold on this exchange, reset by assignment when it ends.
    struct Pause {
        enum class State { none, request, response };
        State state = State::none;
        uint64_t id = 0;
        BreakpointRule rule;
        std::string body;
        bool bodyEnded = false;
        bool bodyTooLarge = false;
        HTTPHeaders trailers;
        HTTPResponseHead head; ///< the held response head
        bool chunkedAllowed = false;
        std::chrono::steady_clock::time_point started, deadline;
        int64_t pausedAt = 0;
        bool edited = false;
    };
    Pause pause_;
    std::unique_ptr<asio::steady_timer> pauseTimer_;
    std::array<char, 32 * 1024> readBuffer_;
};

} // namespace quorvel
