/*
 * Streams a local file rule's answer to a client connection. send looks the file up and plans the
 * status and headers, or a short error text. It lays the response-stage, CORS and debug headers
 * on, fills the exchange record and writes the head. When the plan carries file bytes, it hands
 * them to a shared LocalFileSender. On a plain socket sendfileStep copies chunks straight from
 * file to socket and waits for writability between them; through TLS readStep preads chunks into
 * the write queue until it reaches writeQueueLimit, then waits on whenWritable. Both end in
 * finish, which marks the record complete and ends the answer, or in fail, which records the error
 * and closes.
 */
#include "Varnock/ProxyServer/LocalFileSender.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Varnock/ProxyServer/MimeTypes.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel {

namespace {

// One read through TLS, or one sendfile call: at most what the relay lets wait for the client.
constexpr uint64_t kChunk = 256 * 1024;
// A chunk may not exceed the bound the relay lets queue for the client.
static_assert(kChunk <= ProxyHTTPHandler::writeQueueLimit);

void addAnswerHeaders(HTTPResponseHead& head, const ForwardRequestContext& context) {
    // Response-stage rules, then CORS headers, then the debug headers: each later one wins,
    // as on a relayed answer.
    for (const auto& rule : context.responseHeaders)
        if (auto fields = rule.parsedHeaderFieldsIfValid())
            for (auto& field : *fields) head.headers.replaceOrAdd(std::move(field.name), std::move(field.value));
    for (const auto& field : context.corsHeaders) head.headers.replaceOrAdd(field.name, field.value);
    for (const auto& field : context.proxyDebugHeaders) head.headers.replaceOrAdd(field.name, field.value);
}

} // namespace

void LocalFileSender::send(ProxyHTTPHandler& client, HTTPVersion version, const ForwardRequestContext& context,
                           const LocalFileAnswer& answer) {
    LocalFileLookup lookup = lookUpLocalFile(answer.rule->path, *answer.path);
    FileAnswerPlan plan;
    if (lookup.status == 200) {
        plan = planFileAnswer(context.forwardHead.method, context.forwardHead.headers, lookup.info,
                              MimeTypes::system().contentType(lookup.path));
    } else {
        // A lookup other than 200 becomes a short text answer whose status and message come from
        // the lookup itself.
        plan.head.status = lookup.status;
        plan.head.reason = std::string(standardReasonPhrase(lookup.status));
        // Content-Length is taken from the text after the newline is appended, so the newline is
        // counted.
        plan.text = lookup.message + "\n";
        plan.head.headers.add("Content-Type", "text/plain; charset=utf-8");
        plan.head.headers.add("Content-Length", std::to_string(plan.text.size()));
    }
    HTTPResponseHead& head = plan.head;
    head.version = version;
    addAnswerHeaders(head, context);
    // Keep-alive is decided only once every header is in place.
    const bool keepOpen = client.markConnection(head.headers, true, false);
    std::string bytes;
    const BodyFraming framing = appendResponseHead(bytes, head, version.supportsChunked());
    // HEAD gets the same head, Content-Length included, but no body bytes.
    if (context.forwardHead.method != "HEAD") appendBody(bytes, framing, plan.text);
    if (auto* record = client.exchange()) {
        record->localAnswer = true;
        // The log shows the file path where an upstream target would be.
        record->target = lookup.path;
        record->status = head.status;
        record->reason = head.reason;
        record->clientResponseHeaders = head.headers;
        record->responseBody = {};
        // For a streamed file plan.text is empty, so the logged body fills later through capture.
        if (context.forwardHead.method != "HEAD") record->responseBody.append(plan.text, record->bodyCap);
        // A file still to stream counts as complete only once finish runs.
        record->responseComplete = !plan.sendsFile;
    }
    if (!plan.sendsFile) {
        client.write(std::move(bytes));
        client.endAnswer(keepOpen);
        return;
    }
    // The sender holds a shared pointer to the client and takes over the file descriptor from the
    // lookup.
    auto sender = std::make_shared<LocalFileSender>(client.shared_from_this(), std::move(lookup.file), plan.offset,
                                                    plan.length, keepOpen);
    // Through TLS the bytes must pass the connection's write queue, so the first read waits until
    // the queue has room.
    if (client.stream().isTLS()) {
        client.write(std::move(bytes));
        client.whenWritable([sender] { sender->readStep(); });
        return;
    }
    // sendfile writes past the queue: it starts once the head is on its way out.
    client.write(std::move(bytes), [sender](std::error_code error) {
        // No file bytes follow a failed head write.
        if (!error) sender->sendfileStep();
    });
}

LocalFileSender::LocalFileSender(std::shared_ptr<ProxyHTTPHandler> client, FileDescriptor file, uint64_t offset,
                                 uint64_t length, bool keepOpen)
    : client_(std::move(client)), file_(std::move(file)), offset_(offset), remaining_(length), keepOpen_(keepOpen) {}

