#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Varnock/ProxyServer/HTTPMessage.hpp"
#include "Varnock/ProxyServer/WebSocketFrameParser.hpp"

namespace quorvel {

/// What kind of traffic an exchange was.
enum class ExchangeKind { http, https, tunnel, websocket };

/// How an exchange ended. `pending` only while it runs.
enum class ExchangeOutcome { pending, completed, clientClosed, upstreamError, timeout, loopRefused, proxyError };

const char* exchangeKindName(ExchangeKind kind);
const char* exchangeOutcomeName(ExchangeOutcome outcome);

/// An allowance of bytes shared by many holders (any thread).
class ExchangeBodyBudget {
public:
    explicit ExchangeBodyBudget(size_t limit) : limit_(limit) {}
    /// Takes up to `wanted` bytes and returns how many were granted.
    size_t take(size_t wanted);
    void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

/// What one body holds of a budget: given back when released or destroyed. A copy holds nothing.
struct ExchangeBudgetCharge {
    std::shared_ptr<ExchangeBodyBudget> budget;
    size_t bytes = 0;

    ExchangeBudgetCharge() = default;
    ExchangeBudgetCharge(const ExchangeBudgetCharge&) {}
    ExchangeBudgetCharge& operator=(const ExchangeBudgetCharge& other) {
        if (this != &other) release();
        return *this;
    }
    ~ExchangeBudgetCharge() { release(); }
    /// Gives the bytes back and leaves the budget.
    void release();
};

/// One side's body: the first bytes up to the cap, and how many there were in all.
struct ExchangeBody {
    std::string data;  ///< at most the cap; decoded from chunked framing, content encoding kept
    uint64_t size = 0; ///< every byte seen
    bool cut = false;  ///< more bytes came than `data` holds
    /// While the exchange runs, `data` is charged to the log's budget for running exchanges:
    /// once that is spent, bodies keep counting but hold no more bytes (`cut`).
    ExchangeBudgetCharge charge;

    /// Counts `part` and keeps what fits under `cap`.
    void append(std::string_view part, size_t cap);
};

/// A rule (or engine step) that acted on an exchange: the type of one of RuleTags
/// (Varnock/ProxyServer/RuleTags.hpp; the upstream proxy's text: its host:port), with the
/// rule's own text where it has one.
struct ExchangeRule {
    std::string type;
    std::string text;  ///< match text or header rule description
    std::string group; ///< forwarding rule group name
    bool operator==(const ExchangeRule&) const = default;
};

/// Offsets from the exchange's start in microseconds; -1 while unknown.
struct ExchangeTimings {
    int64_t decided = -1;
    int64_t upstreamConnected = -1;
    int64_t tlsDone = -1;
    int64_t firstResponseByte = -1;
    int64_t end = -1;
};

/// The messages of a WebSocket exchange: the newest within the caps, and counts of those let go.
struct WebSocketMessageLog {
    struct Limits {
        size_t messages = 1000;       ///< held per connection; 0 turns message parsing off
        size_t bytes = 4u << 20;      ///< payload bytes held per connection
        size_t payloadCap = 64 * 1024; ///< payload bytes kept per message
    };
    Limits limits;
    bool deflate = false;             ///< permessage-deflate was negotiated
    std::deque<WebSocketMessage> messages;
    size_t bytes = 0;                 ///< payload bytes held
    uint64_t seen = 0;                ///< messages parsed in all
    uint64_t droppedMessages = 0;     ///< the oldest, let go for the caps
    uint64_t droppedBytes = 0;        ///< their held payload bytes
    std::string problem;              ///< why parsing stopped, once it did

    /// Adds a message, letting the oldest go while over a cap.
    void add(WebSocketMessage message);
    size_t footprint() const;
};

/// Everything known about one exchange. Filled in on the connection's loop while it runs,
/// then handed to the log and never changed again.
struct ExchangeRecord {
    uint64_t id = 0; ///< given when it finishes
    ExchangeKind kind = ExchangeKind::http;
    int64_t startedAt = 0; ///< wall clock, ms since the epoch
    std::chrono::steady_clock::time_point startedSteady;
    ExchangeTimings timings;
    size_t bodyCap = 0;

