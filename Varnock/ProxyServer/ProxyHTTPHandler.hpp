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
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "Varnock/ProxyServer/NetworkThrottle.hpp"
#include "Varnock/ProxyServer/ProxyStream.hpp"
#include "Varnock/ProxyServer/RequestInjection.hpp"
#include "Varnock/ProxyServer/ServerContext.hpp"
#include "Varnock/Host/SourceAppResolver.hpp"

namespace quorvel {

class TunnelForwarder;

/// Where a request's body goes once its head is decided: the upstream relay. It reports how
/// much it still holds, so that the client is read only while that stays under the bound.
class RequestBodySink {
public:
    virtual ~RequestBodySink() = default;
    /// One body part, de-chunked, in order.
    virtual void onBodyPart(std::string_view part) = 0;
    /// The body's end, with its trailers.
    virtual void onBodyEnd(HTTPHeaders&& trailers) = 0;
    /// Bytes after an accepted upgrade (WebSocket), passed on unchanged.
    virtual void onRawBytes(std::string_view bytes) = 0;
    /// Bytes taken and not yet sent on.
    virtual size_t backlog() const = 0;
};

/// One accepted client connection and the handling of the requests on it.
///
/// By default the engine never keeps a client connection alive (every answer closes it), so a
/// connection carries one request and its life is a short line of states:
///
///   readingRequest ──head──▶ deciding ──▶ answering ──written──▶ closed
///        │  ▲                 (local answer, 400/502, or a relayed response)      │
///        │  └──────────── written, kept alive (setting on) ◀─────────────────────┘
///        └─CONNECT end──▶ connecting ──upstream up, 200 written──▶ tunnelling ──▶ closed
///
/// With "keep client connections alive" on, a complete answer leaves the connection open for
/// the next request under HTTP/1.1's persistence rules (RFC 9112 §9.3): HTTP/1.0 only with
/// "Connection: keep-alive", never after "Connection: close" from the client, an answer
/// delimited by the close, an error answer or a request body not read to its end. Requests
/// are taken one at a time: the next one (pipelined bytes included) is parsed only once the
/// previous answer is written, so answers go out in order. A kept connection with no request
/// under way is closed quietly after `ProxyTimeouts::clientIdle`; it stays registered, so it
/// counts against the server's connection bound.
///
/// The request is decided as soon as its head is complete; its body keeps being read while
/// that happens and streams on to the upstream part by part (`RequestBodySink`). The client is
/// read only while less than `writeQueueLimit` bytes of body wait here or in the upstream
/// relay, so an upload of any size holds a bounded amount of memory. A local or error answer
/// is written once the body is read and dropped (or at once, closing, when more than
/// `writeQueueLimit` would have to be read first).
///
/// Without keep-alive, bytes after the first request's end are never read: a pipelined second
/// request is neither answered nor sent upstream. Reading stops at a CONNECT's end too, so
/// bytes the client sends while the tunnel is set up wait in the socket and are relayed once
/// it is complete; those read along with the CONNECT head go first (upstream before the
/// splice starts, or into the TLS handshake of an intercepted connection).
///
/// Everything here runs on the connection's own loop. The upstream side (forwarder, tunnel)
/// holds this object strongly and is held weakly from here, so nothing forms a cycle.
///
/// Interception seam: `handleConnectEnd` decides tunnel vs. interception; `upgradeToMITM`
/// (ProxyHTTPHandlerMITM.cpp) takes a CONNECT to 443 when interception is on. The stream can
/// switch to TLS in place (`stream().enableTLS`), after which `resumeHTTPIntake` parses
/// decrypted requests with the same intake, and `setRequestSink` routes request heads to
/// the interception handler instead of the plain path.
class ProxyHTTPHandler : public std::enable_shared_from_this<ProxyHTTPHandler>, private HTTPParser::Delegate {
public:
    enum class State { readingRequest, deciding, answering, connecting, tunnelling, closed };

