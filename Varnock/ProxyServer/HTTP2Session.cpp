/*
 * Serves an intercepted HTTP/2 client connection with nghttp2 as the server side, by turning each
 * request stream into an HTTP/1.1 exchange. Per stream, startStream rewrites the request head as
 * HTTP/1.1 and writes it, followed by the body, into one end of a Unix socketpair. The other end
 * becomes a per-stream connection driven by an HTTPSInterceptHandler. The answer read back from
 * the pair is parsed by the Stream, acting as HTTPParser's delegate, and submitted as HEADERS,
 * DATA and trailers through readAnswer. Flow control is manual: a stream's window is consumed only
 * once its bytes reach the pipe, and pipe reads pause while responseBufferLimit bytes wait to be
 * sent. flush and doRead keep one socket write and one read in flight. Floods of CONTINUATION
 * frames or resets, and oversized header lists, end the session or the stream.
 */
#include "Varnock/ProxyServer/HTTP2Session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Varnock/ProxyServer/HTTPParser.hpp"
#include "Varnock/ProxyServer/HTTPSInterceptHandler.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"

namespace quorvel {

namespace {

std::string_view view(const uint8_t* data, size_t length) { return {reinterpret_cast<const char*>(data), length}; }

/// Fields of one hop: never passed between the h2 and the HTTP/1.1 side (`te` is kept when it
/// says only "trailers").
bool isHopField(std::string_view name) {
    // Callers drop `te` separately, since it survives only as "trailers".
    return equalsIgnoringCase(name, "connection") || equalsIgnoringCase(name, "keep-alive") ||
           equalsIgnoringCase(name, "proxy-connection") || equalsIgnoringCase(name, "transfer-encoding") ||
           equalsIgnoringCase(name, "upgrade");
}

/// A request target or authority that can be written into an HTTP/1.1 request line as is.
bool isPlainToken(std::string_view text) {
    // Rejects the empty string and any space, control byte or DEL, so a value cannot split the
    // request line; "/a b" leads to a 400.
    if (text.empty()) return false;
    return std::none_of(text.begin(), text.end(), [](char c) { return (unsigned char)c <= 0x20 || c == 0x7f; });
}

// nghttp2_nv holds non-const pointers, hence the casts. With NGHTTP2_NV_FLAG_NONE nghttp2 copies
// the bytes during the submit call, so the strings only need to outlive that call.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

} // namespace

// One request stream: the request as received, the pipe to its HTTP/1.1 connection, and the parsed
// answer waiting to be framed.
struct HTTP2Session::Stream : HTTPParser::Delegate {
    Stream(HTTP2Session& owner, asio::io_context& loop, int32_t id)
        : owner(&owner), id(id), pipe(loop), parser(HTTPParser::Kind::response, *this) {}

    HTTP2Session* owner; ///< valid while the stream is in the session's map
    int32_t id;
    // The request as it arrives.
    std::string method, path, authority;
    HTTPHeaders fields, trailers;
    // Each field counts name, value and 32 bytes, as in HPACK's entry size; "content-type:
    // text/html" adds 53.
    size_t headerBytes = 0;
    // Set once the request HEADERS frame is complete; any header fields that arrive after it are
    // treated as trailers.
    bool started = false;
    bool requestEnded = false;
    // Set when the body has no content-length and may still follow, so it is framed as chunks
    // toward the pipe.
    bool chunked = false;
    // Towards the stream's connection.
    asio::local::stream_protocol::socket pipe;
    std::weak_ptr<ProxyHTTPHandler> connection;
    // toPipe collects new bytes while `writing` is in flight, so a write's buffer is never
    // appended to.
    std::string toPipe, writing;
    size_t toPipeData = 0, writingData = 0; ///< DATA payload bytes in each, for the stream window
    bool pipeWriting = false;
    // The answer.
    HTTPParser parser;
    bool interim = false;
    bool headReceived = false;
    bool headSubmitted = false;
    bool answerEnded = false;
    bool pipeReading = false;
    bool pipeEnded = false;
    // readAnswer returned NGHTTP2_ERR_DEFERRED and waits for resume.
    bool deferred = false;
    bool closed = false;
    HTTPResponseHead head;
    HTTPHeaders answerTrailers;
    std::string answer;
    // Read cursor into `answer`; the string is cleared once it has been drained, so it does not
    // keep growing.
    size_t answerOffset = 0;
    std::array<char, 16 * 1024> buffer;

