#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Varnock/ProxyServer/HTTPMessage.hpp"

namespace quorvel {

/// Why a request's target cannot be worked out.
class ProxyDestinationError : public std::runtime_error {
public:
    enum class Kind { invalidHost, missingHost };

    /// "目标地址无效：" + the text exactly as received.
    static ProxyDestinationError invalidHost(std::string text);
    /// "请求缺少 Host 头。"
    static ProxyDestinationError missingHost();

    Kind kind() const { return kind_; }
    /// The offending text of `invalidHost`.
    const std::string& text() const { return text_; }

private:
    ProxyDestinationError(Kind kind, std::string text, const std::string& description)
        : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

/// Host (without brackets) and TCP port a request goes to.
struct Destination {
    std::string host;
    uint16_t port = 80;

    Destination() = default;
    Destination(std::string h, uint16_t p) : host(std::move(h)), port(p) {}

    /// Parses "host", "host:port", "[v6]" or "[v6]:port"; throws ProxyDestinationError.
    static Destination fromHostPort(std::string_view hostPort, uint16_t defaultPort);
    /// The absolute-form target's host and port, else the first Host header; throws ProxyDestinationError.
    static Destination fromHTTPHead(const HTTPRequestHead& head, uint16_t defaultPort);

    /// The Host header form: the host alone for ports 80 and 443, else host:port.
    std::string hostHeaderValue() const;

    bool operator==(const Destination&) const = default;
};

/// The parts of an absolute URL the engine needs (RFC 3986, kept percent-encoded).
struct URLParts {
    std::string scheme;            ///< lower-cased
    std::string host;              ///< without brackets; empty when the URL has no authority host
    std::optional<uint32_t> port;  ///< as written; may exceed 65535 (the caller decides)
    bool portInvalid = false;      ///< a port that is not a decimal number
    std::string path;              ///< percent-encoded, may be empty
    std::optional<std::string> query; ///< without "?", present when "?" was written
};

/// Parses `text` as an absolute URL with a scheme; nullopt when it has no scheme or is malformed.
std::optional<URLParts> parseAbsoluteURL(std::string_view text);

/// Trims white space and line breaks from both ends.
std::string_view trimmedWhitespace(std::string_view text);

} // namespace quorvel
