/*
 * Sends a request through the running proxy as if a client had sent it, so that the proxy records
 * it in the exchange log, and hands back that record. The request is built either from a logged
 * exchange plus edits or from edits alone, then checked and written as HTTP/1.1 that always closes
 * the connection. InjectionMarks is a process-wide table keyed by the local client port:
 * injectRequest binds a loopback socket, stores a mark under its port before connecting, and waits
 * on a log subscription for the record whose injection value equals the mark's token. The order is
 * validate, subscribe, bind, mark, connect, exchange bytes, shut down, then wait.
 */
#include "Varnock/ProxyServer/RequestInjection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/Destination.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

// MARK: Marks

InjectionMarks& InjectionMarks::shared() {
    // A function-local static, so every caller shares one table and its first use is initialised
    // once even across threads.
    static InjectionMarks marks;
    return marks;
}

// A second put for the same port replaces the earlier mark; count_ is kept equal to the table size
// after every change so it can be read without taking lock_.
void InjectionMarks::put(uint16_t clientPort, InjectionMark mark) {
    std::lock_guard lock(lock_);
    marks_[clientPort] = std::move(mark);
    count_.store(marks_.size(), std::memory_order_relaxed);
}

// Removes the mark as it returns it, so a port's mark is handed out once; nullopt when no mark is
// stored.
std::optional<InjectionMark> InjectionMarks::take(uint16_t clientPort) {
    std::lock_guard lock(lock_);
    auto it = marks_.find(clientPort);
    if (it == marks_.end()) return std::nullopt;
    auto mark = std::move(it->second);
    marks_.erase(it);
    count_.store(marks_.size(), std::memory_order_relaxed);
    return mark;
}

// Does nothing when the port has no mark, so it is harmless after a take.
void InjectionMarks::drop(uint16_t clientPort) {
    std::lock_guard lock(lock_);
    marks_.erase(clientPort);
    count_.store(marks_.size(), std::memory_order_relaxed);
}

// MARK: Building the request

namespace {

using Kind = RequestInjectionError::Kind;

// The strchr check needs the `c != '\0'` test because strchr also finds the string's terminator.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// An empty text is not a token, so an empty method or header name is refused.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

/// Header values may hold any visible byte, space and tab, never a line break or NUL.
bool isFieldValue(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// A host containing ':' is an IPv6 literal and gets brackets; the port is added only when it
// differs from the scheme's default, e.g. https, "::1", 8443 gives "[::1]:8443", while http,
// "example.com", 80 gives "example.com".
std::string authorityOf(const URLParts& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const uint32_t defaultPort = url.scheme == "https" ? 443 : 80;
    if (url.port && *url.port != defaultPort) host += ":" + std::to_string(*url.port);
    return host;
}

// Order matters: the URL's Host comes first, removals next, then sets, so a header both removed
// and set ends up set. Host is only rewritten when the request already had one; serialization adds
// it otherwise.
void applyEdits(InjectedRequest& request, const RequestEdits& edits) {
    if (edits.method) request.method = *edits.method;
    if (edits.url) {
        request.url = *edits.url;
        // The Host header follows a changed URL; an explicit --set-header Host still wins below.
        if (auto url = parseAbsoluteURL(request.url); url && !url->host.empty())
            if (request.headers.contains("host")) request.headers.replaceOrAdd("Host", authorityOf(*url));
    }
    for (const auto& name : edits.removeHeaders) request.headers.remove(name);
    for (const auto& [name, value] : edits.setHeaders) request.headers.replaceOrAdd(name, value);
    if (edits.body) request.body = *edits.body;
    if (edits.app) request.app = *edits.app;
}

// json.at throws nlohmann's own exception for a missing key, so callers check contains first.
std::string stringField(const nlohmann::json& json, const char* name) {
    const auto& value = json.at(name);
    if (!value.is_string()) throw RequestInjectionError(Kind::invalid, std::string("\"") + name + "\" must be a string");
    return value.get<std::string>();
}

} // namespace

// Absent fields stay unset, leaving the logged exchange's values in place; bodyBase64 is read
// after body, so it wins when both are given.
RequestEdits RequestEdits::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw RequestInjectionError(Kind::invalid, "a request is a JSON object");
    RequestEdits edits;
    if (json.contains("method")) edits.method = stringField(json, "method");
    if (json.contains("url")) edits.url = stringField(json, "url");
    if (json.contains("app")) edits.app = stringField(json, "app");
    if (json.contains("body")) edits.body = stringField(json, "body");
    if (json.contains("bodyBase64")) {
        auto bytes = base64Decode(stringField(json, "bodyBase64"));
        if (!bytes) throw RequestInjectionError(Kind::invalid, "\"bodyBase64\" is not base64");
        edits.body = std::string(bytes->begin(), bytes->end());
    }
    if (auto it = json.find("setHeaders"); it != json.end()) {
        if (!it->is_array()) throw RequestInjectionError(Kind::invalid, "\"setHeaders\" must be an array");
        for (const auto& header : *it) {
            if (!header.is_object() || !header.contains("name") || !header.contains("value"))
                throw RequestInjectionError(Kind::invalid, "each of \"setHeaders\" is {\"name\",\"value\"}");
            edits.setHeaders.emplace_back(stringField(header, "name"), stringField(header, "value"));
        }
    }
    if (auto it = json.find("removeHeaders"); it != json.end()) {
        if (!it->is_array()) throw RequestInjectionError(Kind::invalid, "\"removeHeaders\" must be an array");
        for (const auto& name : *it) {
            if (!name.is_string()) throw RequestInjectionError(Kind::invalid, "each of \"removeHeaders\" is a header name");
            edits.removeHeaders.push_back(name.get<std::string>());
        }
    }
    return edits;
}