    size_t answerBuffered() const { return answer.size() - answerOffset; }
    // Only once the head is submitted does nghttp2 hold a data provider to resume; after a close
    // `owner` is null.
    void resume() {
        if (deferred && owner && headSubmitted) {
            deferred = false;
            nghttp2_session_resume_data(owner->session_, id);
        }
    }

    void onResponseHead(HTTPResponseHead&& response) override {
        // An interim 1xx is not passed on: the request body is sent without waiting for it.
        interim = response.status < 200;
        if (interim) return;
        head = std::move(response);
        headReceived = true; // submitted once the bytes at hand are parsed (see submitAnswerHead)
    }
    void onBody(std::string_view part) override {
        answer.append(part);
        resume();
    }
    // After a 1xx only the flag clears, so the final answer's head still comes. At the real end,
    // the trailers are kept for readAnswer to send.
    bool onEnd(HTTPHeaders&& received) override {
        if (interim) {
            interim = false;
            return true;
        }
        answerEnded = true;
        answerTrailers = std::move(received);
        resume();
        return false;
    }
};

/// nghttp2's callbacks, each one finding the session in `user` and its stream by id.
struct HTTP2Session::Callbacks {
    static HTTP2Session& of(void* user) { return *static_cast<HTTP2Session*>(user); }

    static std::shared_ptr<Stream> find(HTTP2Session& self, int32_t id) {
        auto found = self.streams_.find(id);
        return found == self.streams_.end() ? nullptr : found->second;
    }

