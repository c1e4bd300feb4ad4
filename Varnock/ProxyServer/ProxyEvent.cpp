/*
 * Builds the engine's events and writes each as one JSON line. Every factory sets `kind` and only
 * the fields that kind uses, leaving the rest at their defaults, which `operator==` compares too.
 * `name` gives the kind's text. `toJSONLine` writes "event" first, then that kind's fields in a
 * fixed order, then the throttle profile when one is set.
 */
#include "Varnock/ProxyServer/ProxyEvent.hpp"

#include <nlohmann/json.hpp>

namespace quorvel {

ProxyEvent ProxyEvent::listening(uint16_t port) {
    ProxyEvent e;
    e.kind = Kind::listening;
    e.port = port;
    return e;
}
ProxyEvent ProxyEvent::request(std::string method, std::string path, std::string notSelectedApp) {
    ProxyEvent e;
    e.kind = Kind::request;
    e.method = std::move(method);
    e.path = std::move(path);
    e.notSelectedApp = std::move(notSelectedApp);
    return e;
}
ProxyEvent ProxyEvent::tunnel(std::string host, uint16_t port, std::string notSelectedApp) {
    ProxyEvent e;
    e.kind = Kind::tunnel;
    e.host = std::move(host);
    e.port = port;
    e.notSelectedApp = std::move(notSelectedApp);
    return e;
}
ProxyEvent ProxyEvent::interceptedHTTPS(std::string host, std::string method, std::string path) {
    ProxyEvent e;
    e.kind = Kind::interceptedHTTPS;
    e.host = std::move(host);
    e.method = std::move(method);
    e.path = std::move(path);
    return e;
}
ProxyEvent ProxyEvent::webSocket(std::string host, std::string path) {
    ProxyEvent e;
    e.kind = Kind::websocket;
    e.host = std::move(host);
    e.path = std::move(path);
    return e;
}
ProxyEvent ProxyEvent::failure(std::string message) {
    ProxyEvent e;
    e.kind = Kind::failure;
    e.message = std::move(message);
    return e;
}
ProxyEvent ProxyEvent::stopped() {
    ProxyEvent e;
    e.kind = Kind::stopped;
    return e;
}

const char* ProxyEvent::name() const {
    switch (kind) {
    case Kind::listening: return "listening";
    case Kind::request: return "request";
    case Kind::tunnel: return "tunnel";
    case Kind::interceptedHTTPS: return "interceptedHTTPS";
    case Kind::websocket: return "websocket";
    case Kind::failure: return "failure";
    case Kind::stopped: return "stopped";
    }
    // Reached only by a `kind` outside the enumerators, which is then named as a failure.
    return "failure";
}

std::string ProxyEvent::toJSONLine() const {
    // Insertion order keeps "event" first, as readers of the line stream expect.
    nlohmann::ordered_json json;
    json["event"] = name();
    switch (kind) {
    // For `listening`, `port` is the proxy's own; for a tunnel it is the destination's.
    case Kind::listening: json["port"] = port; break;
    case Kind::request:
        json["method"] = method;
        json["path"] = path;
        // Only when the selection kept the rules away, so a reader sees why none acted.
        if (!notSelectedApp.empty()) json["notSelected"] = notSelectedApp;
        break;
    case Kind::tunnel:
        json["host"] = host;
        json["port"] = port;
        if (!notSelectedApp.empty()) json["notSelected"] = notSelectedApp;
        break;
    case Kind::interceptedHTTPS:
        json["host"] = host;
        json["method"] = method;
        json["path"] = path;
        break;
    case Kind::websocket:
        json["host"] = host;
        json["path"] = path;
        break;
    case Kind::failure: json["message"] = message; break;
    case Kind::stopped: break;
    }
    // Written after the kind's fields for any kind, only when the caller set it; none of the
    // factories does. The dump below uses indent -1 to stay on one line, and false keeps non-ASCII
    // as UTF-8 instead of escaping it.
    if (!throttle.empty()) json["throttle"] = throttle;
    // Invalid UTF-8 from the wire is replaced rather than thrown on.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quorvel
