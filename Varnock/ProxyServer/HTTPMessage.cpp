/*
 * Writes HTTP/1.x request and response heads, body parts and body ends, and edits ordered header
 * lists. Every name comparison folds ASCII letters only. Comma-separated values are split by one
 * helper shared by hasHeaderToken and transferCodingsBesidesChunked. appendResponseHead picks the
 * framing and writes the matching framing header itself. Its returned BodyFraming must then be
 * passed to every appendBody call and to appendEnd for that message, so the body matches what the
 * head announced.
 */
#include "Varnock/ProxyServer/HTTPMessage.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvel {

namespace {
// Only A–Z are shifted; every other byte, UTF-8 included, compares as it is.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

void appendNumber(std::string& out, uint64_t value, int base = 10) {
    // 24 bytes hold the longest uint64_t in base 10 (20 digits) or base 16 (16 digits); to_chars
    // writes hex digits in lower case.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    out.append(buffer, result.ptr);
}

void appendVersion(std::string& out, HTTPVersion version) {
    out += "HTTP/";
    // Each part is written as one digit, its value modulo 10, so version 1.1 gives "HTTP/1.1".
    out += char('0' + version.major % 10);
    out += '.';
    out += char('0' + version.minor % 10);
}

// Tab stays because it may appear inside a field value; every other C0 byte and DEL count as
// control.
bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

void appendField(std::string& out, const HTTPHeaderField& field) {
    out += field.name;
    out += ": ";
    // Rule texts can carry control characters a peer would refuse the whole message for; each
    // becomes a space, as recipients are told to treat NUL, CR and LF.
    const size_t start = out.size();
    out += field.value;
    // The scan starts at the value's first byte, so the name and all earlier output are left
    // untouched.
    for (size_t i = start; i < out.size(); ++i)
        if (isControl(out[i])) out[i] = ' ';
    out += "\r\n";
}
} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Different lengths can never match, so the loop only runs for equal sizes.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    return true;
}

bool isConnectionScopedHeader(std::string_view name) {
    static constexpr std::array<std::string_view, 8> scoped = {
        "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
        "proxy-connection", "te", "trailer", "upgrade",
    };
    // Each entry is compared ignoring case, so "Keep-Alive" or "TE" match.
    return std::any_of(scoped.begin(), scoped.end(), [&](std::string_view field) { return equalsIgnoringCase(name, field); });
}

std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lowerASCII(c);
    return result;
}

void HTTPHeaders::replaceOrAdd(std::string name, std::string value) {
    // Every existing line of that name is dropped, and then one pair is appended at the end, so
    // the field moves last.
    remove(name);
    fields_.push_back({std::move(name), std::move(value)});
}

void HTTPHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const HTTPHeaderField& f) { return equalsIgnoringCase(f.name, name); });
}

const std::string* HTTPHeaders::first(std::string_view name) const {
    // The pointer refers into the field vector and becomes invalid after any edit that erases or
    // reallocates.
    for (const auto& field : fields_)
        if (equalsIgnoringCase(field.name, name)) return &field.value;
    return nullptr;
}

std::string_view standardReasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unlisted codes such as 299 get "", and callers use that as the reason text.
    default: return "";
    }
}

namespace {
/// Calls `visit` with each item of a comma-separated header value, blanks around it removed,
/// until `visit` returns true; answers whether it did.
template <typename Visit>
bool findListItem(std::string_view rest, Visit visit) {
    // For " gzip ,, br" the visited items are "gzip", "" and "br"; empty items are still passed to
    // visit.
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // With no comma left, rest becomes empty, so the current item is the last one.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (visit(item)) return true;
    }
    return false;
}
} // namespace

std::string transferCodingsBesidesChunked(const HTTPHeaders& headers) {
    std::string codings;
    for (const auto& field : headers) {
        if (!equalsIgnoringCase(field.name, "transfer-encoding")) continue;
        // The visitor always returns false, so every item of every Transfer-Encoding line is seen;
        // for lines "gzip, chunked" and "br" the result is "gzip, br".
        findListItem(field.value, [&](std::string_view item) {
            if (item.empty() || equalsIgnoringCase(item, "chunked")) return false;
            if (!codings.empty()) codings += ", ";
            codings += item;
            return false;
        });
    }
    return codings;
}