    // Counts CONTINUATION frames since the last HEADERS; more than continuationLimit makes the
    // session go away with ENHANCE_YOUR_CALM.
    static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* frame, void* user) {
        auto& self = of(user);
        if (frame->type == NGHTTP2_HEADERS) self.continuations_ = 0;
        else if (frame->type == NGHTTP2_CONTINUATION && ++self.continuations_ > continuationLimit) self.calm();
        return 0;
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        // Only request headers open a Stream; trailer blocks arrive with another category and find
        // the existing one.
        if (self.closed_ || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_shared<Stream>(self, self.loop_, frame->hd.stream_id);
        self.streams_[frame->hd.stream_id] = stream;
        // A pending idle timer carries the old generation, so it no longer matches and does
        // nothing.
        ++self.idleGeneration_; // a stream is open: no idle close
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto& self = of(user);
        if (self.closed_) return 0;
        auto stream = find(self, frame->hd.stream_id);
        if (!stream) return 0;
        stream->headerBytes += nameLength + valueLength + 32;
        // The stream is reset; the rest of the block is still decoded (HPACK state) and dropped.
        if (stream->headerBytes > maxHeaderListBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const auto key = view(name, nameLength);
        std::string text(view(value, valueLength));
        // Fields after the request head are trailers, and pseudo-headers among them are not
        // filtered.
        if (stream->started) {
            stream->trailers.add(std::string(key), std::move(text));
            return 0;
        }
        if (key == ":method") stream->method = std::move(text);
        else if (key == ":path") stream->path = std::move(text);
        else if (key == ":authority") stream->authority = std::move(text);
        else if (!key.empty() && key[0] != ':') stream->fields.add(std::string(key), std::move(text));
        return 0;
    }

    static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        if (self.closed_) return 0;
        // Counts RST_STREAM frames on any stream, known or not, in windows of one second; reaching
        // rapidResetLimit+1 inside one window calls calm.
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            const auto now = std::chrono::steady_clock::now();
            if (now - self.resetWindow_ > std::chrono::seconds(1)) {
                self.resetWindow_ = now;
                self.resets_ = 0;
            }
            if (++self.resets_ > rapidResetLimit) self.calm();
            return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto stream = find(self, frame->hd.stream_id);
        if (!stream) return 0;
        const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        // The request head is complete. END_STREAM on it means there is no body, which decides
        // chunking in startStream.
        if (frame->hd.type == NGHTTP2_HEADERS && !stream->started) {
            stream->requestEnded = ends;
            self.startStream(stream);
            return 0;
        }
        // The body ends through END_STREAM on DATA or on a trailer HEADERS. Only chunked framing
        // can carry trailers, so with a content-length they are dropped.
        if (ends && !stream->requestEnded) {
            stream->requestEnded = true;
            if (stream->chunked) {
                stream->toPipe += "0\r\n";
                for (const auto& trailer : stream->trailers)
                    if (!isHopField(trailer.name)) stream->toPipe += trailer.name + ": " + trailer.value + "\r\n";
                stream->toPipe += "\r\n";
            }
            self.writePipe(stream);
        }
        return 0;
    }

    static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length,
                           void* user) {
        auto& self = of(user);
        // The connection window is opened at once: each stream's own window bounds what it holds.
        nghttp2_session_consume_connection(session, length);
        if (self.closed_) return 0;
        auto stream = find(self, id);
        // DATA before the head or for an unknown stream is dropped, after its connection window
        // has been given back.
        if (!stream || !stream->started) return 0;
        if (stream->chunked) {
            char size[24];
            // Chunk size in hex: 300 bytes give "12c\r\n", then the data and "\r\n". toPipeData
            // counts payload only, because the stream window is charged for payload bytes.
            std::snprintf(size, sizeof size, "%zx\r\n", length);
            stream->toPipe += size;
            stream->toPipe.append(view(data, length));
            stream->toPipe += "\r\n";
        } else {
            stream->toPipe.append(view(data, length));
        }
        stream->toPipeData += length;
        self.writePipe(stream);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
        of(user).closeStream(id);
        return 0;
    }

