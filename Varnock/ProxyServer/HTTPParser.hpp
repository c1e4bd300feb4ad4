#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "Varnock/ProxyServer/HTTPMessage.hpp"

namespace quorvel {

/// The one seam over llhttp (strict mode): fed with byte spans, it reports a message's head,
/// body parts (de-chunked) and end with trailers, or an error. It owns no socket. Each head
/// carries the framing the parser used for its body (`MessageFraming`): the only source of
/// framing for whatever frames the message again.
///
/// Messages are parsed one at a time: after each end the delegate says whether to go on. A
/// CONNECT or upgrade request always stops the parser after its end; whatever follows in the
/// same buffer is left unconsumed for the caller.
class HTTPParser {
public:
    enum class Kind { request, response };

    /// Receives the decoded parts, in order, from inside `feed`/`finish`.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void onRequestHead(HTTPRequestHead&&) {}
        virtual void onResponseHead(HTTPResponseHead&&) {}
        virtual void onBody(std::string_view part) = 0;
        /// Returns true to parse a following message, false to stop after this one.
        virtual bool onEnd(HTTPHeaders&& trailers) = 0;
    };

    enum class Status {
        needMore, ///< every byte consumed, message not finished
        stopped,  ///< stopped after a message end; `consumed` tells how far
        error,    ///< malformed input; see `errorDescription`
    };
    struct Result {
        Status status;
        size_t consumed;
    };

    /// Largest head (request line or status line plus headers, line ends and white space
    /// included) accepted, in wire bytes; the same bound holds for trailers.
    static constexpr size_t maximumHeadSize = 64 * 1024;
    /// Most header lines in one head (or trailer block).
    static constexpr size_t maximumHeaderCount = 256;

    /// What the last error was about. `framingRefused`: a well-formed head whose body framing
    /// the proxy will not guess at (Transfer-Encoding in an HTTP/1.0 request, RFC 9112 section
    /// 6.1); it deserves a 400 rather than a silent close.
    enum class ErrorKind { malformed, headTooLarge, framingRefused };

    HTTPParser(Kind kind, Delegate& delegate);
    ~HTTPParser();
    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;

    /// Parses as much of `bytes` as it can.
    Result feed(std::string_view bytes);
    /// Forgets everything parsed so far, as a fresh parser of the same kind.
    void reset();
    /// Tells the parser the stream ended (a body delimited by the close ends here).
    Result finish();
    /// For responses: the next response answers a HEAD request, so it has no body.
    void setResponseToHEAD(bool value);
    /// Whether any byte of a message has been seen since the last end.
    bool isInsideMessage() const;
    /// A readable description of the last error, e.g. "Invalid header token (HPE_INVALID_HEADER_TOKEN)".
    const std::string& errorDescription() const;
    ErrorKind errorKind() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace quorvel