void setFramingHeader(HTTPHeaders& headers, const MessageFraming& framing) {
    // Both framing headers are removed first, so at most one framing line remains afterwards.
    headers.remove("transfer-encoding");
    headers.remove("content-length");
    switch (framing.kind) {
    case BodyFraming::contentLength:
        headers.add("Content-Length", std::to_string(framing.length));
        break;
    case BodyFraming::chunked:
        headers.add("Transfer-Encoding", framing.otherCodings.empty() ? "chunked" : framing.otherCodings + ", chunked");
        break;
    case BodyFraming::closeDelimited:
        // A close-delimited body needs no length, so a Transfer-Encoding line is kept only when
        // other codings exist; none adds no framing header.
        if (!framing.otherCodings.empty()) headers.add("Transfer-Encoding", framing.otherCodings);
        break;
    case BodyFraming::none:
        break;
    }
}

void appendRequestHead(std::string& out, const HTTPRequestHead& head) {
    out += head.method;
    out += ' ';
    out += head.uri;
    out += ' ';
    appendVersion(out, head.version);
    out += "\r\n";
    // Headers are written as stored, framing lines included; only control bytes in values are
    // changed.
    for (const auto& field : head.headers) appendField(out, field);
    out += "\r\n";
}

namespace {
// 1xx, 204 and 304 responses never carry a body.
bool isBodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }
} // namespace

BodyFraming responseFraming(const HTTPResponseHead& head, bool chunkedAllowed) {
    if (isBodiless(head.status)) return BodyFraming::none;
    // Only the presence of a Content-Length is checked here, not its value.
    if (head.headers.contains("content-length")) return BodyFraming::contentLength;
    return chunkedAllowed ? BodyFraming::chunked : BodyFraming::closeDelimited;
}

bool hasHeaderToken(const std::string* value, std::string_view token) {
    if (!value) return false;
    return findListItem(*value, [&](std::string_view item) { return equalsIgnoringCase(item, token); });
}

BodyFraming appendResponseHead(std::string& out, const HTTPResponseHead& head, bool chunkedAllowed) {
    const bool bodiless = isBodiless(head.status);
    const BodyFraming framing = responseFraming(head, chunkedAllowed);

    appendVersion(out, head.version);
    out += ' ';
    // The clamp keeps the status code to at most three digits; a negative code is written as 0.
    appendNumber(out, uint64_t(std::clamp(head.status, 0, 999)));
    out += ' ';
    out += head.reason;
    out += "\r\n";
    for (const auto& field : head.headers) {
        // Every Transfer-Encoding line is dropped; one is written again below only when the
        // framing is chunked.
        if (equalsIgnoringCase(field.name, "transfer-encoding")) continue;
        // A Content-Length line is written only when the status allows a body.
        if (bodiless && equalsIgnoringCase(field.name, "content-length")) continue;
        appendField(out, field);
    }
    if (framing == BodyFraming::chunked) {
        // With other codings "gzip" the line becomes "transfer-encoding: gzip, chunked"; the
        // codings come from head.framing, not from the header list.
        out += "transfer-encoding: ";
        if (!head.framing.otherCodings.empty()) {
            out += head.framing.otherCodings;
            out += ", ";
        }
        out += "chunked\r\n";
    }
    out += "\r\n";
    return framing;
}

void appendBody(std::string& out, BodyFraming framing, std::string_view data) {
    // Empty data writes nothing; under chunked framing a zero-size chunk would end the body early.
    if (data.empty() || framing == BodyFraming::none) return;
    if (framing == BodyFraming::chunked) {
        // The chunk size is in hex: 26 bytes give "1a\r\n", then the data and "\r\n".
        appendNumber(out, data.size(), 16);
        out += "\r\n";
        out += data;
        out += "\r\n";
    } else {
        out += data;
    }
}

void appendEnd(std::string& out, BodyFraming framing, const HTTPHeaders* trailers) {
    // Only chunked bodies have an end marker; under any other framing the trailers are dropped.
    if (framing != BodyFraming::chunked) return;
    out += "0\r\n";
    if (trailers)
        for (const auto& field : *trailers) appendField(out, field);
    out += "\r\n";
}

} // namespace quorvel