    /// Receives each decrypted request head when the connection is intercepted (its body follows
    /// through `attachBodySink` or `answerAfterBody`).
    using RequestSink = std::function<void(HTTPRequestHead&&)>;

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
    /// Whether `upstream` reached this proxy's own listening endpoint: forwarding there would
    /// loop until descriptors run out. Checks the address actually connected to, so names
    /// that resolve to the proxy are caught too.
    bool reachesProxyItself(const asio::ip::tcp::socket& upstream) const;
    /// "请求指向代理自身，已拒绝以免形成循环：" + target
    static std::string selfLoopMessage(const std::string& target);
    /// Accepted by the device listener (before `start`): the client is a device on the network,
    /// named "device <address>", whose requests may not reach this machine unless a rule sends them.
    void markAsDevice() { fromDevice_ = true; }
    bool isDevice() const { return fromDevice_; }
    /// For a device: whether `upstream` reached this machine itself (see isThisMachine).
    bool deviceReachesThisMachine(const asio::ip::tcp::socket& upstream) const;
    /// For a device's request that no forwarding or local file rule sends on: answers 403 and
    /// returns true when `host` names this machine.
    bool refuseDeviceDoor(const std::string& host, const std::string& target);

    /// Queues bytes for the client; `done` runs when they are written (or the write failed).
    void write(std::string bytes, std::function<void(std::error_code)> done = {});
    /// Bytes queued and not yet written.
    size_t queuedBytes() const { return queuedBytes_; }
    /// Queued bytes above which a relay stops reading its other side.
    static constexpr size_t writeQueueLimit = 1024 * 1024;
    /// Runs `handler` once, when the queue falls under `writeQueueLimit` (at once if it is).
    void whenWritable(std::function<void()> handler);
    /// Closes once everything queued has been written (an intercepted client gets a TLS
    /// close_notify first).
    void closeAfterWriting();

    /// Notes whether this request's answer may leave the connection open: the setting is on in
    /// `configuration` and the client allows it (HTTP/1.1 without "close", HTTP/1.0 only with
    /// "keep-alive").
    void considerPersistence(const ProxyConfiguration& configuration, const HTTPRequestHead& head);
    /// For the answer being prepared: absent while the setting is off (answers keep their
    /// headers and close), else whether the client allows the connection to stay open.
    const std::optional<bool>& persistence() const { return persistence_; }
    /// The one keep-or-close decision, asked wherever an answer head is built (relayed, local,
    /// error): the setting is on and the client allows it, the request body was read to its
    /// end (so no byte of it can be taken for the next request), and no raw bytes flow. An
    /// answer given early, before the body's end, closes.
    bool mayKeepOpen() const;
    /// Sets an answer's Connection header from `mayKeepOpen() && answerAllows` and returns that
    /// decision. With the setting off a relayed answer keeps the header it came with (`relayed`)
    /// and any other says "close".
    bool markConnection(HTTPHeaders& headers, bool answerAllows, bool relayed);
    /// The answer is complete (every byte of it queued). Closes once it is written unless
    /// `keepOpen` (and the request was read to its end): then the next request is read.
    void endAnswer(bool keepOpen);
    /// Closes at once (both directions) and runs the close hook. Idempotent.
    void close();
    /// Runs when the connection closes, e.g. to close the upstream side with it.
    void setCloseHook(std::function<void()> hook) { closeHook_ = std::move(hook); }
    void setState(State state) { state_ = state; }