void LocalFileSender::sendfileStep() {
    if (!client_->isOpen()) return;
    auto& socket = client_->stream().socket();
    std::error_code ignored;
    // A blocking socket would stall the loop inside sendfile; non-blocking makes a full socket
    // return EAGAIN instead. A failure to switch is ignored.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ignored);
    // sendfile advances this local position, not the file's offset; offset_ is moved from the
    // returned count instead.
    off_t position = off_t(offset_);
    // Example: with 600 KiB left, the call asks for 256 KiB; if it sends 100 KiB, offset_ moves by
    // 100 KiB and 500 KiB remain.
    const ssize_t sent = ::sendfile(socket.native_handle(), file_.get(), &position, size_t(std::min(remaining_, kChunk)));
    if (sent > 0) {
        // capture gets no bytes here, so it reads the sent prefix back from the file for the log.
        capture(offset_, uint64_t(sent), nullptr);
        offset_ += uint64_t(sent);
        remaining_ -= uint64_t(sent);
        if (remaining_ == 0) return finish();
    } else if (sent == 0) {
        return fail("本地文件在发送中变短了");
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system without sendfile support: plain reads and writes instead.
        return readStep();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The client went away (reset, broken pipe).
        return client_->close();
    }
    // Once the socket takes more (at once when it has room): other connections on this loop
    // get their turn between chunks.
    socket.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](std::error_code error) {
        // operation_aborted: the connection closed.
        if (!error) self->client_->guarded([&] { self->sendfileStep(); });
    });
}

void LocalFileSender::readStep() {
    // Reads continue while the queue is below the limit, so the queue holds less than the limit
    // plus one chunk.
    while (client_->isOpen() && client_->queuedBytes() < ProxyHTTPHandler::writeQueueLimit) {
        // Example: with 300 KiB left, the first read asks for 256 KiB and the next for 44 KiB.
        std::string chunk(size_t(std::min(remaining_, kChunk)), '\0');
        const ssize_t read = ::pread(file_.get(), chunk.data(), chunk.size(), off_t(offset_));
        // A read interrupted by a signal is retried with the same chunk.
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return fail(std::string("读取本地文件失败：") + std::strerror(errno));
        // End of file before the promised length means the file shrank after the head was written.
        if (read == 0) return fail("本地文件在发送中变短了");
        // A short read is trimmed, and the next round reads on from the new offset.
        chunk.resize(size_t(read));
        capture(offset_, chunk.size(), chunk.data());
        offset_ += chunk.size();
        remaining_ -= chunk.size();
        client_->write(std::move(chunk));
        if (remaining_ == 0) return finish();
    }
    // A client closed during the loop gets no further wait.
    if (!client_->isOpen()) return;
    // Paused until the client took most of it.
    client_->whenWritable([self = shared_from_this()] { self->client_->guarded([&] { self->readStep(); }); });
}

void LocalFileSender::capture(uint64_t at, uint64_t size, const char* bytes) {
    auto* record = client_->exchange();
    if (!record) return;
    // write() counts what it queues; sendfile goes around it.
    if (!bytes) record->bytesDown += size;
    auto& body = record->responseBody;
    // Once the cap is reached or the body already cut, only the total size grows.
    if (body.data.size() >= record->bodyCap || body.cut) {
        body.size += size;
        body.cut = true;
        return;
    }
    // Example: with a 1 MiB cap, 900 KiB already kept and a 256 KiB chunk, 124 KiB is kept.
    const size_t kept = size_t(std::min<uint64_t>(size, record->bodyCap - body.data.size()));
    std::string prefix;
    if (bytes) {
        prefix.assign(bytes, kept);
    } else {
        prefix.resize(kept);
        // For sendfile the kept prefix is read back from the file at the sent position; a failed
        // read keeps nothing.
        const ssize_t read = ::pread(file_.get(), prefix.data(), kept, off_t(at));
        prefix.resize(read > 0 ? size_t(read) : 0);
    }
    body.append(prefix, record->bodyCap);
    // Whatever was not kept is still counted in the size and marks the body as cut.
    if (size > prefix.size()) {
        body.size += size - prefix.size();
        body.cut = true;
    }
}

void LocalFileSender::finish() {
    if (auto* record = client_->exchange()) record->responseComplete = true;
    client_->endAnswer(keepOpen_);
}

// The head already promised a length, so after the record's outcome is set and the failure
// reported, the connection is closed.
void LocalFileSender::fail(const std::string& message) {
    if (auto* record = client_->exchange()) record->fail(ExchangeOutcome::proxyError, message);
    client_->reportFailure(message);
    client_->close();
}

} // namespace quorvel
