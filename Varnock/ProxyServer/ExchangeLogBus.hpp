#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

class BreakpointRegistry;

/// The traffic log of a running proxy on the D-Bus session bus.
///
/// Names: every proxy process owns "com.ostrevane.quorvel.Proxy.p<PID>" and queues for the
/// well-known "com.ostrevane.quorvel.Proxy" (the first one holds it; the next takes over when
/// it exits). Object "/com/ostrevane/quorvel/Proxy", interface "com.ostrevane.quorvel.Proxy":
///   Status() → s                      {"running":true,"port":N,"pid":P,"version":V,"exchanges":n,"lastId":id}
///   ListExchanges(t afterId, u limit) → s   JSON array of summaries (oldest first; limit 0 = all),
///                                     cut after about 4 MB: ask again after the last id
///                                     until the answer is empty
///   GetExchange(t id, b bodies) → s   the full record; error com.ostrevane.quorvel.Error.NotFound
///   Clear()
///   ExportHAR(at ids, h file) → t     writes HAR 1.2 of those exchanges (each once, in the log's
///                                     order; all held when empty) into `file`, a regular file
///                                     open for writing, and answers the number of entries
///   GetWebSocketMessages(t id, u limit) → s   a WebSocket's messages, the newest `limit` (0 = all)
///   SearchExchanges(s text, s in, t afterId, u limit) → s   summaries of the exchanges holding
///                                     `text` in their URL and, by `in` ("headers", "bodies",
///                                     "all"), header fields or held bodies; newest `limit` matches
///   SendRequest(s request) → s        sends a request through the proxy's own decision, one at a
///                                     time ({"replayOf": id, edits…} or a request from nothing,
///                                     see RequestEdits::fromJSON) and answers the new exchange;
///                                     errors …Error.NotFound, …Error.Timeout, …Error.BodyCut,
///                                     …Error.InvalidRequest
///   ImportHAR(h file) → s             adds a HAR file's entries (read from `file`, a regular
///                                     file) as imported exchanges: {"imported": n, "ids": […]}
/// Only callers of the proxy's own user (or root) are answered.
///   signal ExchangeFinished(s)        the summary of each finished exchange
///   signal WebSocketMessage(s)        each WebSocket message as it passes (as in
///                                     GetWebSocketMessages, plus url, startedAt, app, status)
/// JSON travels as text so that every client reads the same forms as `quorvelctl log` prints.
struct ExchangeLogBusNames {
    static constexpr const char* wellKnownName = "com.ostrevane.quorvel.Proxy";
    static constexpr const char* objectPath = "/com/ostrevane/quorvel/Proxy";
    static constexpr const char* interfaceName = "com.ostrevane.quorvel.Proxy";
    static constexpr const char* signalName = "ExchangeFinished";
    static constexpr const char* messageSignalName = "WebSocketMessage";
    static constexpr const char* notFoundError = "com.ostrevane.quorvel.Error.NotFound";
    static constexpr const char* timeoutError = "com.ostrevane.quorvel.Error.Timeout";
    static constexpr const char* bodyCutError = "com.ostrevane.quorvel.Error.BodyCut";
    static constexpr const char* invalidRequestError = "com.ostrevane.quorvel.Error.InvalidRequest";
    /// The name of the proxy with process id `pid`.
    static std::string processName(long pid);
};

/// Offers one log on the session bus from a thread of its own until destroyed.
class ExchangeLogBusService {
public:
    /// Starts serving; nullptr with `problem` set when no session bus can be reached.
    /// With `breakpoints`, the exchanges they hold are offered too (BreakpointBus.hpp).
    static std::unique_ptr<ExchangeLogBusService> start(std::shared_ptr<ExchangeLog> log, uint16_t port,
                                                        std::string version, std::string& problem,
                                                        std::shared_ptr<BreakpointRegistry> breakpoints = nullptr);
    ~ExchangeLogBusService();
    ExchangeLogBusService(const ExchangeLogBusService&) = delete;
    ExchangeLogBusService& operator=(const ExchangeLogBusService&) = delete;

    /// The port Status reports.
    void setPort(uint16_t port) { port_ = port; }

    struct State;

private:
    explicit ExchangeLogBusService(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::atomic<uint16_t> port_{0};
};

/// A failure talking to a proxy over the bus; `notRunning` when no proxy owns the name.
class ExchangeLogBusError : public std::runtime_error {
public:
    enum class Kind { noBus, notRunning, notFound, failed, timeout, bodyCut, invalid };
    ExchangeLogBusError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

/// The client side, for `quorvelctl log`. Not thread-safe; one per thread.
class ExchangeLogBusClient {
public:
    /// Connects to the session bus and picks the proxy holding the well-known name, or the one
    /// of process `pid`. Throws ExchangeLogBusError (noBus, notRunning).
    explicit ExchangeLogBusClient(std::optional<long> pid = std::nullopt);
    ~ExchangeLogBusClient();
    ExchangeLogBusClient(const ExchangeLogBusClient&) = delete;
    ExchangeLogBusClient& operator=(const ExchangeLogBusClient&) = delete;

    nlohmann::json status();
    nlohmann::json list(uint64_t afterId, uint32_t limit);
    /// Throws ExchangeLogBusError::notFound when the log no longer holds it.
    nlohmann::json show(uint64_t id, bool bodies);
    void clear();
    /// Has the proxy write the HAR of `ids` (all held when empty) into `fd`, a regular file
    /// open for writing; returns the number of entries.
    uint64_t exportHAR(const std::vector<uint64_t>& ids, int fd);
    /// The same HAR as text, through a memory file.
    std::string exportHAR(const std::vector<uint64_t>& ids);
    /// A WebSocket exchange's messages ({"id", "url", counts, "messages"}), the newest `limit`
    /// (0 = all held). Throws ExchangeLogBusError::notFound as `show` does.
    nlohmann::json messages(uint64_t id, uint32_t limit);
    /// Summaries of the exchanges holding `text` (see SearchExchanges), oldest first.
    nlohmann::json search(const std::string& text, const std::string& scope, uint64_t afterId, uint32_t limit);
    /// Sends a request through the proxy and returns the new exchange (without bodies). Throws
    /// ExchangeLogBusError (notFound, timeout, bodyCut, invalid, failed).
    nlohmann::json sendRequest(const nlohmann::json& request);
    /// Has the proxy import the HAR in `fd` (a regular file); {"imported","ids"}. Throws invalid
    /// for a file it refuses.
    nlohmann::json importHAR(int fd);
    /// Calls `onSummary` for each finished exchange until `stop` turns true (checked at least
    /// every 200 ms) or the proxy goes away (then throws notRunning). With `signal` set to
    /// `ExchangeLogBusNames::messageSignalName`, for each WebSocket message instead.
    void follow(const std::function<void(const nlohmann::json&)>& onSummary, const std::atomic<bool>& stop,
                const char* signal = ExchangeLogBusNames::signalName);

    /// The bus name the client talks to.
    const std::string& destination() const { return destination_; }

private:
    struct Bus;
    std::unique_ptr<Bus> bus_;
    std::string destination_;
};

} // namespace quorvel