    /// The 400/500 error answer: failure event, plain-text body, connection closed after it
    /// (written once the request body is read, see `answerAfterBody`).
    void sendError(int status, const std::string& message);
    /// Runs `answer` (which writes a complete answer and closes) once the rest of the request
    /// body has been read and dropped; at once when there is none, when the client waits for
    /// "100 Continue" before sending it, or when more than `writeQueueLimit` bytes of it are left.
    void answerAfterBody(std::function<void()> answer);
    /// Sends the request body, from what has arrived so far to its end, to `sink`.
    void attachBodySink(std::weak_ptr<RequestBodySink> sink);
    /// Reads the client again if it was paused for back-pressure and the backlog is now small.
    void resumeIntake();
    /// After an accepted upgrade: what the client sends from now on (and what it sent past the
    /// request head) goes to the body sink as raw bytes.
    void startRawIntake();
    /// What the client sent right behind a CONNECT head (its first tunnel bytes, a TLS
    /// ClientHello), read with the head; the caller passes it on before anything else.
    std::string takeBytesAfterConnect();
    /// The fixed answer to an accepted CONNECT; `done` runs once it is written.
    void writeConnectAccepted(const HTTPRequestHead& head, std::function<void(std::error_code)> done);
    /// Reports a failure through the server's callback (and notes it in the exchange's record).
    void reportFailure(const std::string& message);
    /// The record of the exchange on this connection; nullptr when the log is off, before the
    /// first request head, and once the connection closed (the record then belongs to the log).
    ExchangeRecord* exchange() { return exchange_.get(); }
    /// The network conditions the current exchange is slowed down by; nullptr when it is not
    /// (the relay's read sites test only this).
    ThrottleGate* throttle() { return throttle_.get(); }
    /// Slows the current exchange (to `host`) down when the configuration says so, and tags it.
    void admitThrottle(const ProxyConfiguration& configuration, std::string_view host, bool sourceAppAllowed);
    /// While network conditions are on, a request's body is not read until its decision, so
    /// that a throttled upload's bucket sees all of it.
    void holdBodyForDecision(bool hold) { holdForDecision_ = hold; }

    /// Runs one step of this connection's handling; an exception escaping it reports
    /// `failure` and closes the connection instead of leaving it open with nothing pending.
    template <class Step>
    void guarded(Step&& step) {
        try {
            step();
        } catch (const std::exception& error) {
            failOnException(error.what());
        } catch (...) {
            failOnException("未知错误");
        }
    }
    /// Where work on another thread posts back to this connection's loop (see EventLoopGroup::Gate).
    const std::shared_ptr<EventLoopGroup::Gate>& loopGate() const { return loopGate_; }

    /// Closes the connection with a `failure(message)` unless `disarmTimeout` comes first
    /// within `after`; replaces any limit armed before.
    void armTimeout(std::chrono::milliseconds after, std::string message);
    void disarmTimeout();
    /// Restarts the armed limit's count from now (activity in the stage it guards).
    void extendTimeout();
    /// Keeps the connection alive while it waits for work on another thread (no I/O is pending,
    /// and that work holds it only weakly); `close` or `releaseHold` lets go.
    void holdWhileWaiting() { heldWhileWaiting_ = shared_from_this(); }
    void releaseHold() { heldWhileWaiting_.reset(); }

    // Interception support.
    void setRequestSink(RequestSink sink) { requestSink_ = std::move(sink); }
    /// Starts reading requests again (after the stream was switched to TLS).
    void resumeHTTPIntake();
    /// Finds the application behind this connection, when the configuration needs it or the
    /// traffic log records the exchange. Looked up once per connection (its owner does not
    /// change) and kept in `connectionApp_`; the request waits for it, since a short-lived
    /// client may have closed its socket before a lookup made later could find its owner.
    void resolveSourceApp(const ProxyConfiguration& configuration, std::function<void(SourceAppResolution)> done);
    /// The tunnel path: connect to `destination` on this loop, then `upgradeToTunnel`.
    void openTunnel(HTTPRequestHead head, Destination destination);

    // HTTP/2: each stream of an intercepted h2 connection is served as a connection of its own
    // over `socket` (one end of a local pair), with this connection's addresses and application.
    std::shared_ptr<ProxyHTTPHandler> makeStreamConnection(ProxyStream::Socket socket);
    /// The connection now carries h2 streams: its CONNECT record gives way to theirs.
    void dropExchange() { exchange_.reset(); }

private:
    // Intake.
    void doRead();
    void throttledRead();
    void onRead(std::error_code error, size_t size);
    void consume(std::string_view bytes);
    void readNextRequest();
    void readMoreIfWanted();
    size_t bodyBacklog() const;
    void onRequestHead(HTTPRequestHead&& head) override;
    void onBody(std::string_view part) override;
    bool onEnd(HTTPHeaders&& trailers) override;