// Tunnels and WebSockets cannot be replayed. A body the log cut short would be sent truncated, so
// an explicit body is required then; replayOf ties the new request to the source exchange.
InjectedRequest requestFromRecord(const ExchangeRecord& record, const RequestEdits& edits) {
    if (record.kind == ExchangeKind::tunnel || record.kind == ExchangeKind::websocket)
        throw RequestInjectionError(Kind::invalid, "exchange " + std::to_string(record.id) + " is a " +
                                                       exchangeKindName(record.kind) + " and cannot be sent again");
    if (record.requestBody.cut && !edits.body)
        throw RequestInjectionError(
            Kind::bodyCut, "the log kept only the first " + std::to_string(record.requestBody.data.size()) + " of " +
                               std::to_string(record.requestBody.size) + " bytes of exchange " + std::to_string(record.id) +
                               "'s request body, so it cannot be sent again as it was; give a body (--body or --body-file)");
    InjectedRequest request;
    request.method = record.method;
    request.url = record.url;
    request.headers = record.requestHeaders;
    request.body = record.requestBody.data;
    request.replayOf = record.id;
    applyEdits(request, edits);
    return request;
}

// Without a record there is nothing to fall back on, so only the URL is required here.
InjectedRequest requestFromEdits(const RequestEdits& edits) {
    if (!edits.url) throw RequestInjectionError(Kind::invalid, "a request needs a URL");
    InjectedRequest request;
    applyEdits(request, edits);
    return request;
}

// Refuses CONNECT and any method that is not a token, a URL that is not absolute http(s) with a
// host and a port from 1 to 65535, header names that are not tokens, values with CR, LF or NUL, a
// body above the log's cap, and an empty or multi-line app name.
void validateInjectedRequest(const InjectedRequest& request, size_t bodyCap) {
    if (!isToken(request.method) || request.method == "CONNECT")
        throw RequestInjectionError(Kind::invalid, "not a method that can be sent: \"" + request.method + "\"");
    auto url = parseAbsoluteURL(request.url);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->portInvalid ||
        (url->port && (*url->port == 0 || *url->port > 65535)))
        throw RequestInjectionError(Kind::invalid, "not an absolute http:// or https:// URL: \"" + request.url + "\"");
    for (const auto& field : request.headers) {
        if (!isToken(field.name)) throw RequestInjectionError(Kind::invalid, "not a header name: \"" + field.name + "\"");
        if (!isFieldValue(field.value))
            throw RequestInjectionError(Kind::invalid, "the value of header \"" + field.name + "\" holds a line break");
    }
    if (request.body.size() > bodyCap)
        throw RequestInjectionError(Kind::invalid, "a body of " + std::to_string(request.body.size()) +
                                                       " bytes is more than the log's cap of " + std::to_string(bodyCap));
    if (!isFieldValue(request.app) || request.app.empty())
        throw RequestInjectionError(Kind::invalid, "not an application name: \"" + request.app + "\"");
}

// The request target is the full absolute URL, as a client speaks to a proxy. Content-Length is
// sent whenever there is a body or the method is POST, PUT or PATCH, so an empty POST carries
// "Content-Length: 0" while an empty GET carries none.
std::string serializeInjectedRequest(const InjectedRequest& request) {
    std::string text = request.method + " " + request.url + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& field : request.headers) {
        // The old framing and hop-by-hop fields belong to the first connection; this one sends
        // the body with a length of its own and closes.
        if (isConnectionScopedHeader(field.name) || equalsIgnoringCase(field.name, "content-length") ||
            equalsIgnoringCase(field.name, "transfer-encoding"))
            continue;
        hasHost = hasHost || equalsIgnoringCase(field.name, "host");
        text += field.name + ": " + field.value + "\r\n";
    }
    if (!hasHost)
        if (auto url = parseAbsoluteURL(request.url)) text += "Host: " + authorityOf(*url) + "\r\n";
    const bool bodyMethod = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (!request.body.empty() || bodyMethod) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += request.body;
    return text;
}

// MARK: Sending

