#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

#include "Varnock/ProxyServer/HTTPForwarder.hpp"
#include "Varnock/ProxyServer/LocalAnswers.hpp"
#include "Varnock/ProxyServer/TunnelForwarder.hpp"
#include "Varnock/ProxyServer/UpstreamConnector.hpp"

namespace quorvel {

ProxyHTTPHandler::ProxyHTTPHandler(std::shared_ptr<ServerContext> server, ProxyStream::Socket socket,
                                   std::optional<asio::ip::tcp::endpoint> peer,
                                   std::optional<asio::ip::tcp::endpoint> local)
    : server_(std::move(server)),
      loop_(static_cast<asio::io_context&>(socket.get_executor().context())),
      stream_(std::move(socket)),
      parser_(HTTPParser::Kind::request, *this),
      peerAddress_(std::move(peer)),
      proxyAddress_(std::move(local)) {}

ProxyHTTPHandler::~ProxyHTTPHandler() { server_->activeChannels.remove(this); }

void ProxyHTTPHandler::start() {
    std::error_code error;
    auto& socket = stream_.socket();
    if (!peerAddress_) {
        if (auto remote = socket.remote_endpoint(error); !error) peerAddress_ = remote;
    }
    if (!proxyAddress_) {
        if (auto local = socket.local_endpoint(error); !error) proxyAddress_ = local;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    if (!server_->activeChannels.insert(shared_from_this())) {
        // Accepted while the server stops: never survives the stop.
        close();
        return;
    }
    doRead();
}

// MARK: Intake

void ProxyHTTPHandler::doRead() {
    stream_.asyncReadSome(asio::buffer(readBuffer_), [self = shared_from_this()](std::error_code error, size_t size) {
        self->onRead(error, size);
    });
}

void ProxyHTTPHandler::onRead(std::error_code error, size_t size) {
    if (state_ == State::closed) return;
    if (error) {
        // operation_aborted: we closed the socket ourselves.
        if (error == asio::error::operation_aborted) return;
        // A peer that is simply done (EOF, or TLS without close_notify) is not a failure.
        if (!isEndOfStream(error)) reportFailure(error.message());
        close();
        return;
    }
    auto result = parser_.feed(std::string_view(readBuffer_.data(), size));
    switch (result.status) {
    case HTTPParser::Status::needMore:
        if (state_ == State::readingRequest) doRead();
        break;
    case HTTPParser::Status::stopped:
        // One request per connection: whatever follows its end is never read.
        break;
    case HTTPParser::Status::error:
        reportFailure(parser_.errorDescription());
        close();
        break;
    }
}

void ProxyHTTPHandler::resumeHTTPIntake() {
    if (state_ == State::closed) return;
    state_ = State::readingRequest;
    // A new decoder for the decrypted stream: the old one stopped at the CONNECT's end.
    parser_.reset();
    doRead();
}

void ProxyHTTPHandler::onRequestHead(HTTPRequestHead&& head) {
    if (state_ != State::readingRequest) return;
    if (head.method == "CONNECT" && !requestSink_) {
        prepareConnect(std::move(head));
        return;
    }
    currentRequestHead_ = std::move(head);
    bufferedBody_.clear();
}

void ProxyHTTPHandler::onBody(std::string_view part) {
    if (pendingConnectHead_ || !currentRequestHead_) return;
    bufferedBody_.emplace_back(part);
}

bool ProxyHTTPHandler::onEnd(HTTPHeaders&& trailers) {
    if (pendingConnectHead_ && pendingConnectDestination_) {
        auto head = std::move(*pendingConnectHead_);
        auto destination = std::move(*pendingConnectDestination_);
        pendingConnectHead_.reset();
        pendingConnectDestination_.reset();
        handleConnectEnd(std::move(head), std::move(destination));
        return false;
    }
    if (!currentRequestHead_) return false;
    auto head = std::move(*currentRequestHead_);
    currentRequestHead_.reset();
    auto body = std::move(bufferedBody_);
    bufferedBody_.clear();
    if (requestSink_) {
        state_ = State::deciding;
        requestSink_(std::move(head), std::move(body), std::move(trailers));
    } else {
        handleRequestEnd(std::move(head), std::move(body), std::move(trailers));
    }
    return false;
}

// MARK: Plain requests

void ProxyHTTPHandler::resolveSourceApp(const ProxyConfiguration& configuration,
                                        std::function<void(SourceAppResolution)> done) {
    if (!configuration.requiresSourceAppMatching()) {
        done(SourceAppResolution{});
        return;
    }
    std::optional<uint16_t> clientPort, proxyPort;
    if (peerAddress_) clientPort = peerAddress_->port();
    if (proxyAddress_) proxyPort = proxyAddress_->port();
    // The resolver completes at once on this thread or later on its worker thread; either way
    // the continuation runs on this connection's loop. Until then the connection keeps itself
    // alive (nothing else holds it while no I/O is pending); close() lets go of it.
    pendingResolution_ = shared_from_this();
    std::weak_ptr<ProxyHTTPHandler> weakSelf = pendingResolution_;
    auto completion = std::make_shared<std::function<void(SourceAppResolution)>>(std::move(done));
    SourceAppResolver::shared().resolve(clientPort, proxyPort, [weakSelf, completion](SourceAppResolution result) {
        auto self = weakSelf.lock();
        if (!self) return;
        asio::post(self->loop(), [self, completion, result = std::move(result)]() mutable {
            self->pendingResolution_.reset();
            (*completion)(std::move(result));
        });
    });
}

void ProxyHTTPHandler::handleRequestEnd(HTTPRequestHead head, std::vector<std::string> body, HTTPHeaders trailers) {
    state_ = State::deciding;
    auto first = server_->configurationSnapshot();
    auto weakSelf = weak_from_this();
    resolveSourceApp(*first, [weakSelf, head = std::move(head), body = std::move(body),
                              trailers = std::move(trailers)](SourceAppResolution app) mutable {
        auto self = weakSelf.lock();
        // A client that went away meanwhile gets nothing.
        if (!self || !self->isOpen()) return;
        self->decide(head, body, trailers, app);
    });
}

void ProxyHTTPHandler::decide(const HTTPRequestHead& head, std::vector<std::string>& body, HTTPHeaders& trailers,
                              const SourceAppResolution& app) {
    // A second snapshot: rule edits made while resolving apply to this request.
    auto configuration = server_->configurationSnapshot();
    std::optional<ForwardRequestContext> context;
    try {
        context = ForwardRequestContext::make(head, configuration, false, std::nullopt, std::nullopt,
                                              app.appName, app.diagnostics);
    } catch (const std::exception& error) {
        sendError(400, error.what());
        return;
    }
    server_->emit(ProxyEvent::request(head.method, context->forwardHead.uri));
    state_ = State::answering;
    if (context->shouldHandleCORSPreflight) {
        sendCORSPreflightResponse(*this, head.version, context->corsHeaders, context->proxyDebugHeaders);
    } else if (context->mockRule) {
        sendMockResponse(*this, head.version, *context->mockRule, context->corsHeaders, context->proxyDebugHeaders);
    } else {
        HTTPForwarder::forward(std::move(*context), std::move(body), std::move(trailers), shared_from_this());
    }
}

// MARK: CONNECT

void ProxyHTTPHandler::prepareConnect(HTTPRequestHead head) {
    try {
        auto destination = Destination::fromHostPort(head.uri, 443);
        server_->emit(ProxyEvent::tunnel(destination.host, destination.port));
        pendingConnectHead_ = std::move(head);
        pendingConnectDestination_ = std::move(destination);
    } catch (const ProxyDestinationError& error) {
        sendError(400, error.what());
    }
}

void ProxyHTTPHandler::handleConnectEnd(HTTPRequestHead head, Destination destination) {
    // Reading is already paused: the parser stopped at the CONNECT's end and no read is issued.
    state_ = State::connecting;
    auto configuration = server_->configurationSnapshot();
    if (configuration->interceptHTTPS && destination.port == 443) {
        upgradeToMITM(std::move(head), std::move(destination));
        return;
    }
    openTunnel(std::move(head), std::move(destination));
}

void ProxyHTTPHandler::openTunnel(HTTPRequestHead head, Destination destination) {
    state_ = State::connecting;
    auto self = shared_from_this();
    UpstreamConnector::connect(loop_, destination.host, destination.port, UpstreamConnector::defaultTimeout,
        [self, head = std::move(head)](std::error_code error, ProxyStream::Socket upstream) {
            if (error) {
                self->reportFailure(error.message());
                self->close();
                return;
            }
            if (!self->isOpen()) return; // the upstream socket closes as it goes out of scope
            self->upgradeToTunnel(head, std::move(upstream));
        });
}

void ProxyHTTPHandler::upgradeToTunnel(const HTTPRequestHead& head, ProxyStream::Socket upstream) {
    auto tunnel = std::make_shared<TunnelForwarder>(shared_from_this(), std::move(upstream));
    std::weak_ptr<TunnelForwarder> weakTunnel = tunnel;
    setCloseHook([weakTunnel] {
        if (auto t = weakTunnel.lock()) t->close();
    });
    writeConnectAccepted(head, [self = shared_from_this(), tunnel](std::error_code error) {
        if (error || !self->isOpen()) {
            // The upstream is closed at once rather than left to its server.
            if (error && error != asio::error::operation_aborted) self->reportFailure(error.message());
            tunnel->close();
            return;
        }
        self->state_ = State::tunnelling;
        if (!tunnel->start()) {
            self->reportFailure("无法建立隧道转发");
            tunnel->close();
        }
    });
}

void ProxyHTTPHandler::writeConnectAccepted(const HTTPRequestHead& head, std::function<void(std::error_code)> done) {
    HTTPResponseHead response;
    response.version = head.version;
    response.status = 200;
    response.reason = "OK";
    response.headers = {{"Proxy-Agent", "quorvel"}, {"Content-Length", "0"}, {"Connection", "keep-alive"}};
    std::string bytes;
    appendResponseHead(bytes, response, head.version.supportsChunked());
    write(std::move(bytes), std::move(done));
}

// MARK: Answers

void ProxyHTTPHandler::sendError(int status, const std::string& message) {
    reportFailure(message);
    state_ = State::answering;
    std::string body = message + "\n";
    HTTPResponseHead head;
    head.status = status;
    head.reason = std::string(standardReasonPhrase(status));
    head.headers = {
        {"x-quorvel-rule", "proxy=active; matched=error"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", std::to_string(body.size())},
        {"Connection", "close"},
    };
    std::string bytes;
    auto framing = appendResponseHead(bytes, head, true);
    appendBody(bytes, framing, body);
    write(std::move(bytes));
    closeAfterWriting();
}

// MARK: Writing

void ProxyHTTPHandler::write(std::string bytes, std::function<void(std::error_code)> done) {
    if (state_ == State::closed) {
        if (done) asio::post(loop_, [done = std::move(done)] { done(asio::error::operation_aborted); });
        return;
    }
    queuedBytes_ += bytes.size();
    writeQueue_.push_back({std::move(bytes), std::move(done)});
    if (!writing_) doWrite();
}

void ProxyHTTPHandler::doWrite() {
    writing_ = true;
    stream_.asyncWrite(asio::buffer(writeQueue_.front().bytes),
        [self = shared_from_this()](std::error_code error, size_t size) { self->onWrite(error, size); });
}

void ProxyHTTPHandler::onWrite(std::error_code error, size_t) {
    writing_ = false;
    if (writeQueue_.empty()) return; // closed meanwhile; callbacks already ran
    auto written = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    queuedBytes_ -= written.bytes.size();
    if (written.done) written.done(error);
    if (error) {
        // The client is gone (reset, broken pipe) or we closed it: nothing more can be written.
        close();
        return;
    }
    if (!writeQueue_.empty()) {
        doWrite();
    } else if (closeAfterWriting_) {
        close();
        return;
    }
    notifyWritable();
}

void ProxyHTTPHandler::whenWritable(std::function<void()> handler) {
    if (queuedBytes_ < writeQueueLimit || state_ == State::closed) {
        handler();
        return;
    }
    writableHandler_ = std::move(handler);
}

void ProxyHTTPHandler::notifyWritable() {
    if (writableHandler_ && queuedBytes_ < writeQueueLimit) {
        auto handler = std::move(writableHandler_);
        writableHandler_ = nullptr;
        handler();
    }
}

void ProxyHTTPHandler::closeAfterWriting() {
    if (state_ == State::closed) return;
    if (!writing_ && writeQueue_.empty()) {
        close();
        return;
    }
    closeAfterWriting_ = true;
}

void ProxyHTTPHandler::close() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    // Released when close() returns: this may be the last reference.
    auto keepAlive = std::move(pendingResolution_);
    stream_.close();
    server_->activeChannels.remove(this);
    auto queue = std::move(writeQueue_);
    writeQueue_.clear();
    queuedBytes_ = 0;
    for (auto& pending : queue)
        if (pending.done) pending.done(asio::error::operation_aborted);
    if (auto hook = std::move(closeHook_)) {
        closeHook_ = nullptr;
        hook();
    }
    if (auto handler = std::move(writableHandler_)) {
        writableHandler_ = nullptr;
        handler();
    }
}

} // namespace quorvel