    // Copies at most `length` buffered bytes. When the buffer is drained and the answer complete,
    // it sets EOF, and any trailers are submitted with NO_END_STREAM so that their HEADERS frame
    // ends the stream. An empty buffer on an unfinished answer defers until onBody or onEnd calls
    // resume.
    static ssize_t readAnswer(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const size_t n = std::min(length, stream.answerBuffered());
        std::memcpy(buffer, stream.answer.data() + stream.answerOffset, n);
        stream.answerOffset += n;
        if (stream.answerOffset == stream.answer.size()) {
            stream.answer.clear();
            stream.answerOffset = 0;
        }
        if (stream.answerBuffered() == 0 && stream.answerEnded) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (!stream.answerTrailers.empty()) {
                std::vector<std::string> names;
                // Field names are lowercased for HTTP/2, and `names` stays alive until the submit
                // call has copied them; index i pairs each name with the same trailer's value.
                for (const auto& trailer : stream.answerTrailers) names.push_back(asciiLowercased(trailer.name));
                std::vector<nghttp2_nv> fields;
                for (size_t i = 0; i < names.size(); ++i)
                    if (!isHopField(names[i])) fields.push_back(field(names[i], stream.answerTrailers.fields()[i].value));
                if (nghttp2_submit_trailer(session, id, fields.data(), fields.size()) == 0)
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        } else if (n == 0) {
            stream.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        // Room again: read on from the stream's connection.
        if (stream.owner && !stream.pipeReading && !stream.pipeEnded && stream.answerBuffered() < responseBufferLimit) {
            auto owner = stream.owner->weak_from_this();
            asio::post(stream.pipe.get_executor(), [owner, id] {
                auto self = owner.lock();
                if (!self || self->closed_) return;
                if (auto found = find(*self, id)) self->readPipe(found);
            });
        }
        return ssize_t(n);
    }
};

// The close hook holds only a weak pointer while the session holds the connection, so neither
// keeps the other alive in a cycle.
void HTTP2Session::serve(const std::shared_ptr<ProxyHTTPHandler>& connection, Destination destination) {
    connection->dropExchange();
    connection->setState(ProxyHTTPHandler::State::answering);
    auto session = std::make_shared<HTTP2Session>(connection->loop(), connection, std::move(destination));
    connection->setCloseHook([weak = std::weak_ptr(session)] {
        if (auto session = weak.lock()) session->close();
    });
    session->start();
}

HTTP2Session::HTTP2Session(asio::io_context& loop, std::shared_ptr<ProxyHTTPHandler> connection,
                           Destination destination)
    : loop_(loop), connection_(std::move(connection)), destination_(std::move(destination)), idleTimer_(loop) {}

HTTP2Session::~HTTP2Session() {
    if (session_) nghttp2_session_del(session_);
}

void HTTP2Session::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::onBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // With automatic WINDOW_UPDATE turned off, windows reopen only through the consume calls in
    // onDataChunk and writePipe.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_deflate_dynamic_table_size(option, headerTableBytes);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(streamWindowBytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, maxHeaderListBytes},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, headerTableBytes},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, maxFrameBytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Room for several streams' bytes at once; each stream's window bounds its own share.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 4 * streamWindowBytes);
    resetWindow_ = std::chrono::steady_clock::now();
    // Without a connection (the fuzzing entry) no timer or socket I/O starts; otherwise the first
    // flush sends the SETTINGS before reading begins.
    if (!connection_) return;
    armIdle();
    flush();
    doRead();
}

// Runs only once. Clearing each stream's owner keeps later readAnswer or resume calls away from
// the session, and closing each pipe lets every stream connection see its client leave.
void HTTP2Session::close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    idleTimer_.cancel();
    for (auto& [id, stream] : streams_) {
        stream->owner = nullptr;
        stream->pipe.close(ignored);
    }
    streams_.clear();
    if (connection_) connection_->close();
}

void HTTP2Session::doRead() {
    // At most one read is in flight, and none once nghttp2 wants no more input or the session is
    // closing.
    if (reading_ || closed_ || closing_ || !nghttp2_session_want_read(session_)) return;
    reading_ = true;
    connection_->stream().asyncReadSome(asio::buffer(readBuffer_),
                                        [self = shared_from_this()](std::error_code error, size_t size) {
                                            self->onRead(error, size);
                                        });
}

void HTTP2Session::onRead(std::error_code error, size_t size) {
    reading_ = false;
    if (closed_ || closing_) return;
    if (error) {
        close();
        return;
    }
    // No read is scheduled again, so the session waits for its GOAWAY to be flushed.
    if (goingAway_) return; // bytes after a GOAWAY of ours are not looked at
    const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(readBuffer_.data()), size);
    if (closed_) return;
    if (used < 0) {
        // A bad preface or a flood nghttp2 caught itself: say GOAWAY if it still can.
        goingAway_ = true;
        flush();
        if (!writing_) close();
        return;
    }
    flush();
    doRead();
}

