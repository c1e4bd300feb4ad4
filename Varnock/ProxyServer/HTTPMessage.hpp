#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VarnockCore/HeaderRules.hpp" // HTTPHeaderField: one header line

namespace quorvel {

/// An ordered header list with the few edits the engine makes.
class HTTPHeaders {
public:
    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<HTTPHeaderField> fields) : fields_(fields) {}

    /// Appends a pair at the end, keeping any existing ones.
    void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
    /// Removes every header of that name (ignoring case), then appends the pair at the end.
    void replaceOrAdd(std::string name, std::string value);
    /// Removes every header of that name (ignoring case).
    void remove(std::string_view name);
    /// The first value of that name, or nullptr.
    const std::string* first(std::string_view name) const;
    /// Whether a header of that name exists.
    bool contains(std::string_view name) const { return first(name) != nullptr; }

    const std::vector<HTTPHeaderField>& fields() const { return fields_; }
    std::vector<HTTPHeaderField>& fields() { return fields_; }
    bool empty() const { return fields_.empty(); }
    size_t size() const { return fields_.size(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    void reserve(size_t n) { fields_.reserve(n); }
    bool operator==(const HTTPHeaders&) const = default;

private:
    std::vector<HTTPHeaderField> fields_;
};

/// ASCII case-insensitive equality, the rule for header names.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
/// ASCII lower-casing.
std::string asciiLowercased(std::string_view text);
/// A field that belongs to one hop and is never passed on as is (Connection, Keep-Alive,
/// Proxy-*, TE, Trailer, Upgrade).
bool isConnectionScopedHeader(std::string_view name);

/// How a message body is framed on the wire.
enum class BodyFraming { none, contentLength, chunked, closeDelimited };

/// The framing the parser actually used for a message's body (RFC 9112 section 6.3), with the
/// transfer codings other than chunked that the body still carries (e.g. "gzip"). Everything
/// that frames the message again asks this, never the header text.
struct MessageFraming {
    BodyFraming kind = BodyFraming::none;
    uint64_t length = 0;      ///< the length, for `contentLength`
    std::string otherCodings; ///< codings besides chunked, comma-separated, in order; "" when none
    bool operator==(const MessageFraming&) const = default;
};

struct HTTPVersion {
    uint8_t major = 1;
    uint8_t minor = 1;
    bool operator==(const HTTPVersion&) const = default;
    /// True for HTTP/1.1 and later: bodies without a length may be chunked.
    bool supportsChunked() const { return major > 1 || (major == 1 && minor >= 1); }
};

/// Method, request target, version and headers of a request.
struct HTTPRequestHead {
    std::string method;
    std::string uri;
    HTTPVersion version;
    HTTPHeaders headers;
    MessageFraming framing; ///< as parsed (none for a head built by hand)
    bool operator==(const HTTPRequestHead&) const = default;
};

/// Version, status and headers of a response.
struct HTTPResponseHead {
    HTTPVersion version;
    int status = 200;
    std::string reason;
    HTTPHeaders headers;
    MessageFraming framing; ///< as parsed (none for a head built by hand)
    bool operator==(const HTTPResponseHead&) const = default;
};

/// The standard reason phrase of a status code, or "" when it has none.
std::string_view standardReasonPhrase(int status);

/// The framing `appendResponseHead` gives a response with this head.
BodyFraming responseFraming(const HTTPResponseHead& head, bool chunkedAllowed);
/// Whether a comma-separated header value (Connection) holds `token`, ignoring case.
bool hasHeaderToken(const std::string* value, std::string_view token);

/// The transfer codings named in a head's Transfer-Encoding lines, all of them in order, except
/// chunked: "gzip, br".
std::string transferCodingsBesidesChunked(const HTTPHeaders& headers);
/// Replaces every Transfer-Encoding and Content-Length line with the one framing header that
/// `framing` calls for (none for a message without a body).
void setFramingHeader(HTTPHeaders& headers, const MessageFraming& framing);

/// Writes a request head (request line, headers, blank line) as sent upstream.
void appendRequestHead(std::string& out, const HTTPRequestHead& head);

/// Frames a response from its head alone, the way the client connection's encoder does:
/// 1xx, 204 and 304 carry no framing headers; a Content-Length is kept (Transfer-Encoding
/// dropped); otherwise chunked when `chunkedAllowed` (HTTP/1.1 on both ends), else the body
/// ends with the connection. Codings other than chunked in `head.framing` stay in the
/// Transfer-Encoding line in front of chunked: only the chunked framing is redone. Appends
/// the head and returns the framing its body must use.
BodyFraming appendResponseHead(std::string& out, const HTTPResponseHead& head, bool chunkedAllowed);

/// Appends one body part framed as `framing` says.
void appendBody(std::string& out, BodyFraming framing, std::string_view data);
/// Appends the end of a body (the last chunk and trailers when chunked; nothing otherwise).
void appendEnd(std::string& out, BodyFraming framing, const HTTPHeaders* trailers = nullptr);

} // namespace quorvel
