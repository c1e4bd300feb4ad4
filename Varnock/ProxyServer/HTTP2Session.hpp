#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Varnock/ProxyServer/Destination.hpp"

struct nghttp2_session;

namespace quorvel {

class ProxyHTTPHandler;

/// The h2 side of an intercepted connection whose client chose h2 by ALPN: one nghttp2 server
/// session on the connection's own loop.
///
/// Each stream is served as a connection of its own (`ProxyHTTPHandler::makeStreamConnection`)
/// over a local socket pair: the stream's request goes in as an HTTP/1.1 request and the answer
/// comes back as an HTTP/1.1 response, parsed and framed as h2. The stream therefore takes the
/// very path of an intercepted HTTP/1.1 request (decision, rules, local answers, errors,
/// events, log, upstream pool) with none of that code knowing about h2.
///
///   client ══TLS/h2══▶ HTTP2Session ──stream n: socket pair──▶ ProxyHTTPHandler ──▶ upstream
///
/// Back-pressure: the connection window is opened as DATA arrives (each stream's own window
/// bounds what it may hold), a stream's window only once its bytes were taken by its pair; an
/// answer's pair is read only while less than `responseBufferLimit` of it waits for the
/// client's window. A slow stream thus holds only its own bytes and never stalls the others.
///
/// Limits: `maxConcurrentStreams`, `maxHeaderListBytes`, HPACK table 4,096, frames 16 KiB;
/// more than `rapidResetLimit` resets in a second, or more than `continuationLimit`
/// CONTINUATION frames in one header block, end the session with GOAWAY(ENHANCE_YOUR_CALM).
/// With no stream open for the client idle timeout the session says GOAWAY and closes.
/// Extended CONNECT is not offered.
///
/// Held by its own reads and writes and by its streams' operations; it holds the client
/// connection, whose close ends it (and every stream's connection with it).
class HTTP2Session : public std::enable_shared_from_this<HTTP2Session> {
public:
    static constexpr uint32_t maxConcurrentStreams = 100;
    static constexpr uint32_t maxHeaderListBytes = 64 * 1024;
    static constexpr uint32_t headerTableBytes = 4096;
    static constexpr uint32_t maxFrameBytes = 16 * 1024;
    static constexpr int32_t streamWindowBytes = 256 * 1024;
    static constexpr size_t responseBufferLimit = 64 * 1024;
    static constexpr int rapidResetLimit = 200;
    static constexpr int continuationLimit = 7; ///< 64 KiB of full frames takes four

    /// Takes over `connection` (TLS done, h2 chosen) for the CONNECT to `destination`.
    static void serve(const std::shared_ptr<ProxyHTTPHandler>& connection, Destination destination);

    HTTP2Session(asio::io_context& loop, std::shared_ptr<ProxyHTTPHandler> connection, Destination destination);
    ~HTTP2Session();
    HTTP2Session(const HTTP2Session&) = delete;
    HTTP2Session& operator=(const HTTP2Session&) = delete;

    /// Ends every stream and the client connection (idempotent).
    void close();

    struct Stream;
    struct Callbacks;

private:
    void start();
    void doRead();
    void onRead(std::error_code error, size_t size);
    void flush();
    void armIdle();
    void startStream(const std::shared_ptr<Stream>& stream);
    void writePipe(const std::shared_ptr<Stream>& stream);
    void readPipe(const std::shared_ptr<Stream>& stream);
    void onPipeRead(const std::shared_ptr<Stream>& stream, std::error_code error, size_t size);
    void submitAnswerHead(Stream& stream);
    void failStream(Stream& stream);
    void closeStream(int32_t id);
    void calm();

    asio::io_context& loop_;
    std::shared_ptr<ProxyHTTPHandler> connection_; ///< null only in a fuzzed session
    Destination destination_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Stream>> streams_;
    asio::steady_timer idleTimer_;
    uint64_t idleGeneration_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool goingAway_ = false;
    bool closing_ = false; ///< the connection's close_notify is under way
    int continuations_ = 0; ///< in the header block being read
    int resets_ = 0;        ///< in the current second
    std::chrono::steady_clock::time_point resetWindow_;
    std::array<char, 16 * 1024> readBuffer_;

    friend struct Callbacks;
    friend void feedHTTP2ServerForFuzzing(std::string_view bytes, std::string_view splits);
};

/// Feeds `bytes` (in the given splits) to a server session with the engine's callbacks and no
/// socket behind it; what a fuzz target drives.
void feedHTTP2ServerForFuzzing(std::string_view bytes, std::string_view splits);

} // namespace quorvel