    // Plain requests.
    void handleRequestHead(HTTPRequestHead head);
    void decide(const HTTPRequestHead& head, const SourceAppResolution& app);
    void writeErrorAnswer(int status, const std::string& message);

    // CONNECT.
    void prepareConnect(HTTPRequestHead head);
    void handleConnectEnd(HTTPRequestHead head, Destination destination);
    void upgradeToMITM(HTTPRequestHead head, Destination destination);
    void upgradeToTunnel(const HTTPRequestHead& head, ProxyStream::Socket upstream);

    void failOnException(const std::string& what);
    void waitForStageDeadline();
    /// Hands a record to the log, with the request's bytes on the wire for http and https.
    void finishExchange(std::shared_ptr<ExchangeRecord> record, ExchangeOutcome outcome);

    // Writing.
    void doWrite();
    void onWrite(std::error_code error, size_t size);
    void notifyWritable();
    void finishClosing();

    std::shared_ptr<ServerContext> server_;
    asio::io_context& loop_;
    ProxyStream stream_;
    HTTPParser parser_;
    State state_ = State::readingRequest;
    std::optional<asio::ip::tcp::endpoint> peerAddress_, proxyAddress_;
    bool fromDevice_ = false;

    std::optional<HTTPRequestHead> pendingConnectHead_;
    std::optional<Destination> pendingConnectDestination_;
    RequestSink requestSink_;

    /// Where the current request's body stands. Only `ended` lets the connection stay open:
    /// in any other state some of the body may still be on its way and would be read as the
    /// next request.
    enum class BodyState {
        none,       ///< no plain request under way (before its head, or a CONNECT)
        reading,    ///< head read; parts go to the sink (or wait for it in the backlog)
        dropping,   ///< read only to be dropped before a local or error answer
        ended,      ///< read to its end
        leftUnread, ///< answered before its end (or an upgrade took over): never read again
    };
    /// The request body's state, reset by assignment between requests.
    struct RequestBody {
        BodyState state = BodyState::none;
        std::optional<uint64_t> declaredLength;
        bool expectsContinue = false;
        uint64_t seen = 0;
        std::deque<std::string> backlog; ///< parts that arrived before a sink was attached
        size_t backlogBytes = 0;
        HTTPHeaders trailers;
        std::weak_ptr<RequestBodySink> sink;
        bool hasSink = false;
        std::function<void()> answer; ///< while `dropping`: the answer to write at the end
        uint64_t dropped = 0;
        bool open() const { return state == BodyState::reading || state == BodyState::dropping; }
    };
    RequestBody body_;
    bool reading_ = false;
    bool feeding_ = false;
    bool readPaused_ = false;
    bool rawIntake_ = false;
    std::string rawLeftover_;         ///< bytes read past a request's end (an upgrade's, or pipelined)
    std::optional<bool> persistence_; ///< see persistence()
    bool idle_ = false;               ///< kept alive, waiting for the first byte of the next request
    bool tlsClosing_ = false;         ///< close_notify under way
    std::shared_ptr<EventLoopGroup::Gate> loopGate_;
    asio::steady_timer stageTimer_; ///< the limit of the current stage (head, body, TLS handshake)
    std::chrono::milliseconds stageLimit_{0};
    uint64_t stageGeneration_ = 0; ///< per arming: an expiry queued before a disarm is stale
    std::chrono::steady_clock::time_point stageDeadline_;
    std::string stageMessage_;
    std::shared_ptr<ProxyHTTPHandler> heldWhileWaiting_; ///< see holdWhileWaiting
    std::shared_ptr<ExchangeRecord> exchange_;
    /// The client's application, once looked up (on this loop); later requests reuse it.
    std::optional<SourceAppResolution> connectionApp_;
    ThrottleGatePtr throttle_;
    bool holdForDecision_ = false;
    uint64_t requestWireBytes_ = 0; ///< bytes of the current request as read (head and framed body)
    /// Set when the proxy opened this connection to itself to send a request again (or one
    /// composed): its application, the exchange it repeats, and whether its URL is https.
    std::optional<InjectionMark> injection_;
    bool http2Stream_ = false;      ///< serves one stream of an h2 connection (see makeStreamConnection)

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