    std::optional<std::string> app; ///< the client application, when resolved
    bool rulesApplied = true;       ///< whether the application is among the selected ones

    std::string method;
    std::string url;    ///< as the client asked: scheme, host, port, path and query
    std::string target; ///< where it went after forwarding
    std::string httpVersion = "HTTP/1.1";
    HTTPHeaders requestHeaders;          ///< as received
    HTTPHeaders forwardedRequestHeaders; ///< as sent upstream

    int status = 0; ///< 0 while no answer
    std::string reason;
    HTTPHeaders responseHeaders;       ///< as received from upstream
    HTTPHeaders clientResponseHeaders; ///< as sent to the client
    bool localAnswer = false;          ///< the proxy answered itself

    std::vector<ExchangeRule> rules;
    ExchangeBody requestBody, responseBody;

    ExchangeOutcome outcome = ExchangeOutcome::pending;
    std::string error;      ///< the failure's text
    /// Bytes on the wire each way: for http and https the request as the client sent it and
    /// the answer as written to it (heads and framed bodies; https inside TLS); for tunnels and
    /// WebSockets the bytes relayed (client → upstream, upstream → client).
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
    bool responseComplete = false;
    /// The upstream connection that carried the request (0: none, e.g. a local answer), and
    /// whether it had carried an earlier one (kept alive for reuse).
    uint64_t upstreamConnectionId = 0;
    bool upstreamConnectionReused = false;
    WebSocketMessageLog webSocket; ///< a WebSocket's messages (kind websocket)
    std::string throttleProfile;   ///< the network conditions that slowed it down ("" when none)
    int64_t throttleWaitMicroseconds = 0; ///< time spent waiting on them
    std::optional<uint64_t> replayOf; ///< the exchange this one sent again (log replay)
    bool imported = false;            ///< read from a HAR file, not seen by this proxy
    uint64_t injection = 0;           ///< the proxy's own request this answers (0: a client's)

    /// Sets a timing to now.
    void mark(int64_t ExchangeTimings::*timing);
    /// Records a failure, unless the outcome is already known.
    void fail(ExchangeOutcome why, std::string text);
    /// Bytes this record holds, headers and bodies included (an estimate that never undercounts
    /// the payload).
    size_t footprint() const;
    /// Milliseconds from start to end, or -1 while running.
    double durationMilliseconds() const;
    /// The host of `url` (for lists).
    std::string host() const;
};

using ExchangeRecordPtr = std::shared_ptr<const ExchangeRecord>;

/// A list row: id, kind, start, app, method, url, host, status, duration, sizes, outcome, rule
/// tags, bytes each way, the upstream connection's number and whether it was reused.
nlohmann::json exchangeSummaryJSON(const ExchangeRecord& record);
/// The whole record; bodies as text when they are valid UTF-8, else base64 (with "encoding").
nlohmann::json exchangeRecordJSON(const ExchangeRecord& record, bool withBodies);

/// A WebSocket's message counts, `problem` when parsing stopped, and the newest `limit` messages:
/// direction ("send": client to server, "receive"), time (ms since the epoch), opcode, size,
/// wireSize, compressed, cut, text (base64 with "encoding" when not UTF-8), closeCode, closeReason.
nlohmann::json exchangeWebSocketJSON(const ExchangeRecord& record, size_t limit = SIZE_MAX);
/// One message as in `exchangeWebSocketJSON`.
nlohmann::json webSocketMessageJSON(const WebSocketMessage& message);

/// A body as {"size","cut"} plus, with data, "text" (and "encoding":"base64" when not UTF-8).
nlohmann::json exchangeBodyJSON(const ExchangeBody& body, bool withData);
/// The rules as [{"type", "text"?, "group"?}].
nlohmann::json exchangeRulesJSON(const std::vector<ExchangeRule>& rules);

/// Which summaries a list shows: text in the URL (ignoring ASCII case), status class (1–5,
/// or 0 for exchanges without an answer), application name.
struct ExchangeFilter {
    std::string text;
    std::optional<int> statusClass;
    std::string app;

