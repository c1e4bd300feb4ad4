#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/HTTPMessage.hpp"

namespace quorvel {

/// What the proxy is told about a connection it opened to itself to send a request again (or
/// one composed from nothing): the application it counts as, the exchange it repeats, and
/// whether the URL is https (the request then goes through the decision as an intercepted one).
struct InjectionMark {
    std::string app;
    std::optional<uint64_t> replayOf;
    bool https = false;
    uint64_t token = 0; ///< finds the finished record again
};

/// The marks of the proxy's own connections, by their client port on 127.0.0.1. Process-wide:
/// the sender binds its socket before it puts the mark and keeps it bound until the proxy has
/// taken it, so no other process can hold that port meanwhile and no client can pass as one.
class InjectionMarks {
public:
    static InjectionMarks& shared();
    void put(uint16_t clientPort, InjectionMark mark);
    /// The mark of a connection from `clientPort`, removed as it is taken.
    std::optional<InjectionMark> take(uint16_t clientPort);
    void drop(uint16_t clientPort);
    /// Whether any mark waits (checked on every accept before taking the lock).
    bool pending() const { return count_.load(std::memory_order_relaxed) > 0; }

private:
    std::mutex lock_;
    std::unordered_map<uint16_t, InjectionMark> marks_;
    std::atomic<size_t> count_{0};
};

/// A request to send through the proxy.
struct InjectedRequest {
    std::string method = "GET";
    std::string url; ///< absolute http:// or https:// URL
    HTTPHeaders headers;
    std::string body;
    std::string app = defaultApp;
    std::optional<uint64_t> replayOf;

    /// The application a sent request counts as for the selection.
    static constexpr const char* defaultApp = "quorvelctl";
};

/// Changes to a logged request, or a request from nothing.
struct RequestEdits {
    std::optional<std::string> method;
    std::optional<std::string> url;
    std::vector<std::pair<std::string, std::string>> setHeaders; ///< replace or add
    std::vector<std::string> removeHeaders;
    std::optional<std::string> body;
    std::optional<std::string> app;

    /// {"method","url","setHeaders":[{"name","value"}],"removeHeaders":[names],"body"|"bodyBase64","app"}.
    /// Throws RequestInjectionError on a field of the wrong type.
    static RequestEdits fromJSON(const nlohmann::json& json);
};

/// A request that cannot be sent as asked, or that failed before the proxy recorded it.
class RequestInjectionError : public std::runtime_error {
public:
    enum class Kind { invalid, bodyCut, notRecorded, timeout };
    RequestInjectionError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

/// The logged request of `record` again, with `edits` applied: method, URL, the headers as the
/// client sent them and the body as captured. Refused (bodyCut) when the log kept only the
/// start of the body and no body is given; refused (invalid) for tunnels and WebSockets.
InjectedRequest requestFromRecord(const ExchangeRecord& record, const RequestEdits& edits);
/// A request from nothing: `edits.url` is required, the method defaults to GET.
InjectedRequest requestFromEdits(const RequestEdits& edits);
/// Checks method, URL, header names and values and the body's size; throws invalid.
void validateInjectedRequest(const InjectedRequest& request, size_t bodyCap);
/// The bytes sent to the proxy: the absolute-form request line, the headers without the
/// connection-scoped ones and the old framing, Host when missing, Content-Length and
/// "Connection: close".
std::string serializeInjectedRequest(const InjectedRequest& request);

/// How long one sent request may take, answer included.
constexpr std::chrono::seconds injectedRequestTimeout{120};
/// How many times one request may be repeated in one go (one after another).
constexpr unsigned maximumRepeatCount = 1000;

/// Sends `request` through the proxy listening on 127.0.0.1:`port` over a connection marked
/// as the proxy's own, reads the answer to its end and returns the exchange the log recorded.
/// Blocks (never call it on an event loop). Throws RequestInjectionError; `cancel` turning
/// true ends the wait early (timeout).
ExchangeRecordPtr injectRequest(ExchangeLog& log, uint16_t port, const InjectedRequest& request,
                                std::chrono::milliseconds timeout = injectedRequestTimeout,
                                const std::atomic<bool>* cancel = nullptr);

} // namespace quorvel