namespace {

// Closes the descriptor on every exit, including each throw below.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Removes the mark when injectRequest returns or throws; port 0 means no mark was stored.
struct MarkHolder {
    uint16_t port = 0;
    ~MarkHolder() {
        if (port) InjectionMarks::shared().drop(port);
    }
};

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

// The counter starts at 1, so no mark ever carries token 0.
ExchangeRecordPtr injectRequest(ExchangeLog& log, uint16_t port, const InjectedRequest& request,
                                std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    validateInjectedRequest(request, log.limits().bodyCap);
    if (!log.enabled()) throw RequestInjectionError(Kind::notRecorded, "the traffic log is off: turn it on to send requests");
    if (port == 0) throw RequestInjectionError(Kind::notRecorded, "the proxy is not listening");
    static std::atomic<uint64_t> nextToken{1};
    InjectionMark mark;
    mark.app = request.app;
    mark.replayOf = request.replayOf;
    mark.https = parseAbsoluteURL(request.url)->scheme == "https";
    mark.token = nextToken.fetch_add(1);

    // The record is told apart by its token: listen before anything is sent.
    struct Waiter {
        std::mutex lock;
        std::condition_variable changed;
        uint64_t id = 0;
    };
    // Held by shared pointer so the callback keeps the waiter alive rather than pointing into this
    // stack frame.
    auto waiter = std::make_shared<Waiter>();
    const uint64_t token = mark.token;
    const uint64_t subscription = log.subscribe([waiter, token](const ExchangeRecord& record) {
        if (record.injection != token) return;
        std::lock_guard lock(waiter->lock);
        waiter->id = record.id;
        waiter->changed.notify_all();
    });
    struct Unsubscribe {
        ExchangeLog& log;
        uint64_t token;
        ~Unsubscribe() { log.unsubscribe(token); }
    } unsubscribe{log, subscription};

    // remainingMs is capped at 100 ms so poll and the final wait wake often enough to see cancel;
    // cancelled also turns true at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remainingMs = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return int(std::clamp<int64_t>(left.count(), 0, 100));
    };
    auto cancelled = [&] { return (cancel && cancel->load()) || std::chrono::steady_clock::now() >= deadline; };

    Socket socket;
    // Address is zeroed, so sin_port is 0 and bind picks a free loopback port.
    socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) throw RequestInjectionError(Kind::notRecorded, systemError("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound first: the port is ours before the mark names it.
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw RequestInjectionError(Kind::notRecorded, systemError("bind"));
    socklen_t length = sizeof address;
    // getsockname reads back the port bind chose; the mark is stored under it before connect, so
    // it is in place before the proxy can see the connection.
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw RequestInjectionError(Kind::notRecorded, systemError("getsockname"));
    MarkHolder holder{ntohs(address.sin_port)};
    InjectionMarks::shared().put(holder.port, mark);
    // The same address struct, now aimed at the proxy's port on 127.0.0.1.
    address.sin_port = htons(port);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw RequestInjectionError(Kind::notRecorded, "cannot reach the proxy on 127.0.0.1:" + std::to_string(port) +
                                                           ": " + std::strerror(errno));

    const std::string bytes = serializeInjectedRequest(request);
    size_t sent = 0;
    bool ended = false;
    char buffer[16384];
    // Write and read together: the proxy may answer (and stop reading) before the body is in.
    while (!ended) {
        {
            std::lock_guard lock(waiter->lock);
            if (waiter->id) break;
        }
        if (cancelled()) break;
        // POLLOUT is asked for only while bytes remain unsent.
        pollfd fd{socket.fd, short(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        // A poll failure other than EINTR leaves the loop; the code then still waits for the
        // record.
        if (::poll(&fd, 1, remainingMs()) < 0 && errno != EINTR) break;
        // Received bytes are discarded; reading only drains the socket and detects its end.
        if (fd.revents & POLLIN || fd.revents & (POLLHUP | POLLERR)) {
            ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // n == 0 is end of stream from the proxy.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended = true;
        }
        if (!ended && sent < bytes.size() && (fd.revents & POLLOUT)) {
            // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE.
            ssize_t n = ::send(socket.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) ended = true;
        }
    }
    // The record reaches the log as the connection ends.
    ::shutdown(socket.fd, SHUT_RDWR);
    // Adding 1 ms keeps wait_for from being called with zero when remainingMs returns 0.
    uint64_t id = 0;
    {
        std::unique_lock lock(waiter->lock);
        while (!waiter->id && !cancelled()) waiter->changed.wait_for(lock, std::chrono::milliseconds(remainingMs() + 1));
        id = waiter->id;
    }
    // The seconds are truncated, so a 1500 ms timeout reads "1 s".
    if (!id)
        throw RequestInjectionError(Kind::timeout, "the proxy did not finish the request within " +
                                                       std::to_string(timeout.count() / 1000) + " s");
    // find returns null when the record is no longer in the log.
    auto record = log.find(id);
    if (!record) throw RequestInjectionError(Kind::notRecorded, "exchange " + std::to_string(id) + " left the log at once");
    return record;
}

} // namespace quorvel