    /// Parses "4xx" (or "4") into a class; nothing for anything else.
    static std::optional<int> parseStatusClass(std::string_view text);
    bool matches(const nlohmann::json& summary) const;
    bool empty() const { return text.empty() && !statusClass && app.empty(); }
};

/// The bounded log of finished exchanges: at most `maximumExchanges` records and
/// `maximumBytes` in all (bodies included), the oldest dropped first; the bodies of exchanges
/// still running share `maximumInFlightBytes` more. Records are built
/// without the lock on their connection's loop; the log takes its lock once per finished
/// exchange. Observers hear of each finished exchange on the thread that finished it and must
/// not block.
class ExchangeLog {
public:
    struct Limits {
        size_t maximumExchanges = 2000;
        size_t maximumBytes = 64u << 20;
        size_t bodyCap = 1u << 20; ///< per side
        /// Body bytes all running exchanges may hold together (a budget beside `maximumBytes`).
        size_t maximumInFlightBytes = 64u << 20;
    };
    using Observer = std::function<void(const ExchangeRecord&)>;
    /// Hears each WebSocket message as it passes, with its exchange (still running: only read
    /// what the connection's loop does not change, e.g. url, app, startedAt).
    using MessageObserver = std::function<void(const ExchangeRecord&, const WebSocketMessage&)>;

    ExchangeLog();
    explicit ExchangeLog(Limits limits);
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

    /// Whether new exchanges are recorded (on by default).
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    const Limits& limits() const { return limits_; }
    /// What each WebSocket keeps of its messages (`messages` 0: none are parsed). Set before traffic.
    const WebSocketMessageLog::Limits& webSocketLimits() const { return webSocketLimits_; }
    void setWebSocketLimits(const WebSocketMessageLog::Limits& limits) { webSocketLimits_ = limits; }

    /// A new record with its start time, or nullptr while the log is off.
    std::shared_ptr<ExchangeRecord> begin(ExchangeKind kind);
    /// Ends a record (the end timing, `outcome` when still pending) and adds it to the log with
    /// the next id: ids follow the order exchanges finish in, so "since an id" never misses one.
    void finish(std::shared_ptr<ExchangeRecord> record, ExchangeOutcome outcome);

    /// Finished records with an id above `afterId`, oldest first, at most `limit` of the newest.
    std::vector<ExchangeRecordPtr> since(uint64_t afterId, size_t limit = SIZE_MAX) const;
    /// One record, if still held.
    ExchangeRecordPtr find(uint64_t id) const;
    /// Drops every record (ids keep increasing).
    void clear();
    size_t count() const;
    /// Bytes held, by the records' footprints.
    size_t bytes() const;
    /// Body bytes held by exchanges still running.
    size_t inFlightBytes() const { return inFlight_->used(); }
    /// The id of the latest finished record (0 before the first).
    uint64_t lastId() const;

    /// Adds an observer; returns its token for `unsubscribe`.
    uint64_t subscribe(Observer observer);
    void unsubscribe(uint64_t token);
    /// Adds a message observer; `unsubscribe` takes its token too.
    uint64_t subscribeMessages(MessageObserver observer);
    /// Whether anyone listens to messages (checked before preparing one).
    bool hasMessageObservers() const { return messageObserverCount_.load(std::memory_order_relaxed) > 0; }
    /// Tells the message observers of `message` (on the thread that read it; they must not block).
    void publishMessage(const ExchangeRecord& record, const WebSocketMessage& message) const;

private:
    struct Entry {
        ExchangeRecordPtr record;
        size_t bytes;
    };
    using Observers = std::vector<std::pair<uint64_t, Observer>>;

    Limits limits_;
    WebSocketMessageLog::Limits webSocketLimits_;
    std::shared_ptr<ExchangeBodyBudget> inFlight_;
    std::atomic<bool> enabled_{true};
    uint64_t nextId_ = 1;
    mutable std::mutex lock_;
    std::deque<Entry> entries_;
    size_t bytes_ = 0;
    std::shared_ptr<const Observers> observers_ = std::make_shared<Observers>();
    uint64_t nextToken_ = 1;
    using MessageObservers = std::vector<std::pair<uint64_t, MessageObserver>>;
    std::shared_ptr<const MessageObservers> messageObservers_ = std::make_shared<MessageObservers>();
    std::atomic<size_t> messageObserverCount_{0};
};

} // namespace quorvel