// Batches frames into one write until at least 64 KiB are gathered; the last chunk may push it
// past that.
void HTTP2Session::flush() {
    if (writing_ || closed_) return;
    const uint8_t* unused = nullptr;
    std::string out;
    while (out.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            close();
            return;
        }
        if (n == 0) break;
        out.append(view(data, size_t(n)));
    }
    if (closed_) return;
    // Nothing left to send, with a GOAWAY out or nghttp2 finished both ways, ends the connection
    // gracefully. The closing_ flag makes onRead ignore the cancelled read.
    if (out.empty()) {
        if (goingAway_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
            if (!connection_) return close();
            // The connection ends with a TLS close_notify, which needs the read side: our read
            // gives way (and its abort is not taken for the client leaving).
            closing_ = true;
            std::error_code ignored;
            if (reading_) connection_->stream().socket().cancel(ignored);
            connection_->closeAfterWriting();
        }
        return;
    }
    if (!connection_) {
        while (nghttp2_session_mem_send(session_, &unused) > 0) {} // nothing behind a fuzzed session
        return;
    }
    // Written straight to the stream, the buffer held by the write itself: a close while it is
    // under way (a stop) must not free what the TLS layer still reads from.
    writing_ = true;
    auto buffer = std::make_shared<std::string>(std::move(out));
    connection_->stream().asyncWrite(asio::buffer(*buffer), [self = shared_from_this(), buffer](std::error_code error, size_t) {
        self->writing_ = false;
        if (self->closed_) return;
        if (error) {
            self->close();
            return;
        }
        self->flush();
        self->doRead();
    });
}

void HTTP2Session::armIdle() {
    if (!connection_ || closed_) return;
    // Each arm bumps the generation, so only the latest timer acts, and only when no stream is
    // open. Its GOAWAY is flushed, and the next empty flush closes the connection.
    const uint64_t generation = ++idleGeneration_;
    idleTimer_.expires_after(ProxyTimeouts::current().clientIdle);
    idleTimer_.async_wait([weak = weak_from_this(), generation](std::error_code error) {
        auto self = weak.lock();
        if (error || !self || self->closed_ || generation != self->idleGeneration_ || !self->streams_.empty()) return;
        nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
        self->goingAway_ = true;
        self->flush();
    });
}

// Sends GOAWAY at most once; the flush that follows nghttp2_session_mem_recv in onRead sends it
// out.
void HTTP2Session::calm() {
    if (goingAway_) return;
    goingAway_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    if (connection_) connection_->reportFailure("HTTP/2 客户端的帧超出限制（快速重置或 CONTINUATION 过多），已断开");
}

void HTTP2Session::startStream(const std::shared_ptr<Stream>& stream) {
    stream->started = true;
    // A local answer is fed through the stream's own parser, so it takes the same path as an
    // upstream one; pipeEnded keeps the pipe unread.
    auto answerLocally = [&](int status, const std::string& text) {
        stream->pipeEnded = true;
        stream->parser.feed("HTTP/1.1 " + std::to_string(status) + " " + std::string(standardReasonPhrase(status)) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(text.size()) + "\r\n\r\n" + text);
        submitAnswerHead(*stream);
    };
    if (stream->method == "CONNECT") {
        // Neither tunnels nor extended CONNECT (WebSockets go over HTTP/1.1).
        answerLocally(501, "Not Implemented: CONNECT inside an intercepted HTTP/2 connection\n");
        return;
    }
    if (!isPlainToken(stream->method) || !isPlainToken(stream->path) ||
        !(stream->authority.empty() || isPlainToken(stream->authority))) {
        answerLocally(400, "Bad Request: malformed HTTP/2 request\n");
        return;
    }
    // The stream's request as HTTP/1.1, for the connection that serves it.
    std::string request = stream->method + " " + stream->path + " HTTP/1.1\r\n";
    const std::string* host = stream->fields.first("host");
    // The :authority value wins over a host field; the loop below drops host fields in both cases.
    if (!stream->authority.empty()) request += "Host: " + stream->authority + "\r\n";
    else if (host) request += "Host: " + *host + "\r\n";
    std::string cookies;
    bool length = false;
    for (const auto& header : stream->fields) {
        const auto& name = header.name;
        // Expect is dropped because the request body is sent to the pipe at once.
        if (isHopField(name) || equalsIgnoringCase(name, "host") || equalsIgnoringCase(name, "expect")) continue;
        if (equalsIgnoringCase(name, "te") && asciiLowercased(header.value) != "trailers") continue;
        if (equalsIgnoringCase(name, "cookie")) {
            // h2 may split cookies into several fields; HTTP/1.1 wants one.
            cookies += (cookies.empty() ? "" : "; ") + header.value;
            continue;
        }
        if (equalsIgnoringCase(name, "content-length")) length = true;
        request += name + ": " + header.value + "\r\n";
    }
    if (!cookies.empty()) request += "cookie: " + cookies + "\r\n";
    if (!length && !stream->requestEnded) {
        request += "Transfer-Encoding: chunked\r\n";
        stream->chunked = true;
    }
    request += "\r\n";
    // Tells the parser that a HEAD answer carries no body, whatever its content-length says.
    stream->parser.setResponseToHEAD(stream->method == "HEAD");
    stream->toPipe = std::move(request);
    if (!connection_) {
        answerLocally(200, "ok");
        return;
    }

    int pair[2];
    // Non-blocking descriptors that close on exec: pair[0] becomes the stream's pipe, and pair[1]
    // becomes the socket of the served connection.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        answerLocally(503, "Service Unavailable: no descriptor left for the stream\n");
        return;
    }
    std::error_code error;
    stream->pipe.assign(asio::local::stream_protocol(), pair[0], error);
    ProxyStream::Socket socket(connection_->loop());
    if (!error) socket.assign(asio::ip::tcp::v4(), pair[1], error);
    if (error) {
        ::close(pair[1]);
        stream->pipe.close(error);
        answerLocally(503, "Service Unavailable: no descriptor left for the stream\n");
        return;
    }
    // The served connection reads the HTTP/1.1 request from the pair and hands each request head
    // to the handler.
    auto served = connection_->makeStreamConnection(std::move(socket));
    auto handler = std::make_shared<HTTPSInterceptHandler>(destination_, served);
    served->setRequestSink([handler](HTTPRequestHead&& head) { handler->handleRequest(std::move(head)); });
    stream->connection = served;
    served->start();
    writePipe(stream);
    readPipe(stream);
}

