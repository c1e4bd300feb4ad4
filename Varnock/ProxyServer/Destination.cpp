/*
 * Works out where a proxied request goes: the host and port from an absolute-form target, or else
 * from the first Host header. It also splits absolute URLs into scheme, host, port, path and
 * query. Host text is checked for white space and control bytes, and bracketed IPv6 literals are
 * unwrapped. Bad input throws ProxyDestinationError, while parseAbsoluteURL reports failure with
 * nullopt and leaves the port range check to its callers.
 */
#include "Varnock/ProxyServer/Destination.hpp"

#include <charconv>
#include <vector>

namespace quorvel {

namespace {
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/// A decimal port 0–65535 with an optional leading "+".
std::optional<uint16_t> parsePort(std::string_view text) {
    // At most five digits after an optional "+", so the value cannot overflow before the 65535
    // check; "+" alone is refused, and "00080" reads as 80.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return uint16_t(value);
}

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
} // namespace

std::string_view trimmedWhitespace(std::string_view text) {
    while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

ProxyDestinationError ProxyDestinationError::invalidHost(std::string text) {
    std::string description = "目标地址无效：" + text;
    return ProxyDestinationError(Kind::invalidHost, std::move(text), description);
}

ProxyDestinationError ProxyDestinationError::missingHost() {
    return ProxyDestinationError(Kind::missingHost, {}, "请求缺少 Host 头。");
}

Destination Destination::fromHostPort(std::string_view original, uint16_t defaultPort) {
    std::string_view text = trimmedWhitespace(original);
    // White space or control bytes inside a host would end up in the upstream request line or
    // Host header through a forwarding rewrite.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw ProxyDestinationError::invalidHost(std::string(original));
    // Bracketed form: "[::1]:8080" gives host "::1" and port 8080, "[::1]" keeps the default port,
    // and "[]" is refused.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) throw ProxyDestinationError::invalidHost(std::string(original));
        std::string host(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        uint16_t port = defaultPort;
        if (!rest.empty() && rest.front() == ':') {
            auto parsed = parsePort(rest.substr(1));
            if (!parsed) throw ProxyDestinationError::invalidHost(std::string(original));
            port = *parsed;
        }
        if (host.empty()) throw ProxyDestinationError::invalidHost(std::string(original));
        return {std::move(host), port};
    }

    // Split at ":" dropping empty pieces; only exactly two pieces mean host:port.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Running up to text.size() inclusive picks up the last piece; consecutive colons add nothing,
    // so "a::b" counts two pieces like "a:b".
    while (start <= text.size()) {
        size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) colon = text.size();
        if (colon > start) pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    // Any other count keeps the whole text as the host: "::1" splits into one piece and
    // "fe80::1:80" into three, so unbracketed IPv6 is taken whole with the default port.
    if (pieces.size() == 2) {
        auto port = parsePort(pieces[1]);
        if (!port) throw ProxyDestinationError::invalidHost(std::string(original));
        return {std::string(pieces[0]), *port};
    }
    if (text.empty()) throw ProxyDestinationError::invalidHost(std::string(original));
    return {std::string(text), defaultPort};
}

Destination Destination::fromHTTPHead(const HTTPRequestHead& head, uint16_t defaultPort) {
    // An absolute-form target with a host wins over the Host header; one that parses without a
    // host, such as "host:80" read as scheme "host", falls back to the header.
    if (auto url = parseAbsoluteURL(head.uri); url && !url->host.empty()) {
        // A port that is not decimal, or is above 65535, is refused rather than truncated to 16
        // bits.
        if (url->portInvalid || (url->port && *url->port > 65535)) throw ProxyDestinationError::invalidHost(head.uri);
        return {url->host, url->port ? uint16_t(*url->port) : defaultPort};
    }
    if (const std::string* host = head.headers.first("host")) return fromHostPort(*host, defaultPort);
    throw ProxyDestinationError::missingHost();
}

std::string Destination::hostHeaderValue() const {
    // Both default ports are dropped whatever the scheme, so host "a" on port 443 gives "a", and
    // on 8443 gives "a:8443".
    if (port == 80 || port == 443) return host;
    return host + ":" + std::to_string(port);
}

std::optional<URLParts> parseAbsoluteURL(std::string_view text) {
    size_t colon = text.find(':');
    // The scheme is everything before the first colon and must start with a letter, so "/a:b" and
    // ":x" are not absolute.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i)
        if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;

    URLParts url;
    url.scheme = asciiLowercased(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view portText;
        bool hasPort = false;
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            url.host = std::string(authority.substr(1, close - 1));
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                portText = after.substr(1);
                hasPort = true;
            }
        } else {
            // Without brackets the last colon starts the port; "h:" marks a port but leaves it
            // empty, and an empty port stays unset.
            auto portColon = authority.rfind(':');
            if (portColon != std::string_view::npos) {
                portText = authority.substr(portColon + 1);
                authority = authority.substr(0, portColon);
                hasPort = true;
            }
            url.host = std::string(authority);
        }
        if (hasPort && !portText.empty()) {
            // Any number of digits (RFC 3986 port = *DIGIT, so leading zeros count for nothing,
            // as the forwarding rules read them); the value saturates, callers refuse > 65535.
            uint64_t value = 0;
            bool digits = true;
            for (char c : portText) {
                if (c < '0' || c > '9') digits = false;
                else value = std::min<uint64_t>(value * 10 + uint64_t(c - '0'), 0xFFFFFFFFu);
            }
            if (!digits) url.portInvalid = true;
            else url.port = uint32_t(value);
        }
    }
    size_t question = rest.find('?');
    url.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
    return url;
}

} // namespace quorvel