// One write at a time: queued bytes move into `writing`, and their payload count moves with them.
void HTTP2Session::writePipe(const std::shared_ptr<Stream>& stream) {
    if (stream->pipeWriting || stream->toPipe.empty() || !stream->pipe.is_open()) return;
    stream->writing = std::move(stream->toPipe);
    stream->toPipe.clear();
    stream->writingData = std::exchange(stream->toPipeData, 0);
    stream->pipeWriting = true;
    asio::async_write(stream->pipe, asio::buffer(stream->writing),
                      [self = shared_from_this(), stream](std::error_code error, size_t) {
                          stream->pipeWriting = false;
                          if (error || self->closed_ || stream->closed) return;
                          // Taken by the stream's connection: the client may send as much again.
                          if (stream->writingData) nghttp2_session_consume_stream(self->session_, stream->id, stream->writingData);
                          self->writePipe(stream);
                          self->flush();
                      });
}

void HTTP2Session::readPipe(const std::shared_ptr<Stream>& stream) {
    // Pauses while responseBufferLimit bytes are waiting; readAnswer posts the restart as the
    // buffer drains.
    if (stream->pipeReading || stream->pipeEnded || stream->closed || !stream->pipe.is_open() ||
        stream->answerBuffered() >= responseBufferLimit)
        return;
    stream->pipeReading = true;
    stream->pipe.async_read_some(asio::buffer(stream->buffer),
                                 [self = shared_from_this(), stream](std::error_code error, size_t size) {
                                     self->onPipeRead(stream, error, size);
                                 });
}

void HTTP2Session::onPipeRead(const std::shared_ptr<Stream>& stream, std::error_code error, size_t size) {
    stream->pipeReading = false;
    if (closed_ || stream->closed) return;
    // An error or EOF ends the answer. finish completes a close-delimited body; an answer still
    // incomplete after that resets the stream.
    if (error) {
        stream->pipeEnded = true;
        if (stream->parser.isInsideMessage() && !stream->answerEnded) stream->parser.finish();
        submitAnswerHead(*stream);
        if (!stream->answerEnded) failStream(*stream);
        std::error_code ignored;
        stream->pipe.close(ignored);
        flush();
        return;
    }
    const auto result = stream->parser.feed(std::string_view(stream->buffer.data(), size));
    // The head is submitted after the bytes at hand are parsed, so a short answer that is already
    // whole can be sent bare.
    submitAnswerHead(*stream);
    if (result.status == HTTPParser::Status::error) {
        failStream(*stream);
    } else if (stream->answerEnded) {
        // The answer is whole: its connection may go (a kept-alive one sees the end here).
        stream->pipeEnded = true;
        std::error_code ignored;
        stream->pipe.shutdown(asio::socket_base::shutdown_both, ignored);
    } else {
        readPipe(stream);
    }
    flush();
}

void HTTP2Session::submitAnswerHead(Stream& stream) {
    // Runs once per stream and only after a final head, so 1xx answers never reach the client.
    if (!stream.headReceived || stream.headSubmitted || stream.closed || closed_) return;
    stream.headSubmitted = true;
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.push_back(":status");
    values.push_back(std::to_string(stream.head.status));
    for (const auto& header : stream.head.headers) {
        if (isHopField(header.name) || equalsIgnoringCase(header.name, "te")) continue;
        names.push_back(asciiLowercased(header.name));
        values.push_back(header.value);
    }
    std::vector<nghttp2_nv> fields;
    for (size_t i = 0; i < names.size(); ++i) fields.push_back(field(names[i], values[i]));
    nghttp2_data_provider provider{};
    // The raw Stream pointer is read back in readAnswer.
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::readAnswer;
    // An answer already whole and empty (204, 304, HEAD, a preflight) ends with its head.
    const bool bare = stream.answerEnded && stream.answerBuffered() == 0 && stream.answerTrailers.empty();
    // A bare answer has no data provider, so its HEADERS frame carries END_STREAM.
    if (nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(), bare ? nullptr : &provider) != 0)
        failStream(stream);
}

void HTTP2Session::failStream(Stream& stream) {
    if (stream.closed) return;
    // nghttp2 later reports the reset stream through onStreamClose, which then calls closeStream.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

void HTTP2Session::closeStream(int32_t id) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    auto stream = found->second;
    streams_.erase(found);
    // `closed` makes pending pipe handlers return, and closing the pipe ends the stream's
    // connection, as noted below; the last stream to go re-arms the idle timer.
    stream->closed = true;
    stream->owner = nullptr;
    // The stream's connection sees its client leave and ends (its upstream with it).
    std::error_code ignored;
    stream->pipe.close(ignored);
    if (streams_.empty()) armIdle();
}

void feedHTTP2ServerForFuzzing(std::string_view bytes, std::string_view splits) {
    static asio::io_context loop;
    // No connection behind it: each stream is answered "200 ok" as soon as its head is whole,
    // and whatever the session sends is dropped.
    auto session = std::make_shared<HTTP2Session>(loop, nullptr, Destination{});
    session->start();
    size_t at = 0, split = 0;
    while (at < bytes.size() && !session->closed_) {
        // Each splits byte b gives a chunk of 1+8b bytes, e.g. 3 gives 25; empty splits feed
        // everything at once.
        size_t size = splits.empty() ? bytes.size() : 1 + size_t((unsigned char)splits[split++ % splits.size()]) * 8;
        size = std::min(size, bytes.size() - at);
        if (!session->goingAway_ &&
            nghttp2_session_mem_recv(session->session_, reinterpret_cast<const uint8_t*>(bytes.data() + at), size) < 0)
            break;
        session->flush();
        at += size;
    }
    session->close();
    session.reset();
    // A stopped io_context must be restarted before poll. poll then runs the handlers posted by
    // readAnswer, which find the session gone and return.
    loop.restart();
    loop.poll();
}

} // namespace quorvel
