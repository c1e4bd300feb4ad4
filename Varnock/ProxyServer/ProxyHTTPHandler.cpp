#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

#include <iterator>
#include <utility>

#include "Varnock/ProxyServer/DeviceSetupPage.hpp"
#include "Varnock/ProxyServer/ExchangeCapture.hpp"
#include "Varnock/ProxyServer/HTTPForwarder.hpp"
#include "Varnock/ProxyServer/LocalAnswers.hpp"
#include "Varnock/ProxyServer/LoopbackTuning.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"
#include "Varnock/ProxyServer/RuleTags.hpp"
#include "Varnock/ProxyServer/TunnelForwarder.hpp"
#include "Varnock/ProxyServer/UpstreamConnector.hpp"
#include "Varnock/ProxyServer/UpstreamProxyTunnel.hpp"

namespace quorvel {

namespace {
constexpr const char* headTimeoutMessage = "等待客户端请求头超时";
constexpr const char* bodyTimeoutMessage = "等待客户端请求体超时";
constexpr const char* stalledUpstreamMessage = "上游长时间未读取请求体";
} // namespace

ProxyHTTPHandler::ProxyHTTPHandler(std::shared_ptr<ServerContext> server, ProxyStream::Socket socket,
                                   std::optional<asio::ip::tcp::endpoint> peer,
                                   std::optional<asio::ip::tcp::endpoint> local)
    : server_(std::move(server)),
      loop_(static_cast<asio::io_context&>(socket.get_executor().context())),
      stream_(std::move(socket)),
      parser_(HTTPParser::Kind::request, *this),
      peerAddress_(std::move(peer)),
      proxyAddress_(std::move(local)),
      loopGate_(server_->group.gate(loop_)),
      stageTimer_(loop_) {}

ProxyHTTPHandler::~ProxyHTTPHandler() {
    server_->activeChannels.remove(this);
    finishExchange(std::move(exchange_), ExchangeOutcome::clientClosed);
}

void ProxyHTTPHandler::finishExchange(std::shared_ptr<ExchangeRecord> record, ExchangeOutcome outcome) {
    // Tunnels and WebSockets count what they relay themselves.
    if (record && (record->kind == ExchangeKind::http || record->kind == ExchangeKind::https))
        record->bytesUp = requestWireBytes_;
    if (record && throttle_) {
        record->throttleProfile = throttle_->profile();
        record->throttleWaitMicroseconds = throttle_->waitedMicroseconds();
    }
    if (record && connectionApp_) ExchangeCapture::application(*record, *connectionApp_);
    server_->exchangeLog->finish(std::move(record), outcome);
}

void ProxyHTTPHandler::admitThrottle(const ProxyConfiguration& configuration, std::string_view host, bool sourceAppAllowed) {
    throttle_ = admitThrottled(*server_, loop_, configuration, host, sourceAppAllowed);
    if (throttle_ && exchange_) exchange_->rules.push_back({std::string(RuleTags::throttle.type), throttle_->profile(), {}});
}

void ProxyHTTPHandler::start() {
    std::error_code error;
    auto& socket = stream_.socket();
    if (!peerAddress_) {
        if (auto remote = socket.remote_endpoint(error); !error) peerAddress_ = remote;
    }
    if (!proxyAddress_) {
        if (auto local = socket.local_endpoint(error); !error) proxyAddress_ = local;
    }
    // The proxy's own connection (a request sent again) carries a mark under its client port; the
    // sender binds 127.0.0.1 itself, so a client from another loopback address never takes one.
    if (peerAddress_ && peerAddress_->address() == asio::ip::address_v4::loopback() && InjectionMarks::shared().pending())
        injection_ = InjectionMarks::shared().take(peerAddress_->port());
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    enableTCPKeepAlive(socket.native_handle());
    if (!server_->activeChannels.insert(shared_from_this())) {
        // Accepted while the server stops: never survives the stop.
        close();
        return;
    }
    armTimeout(ProxyTimeouts::current().clientHead, headTimeoutMessage);
    doRead();
}

std::shared_ptr<ProxyHTTPHandler> ProxyHTTPHandler::makeStreamConnection(ProxyStream::Socket socket) {
    auto connection = std::make_shared<ProxyHTTPHandler>(server_, std::move(socket), peerAddress_, proxyAddress_);
    connection->connectionApp_ = connectionApp_;
    connection->fromDevice_ = fromDevice_;
    connection->http2Stream_ = true;
    return connection;
}

bool ProxyHTTPHandler::reachesProxyItself(const asio::ip::tcp::socket& upstream) const {
    if (!proxyAddress_) return false;
    std::error_code error;
    auto remote = upstream.remote_endpoint(error);
    return !error && remote == *proxyAddress_;
}

std::string ProxyHTTPHandler::selfLoopMessage(const std::string& target) {
    return "请求指向代理自身，已拒绝以免形成循环：" + target;
}

bool ProxyHTTPHandler::deviceReachesThisMachine(const asio::ip::tcp::socket& upstream) const {
    if (!fromDevice_) return false;
    std::error_code error;
    auto remote = upstream.remote_endpoint(error);
    // An endpoint that cannot be read is refused rather than guessed.
    return error || isThisMachine(remote.address());
}

bool ProxyHTTPHandler::refuseDeviceDoor(const std::string& host, const std::string& target) {
    if (!fromDevice_ || !namesThisMachine(host)) return false;
    sendError(403, noDoorMessage(target));
    return true;
}

void ProxyHTTPHandler::armTimeout(std::chrono::milliseconds after, std::string message) {
    ++stageGeneration_;
    stageLimit_ = after;
    stageMessage_ = std::move(message);
    stageDeadline_ = std::chrono::steady_clock::now() + after;
    waitForStageDeadline();
}

void ProxyHTTPHandler::extendTimeout() { stageDeadline_ = std::chrono::steady_clock::now() + stageLimit_; }

void ProxyHTTPHandler::waitForStageDeadline() {
    stageTimer_.expires_at(stageDeadline_);
    stageTimer_.async_wait([weakSelf = weak_from_this(), generation = stageGeneration_](std::error_code error) {
        // operation_aborted: disarmed, re-armed or closed.
        if (error) return;
        auto self = weakSelf.lock();
        if (!self || !self->isOpen()) return;
        // An expiry already queued when the limit was disarmed or re-armed: cancel came too late.
        if (generation != self->stageGeneration_) return;
        // Activity pushed the deadline on since the wait began (cheaper than a new wait per read).
        if (std::chrono::steady_clock::now() < self->stageDeadline_) return self->waitForStageDeadline();
        // A limit without a message ends a normal wait (an idle kept-alive connection).
        if (!self->stageMessage_.empty()) self->reportFailure(self->stageMessage_);
        self->close();
    });
}

void ProxyHTTPHandler::disarmTimeout() {
    ++stageGeneration_;
    stageTimer_.cancel();
}

// MARK: Intake

void ProxyHTTPHandler::doRead() {
    reading_ = true;
    if (throttle_) return throttledRead();
    stream_.asyncReadSome(asio::buffer(readBuffer_), [self = shared_from_this()](std::error_code error, size_t size) {
        self->reading_ = false;
        self->guarded([&] { self->onRead(error, size); });
    });
}

// The client's bytes of a throttled exchange: only what the upload bucket allows.
void ProxyHTTPHandler::throttledRead() {
    throttle_->read(ThrottleDirection::up, readBuffer_.size(), [self = shared_from_this()](size_t allowed) {
        if (self->state_ == State::closed) return;
        self->stream_.asyncReadSome(asio::buffer(self->readBuffer_.data(), allowed),
                                    [self, allowed](std::error_code error, size_t size) {
                                        self->reading_ = false;
                                        if (self->throttle_) self->throttle_->giveBack(ThrottleDirection::up, allowed - size);
                                        self->guarded([&] { self->onRead(error, size); });
                                    });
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
    if (rawIntake_) {
        if (auto sink = body_.sink.lock()) sink->onRawBytes(std::string_view(readBuffer_.data(), size));
        readMoreIfWanted();
        return;
    }
    consume(std::string_view(readBuffer_.data(), size));
}

void ProxyHTTPHandler::consume(std::string_view bytes) {
    if (body_.open()) extendTimeout();
    if (idle_ && !bytes.empty()) {
        // The next request has begun: from here its head has the usual limit.
        idle_ = false;
        armTimeout(ProxyTimeouts::current().clientHead, headTimeoutMessage);
    }
    // Decisions taken inside the feed may want more body; the next read is issued after it,
    // as a read started now could fill the buffer the parser is still walking.
    feeding_ = true;
    auto result = parser_.feed(bytes);
    feeding_ = false;
    // The parser stops at each request's end: what it took belongs to the current request.
    requestWireBytes_ += result.status == HTTPParser::Status::stopped ? result.consumed : bytes.size();
    if (state_ == State::closed) return;
    switch (result.status) {
    case HTTPParser::Status::needMore:
        readMoreIfWanted();
        break;
    case HTTPParser::Status::stopped:
        // Whatever follows a request's end waits here: the next request of a kept-alive
        // connection, or after an upgrade the new protocol's first bytes. Without keep-alive
        // it is never read.
        rawLeftover_.assign(bytes.data() + result.consumed, bytes.size() - result.consumed);
        break;
    case HTTPParser::Status::error:
        if (parser_.errorKind() == HTTPParser::ErrorKind::headTooLarge && state_ == State::readingRequest) {
            sendError(431, "请求头过大。");
            return;
        }
        if (parser_.errorKind() == HTTPParser::ErrorKind::framingRefused && state_ == State::readingRequest) {
            sendError(400, "HTTP/1.0 请求不能带 Transfer-Encoding。");
            return;
        }
        reportFailure(parser_.errorDescription());
        close();
        break;
    }
}

size_t ProxyHTTPHandler::bodyBacklog() const {
    size_t backlog = body_.backlogBytes;
    if (auto sink = body_.sink.lock()) backlog += sink->backlog();
    return backlog;
}

void ProxyHTTPHandler::readMoreIfWanted() {
    if (state_ == State::closed || reading_ || feeding_) return;
    const bool wanted = state_ == State::readingRequest || body_.open() || rawIntake_;
    if (!wanted) return;
    if (holdForDecision_ && state_ == State::deciding) {
        readPaused_ = true; // the decision resumes it (attachBodySink, answerAfterBody)
        return;
    }
    if (bodyBacklog() >= writeQueueLimit) {
        // Back-pressure: the client waits until the upstream has taken what is queued. Its
        // silence meanwhile is ours, not a stalled body; an upstream that takes nothing for
        // as long as it may take to answer is given up on.
        if (body_.open() && !readPaused_) armTimeout(ProxyTimeouts::current().upstreamResponseHead, stalledUpstreamMessage);
        readPaused_ = true;
        return;
    }
    readPaused_ = false;
    doRead();
}

void ProxyHTTPHandler::resumeIntake() {
    if (!readPaused_ || state_ == State::closed || bodyBacklog() >= writeQueueLimit) return;
    if (body_.open()) armTimeout(ProxyTimeouts::current().requestBodyIdle, bodyTimeoutMessage);
    readMoreIfWanted();
}

void ProxyHTTPHandler::resumeHTTPIntake() {
    if (state_ == State::closed) return;
    state_ = State::readingRequest;
    // A new decoder for the decrypted stream: the old one stopped at the CONNECT's end.
    parser_.reset();
    requestWireBytes_ = 0;
    armTimeout(ProxyTimeouts::current().clientHead, headTimeoutMessage);
    doRead();
}

void ProxyHTTPHandler::readNextRequest() {
    if (state_ == State::closed) return;
    state_ = State::readingRequest;
    body_ = {};
    readPaused_ = false;
    persistence_.reset();
    // The previous request's upstream side is done; nothing of it may run for the next one.
    closeHook_ = nullptr;
    writableHandler_ = nullptr;
    if (throttle_) std::exchange(throttle_, nullptr)->close();
    parser_.reset();
    requestWireBytes_ = 0;
    idle_ = true;
    armTimeout(ProxyTimeouts::current().clientIdle, {});
    std::string pipelined = std::move(rawLeftover_);
    rawLeftover_.clear();
    if (pipelined.empty()) doRead();
    else consume(pipelined);
}

void ProxyHTTPHandler::onRequestHead(HTTPRequestHead&& head) {
    if (state_ != State::readingRequest) return;
    persistence_.reset();
    // From here on only silence inside the body counts (the end disarms it).
    armTimeout(ProxyTimeouts::current().requestBodyIdle, bodyTimeoutMessage);
    if (head.method == "CONNECT" && !requestSink_) {
        prepareConnect(std::move(head));
        return;
    }
    // An intercepted connection's decrypted request replaces the record of its CONNECT.
    const bool injectedHTTPS = injection_ && injection_->https;
    exchange_ = server_->exchangeLog->begin(requestSink_ || injectedHTTPS ? ExchangeKind::https : ExchangeKind::http);
    if (exchange_) {
        ExchangeCapture::request(*exchange_, head);
        if (http2Stream_) exchange_->httpVersion = "HTTP/2";
        if (requestSink_) exchange_->rules.push_back({std::string(RuleTags::interception.type), {}, {}});
        if (injection_) {
            exchange_->replayOf = injection_->replayOf;
            exchange_->injection = injection_->token;
        }
    }
    body_.state = BodyState::reading;
    if (head.framing.kind == BodyFraming::contentLength) body_.declaredLength = head.framing.length;
    if (const std::string* expect = head.headers.first("expect"))
        body_.expectsContinue = asciiLowercased(*expect) == "100-continue";
    state_ = State::deciding;
    if (requestSink_) requestSink_(std::move(head));
    else handleRequestHead(std::move(head));
}

void ProxyHTTPHandler::onBody(std::string_view part) {
    if (!body_.open() || state_ == State::closed) return;
    body_.seen += part.size();
    if (exchange_) exchange_->requestBody.append(part, exchange_->bodyCap);
    if (body_.state == BodyState::dropping) {
        body_.dropped += part.size();
        if (body_.dropped > writeQueueLimit) {
            // Too much left to read only to drop it: answer now and close.
            body_.state = BodyState::leftUnread;
            auto answer = std::move(body_.answer);
            body_.answer = nullptr;
            answer();
        }
        return;
    }
    if (auto sink = body_.sink.lock()) {
        sink->onBodyPart(part);
        return;
    }
    if (body_.hasSink) return; // the upstream side is gone; the connection is closing
    body_.backlog.emplace_back(part);
    body_.backlogBytes += part.size();
}

bool ProxyHTTPHandler::onEnd(HTTPHeaders&& trailers) {
    disarmTimeout();
    if (pendingConnectHead_ && pendingConnectDestination_) {
        auto head = std::move(*pendingConnectHead_);
        auto destination = std::move(*pendingConnectDestination_);
        pendingConnectHead_.reset();
        pendingConnectDestination_.reset();
        handleConnectEnd(std::move(head), std::move(destination));
        return false;
    }
    if (!body_.open()) return false;
    const bool dropping = body_.state == BodyState::dropping;
    body_.state = BodyState::ended;
    if (dropping) {
        auto answer = std::move(body_.answer);
        body_.answer = nullptr;
        answer();
    } else if (auto sink = body_.sink.lock()) {
        sink->onBodyEnd(std::move(trailers));
    } else {
        body_.trailers = std::move(trailers);
    }
    return false;
}

void ProxyHTTPHandler::attachBodySink(std::weak_ptr<RequestBodySink> weakSink) {
    auto sink = weakSink.lock();
    if (!sink) return;
    body_.sink = weakSink;
    body_.hasSink = true;
    auto backlog = std::move(body_.backlog);
    body_.backlog.clear();
    body_.backlogBytes = 0;
    for (const auto& part : backlog) sink->onBodyPart(part);
    // Ended, or no request body on this connection at all.
    if (!body_.open()) sink->onBodyEnd(std::move(body_.trailers));
    resumeIntake();
}

void ProxyHTTPHandler::answerAfterBody(std::function<void()> answer) {
    body_.backlog.clear();
    body_.backlogBytes = 0;
    body_.sink.reset();
    const bool bodyLeft = body_.open() && !rawIntake_;
    const auto& declared = body_.declaredLength;
    const uint64_t left = declared ? *declared - std::min(*declared, body_.seen) : 0;
    // A client waiting for "100 Continue" has sent nothing yet and takes a final answer instead.
    const bool waitingForContinue = body_.expectsContinue && body_.seen == 0;
    if (!bodyLeft || waitingForContinue || left > writeQueueLimit) {
        if (body_.open()) body_.state = BodyState::leftUnread;
        answer();
        return;
    }
    // Read the rest only to drop it, so the answer is not lost to a reset from unread bytes.
    body_.state = BodyState::dropping;
    body_.answer = std::move(answer);
    body_.dropped = 0;
    resumeIntake();
    readMoreIfWanted();
}

void ProxyHTTPHandler::startRawIntake() {
    if (state_ == State::closed) return;
    rawIntake_ = true;
    if (body_.open()) body_.state = BodyState::leftUnread;
    disarmTimeout();
    if (!rawLeftover_.empty()) {
        auto leftover = std::move(rawLeftover_);
        rawLeftover_.clear();
        if (auto sink = body_.sink.lock()) sink->onRawBytes(leftover);
    }
    readMoreIfWanted();
}

// MARK: Plain requests

void ProxyHTTPHandler::resolveSourceApp(const ProxyConfiguration& configuration,
                                        std::function<void(SourceAppResolution)> done) {
    // The traffic log names the client of every exchange it records, selection or not (the
    // decision ignores the name while nothing is selected).
    if (fromDevice_) {
        // A device has no local application: its address names it.
        const std::string address = peerAddress_ ? addressText(peerAddress_->address()) : std::string("?");
        done(SourceAppResolution{deviceAppName(address), "device"});
        return;
    }
    if (injection_) {
        // A request the proxy sends itself counts as the application it names.
        connectionApp_ = SourceAppResolution{injection_->app, std::string("injected=") + injection_->app};
        done(*connectionApp_);
        return;
    }
    const bool decides = configuration.requiresSourceAppMatching();
    if (!decides && !exchange_) {
        done(SourceAppResolution{});
        return;
    }
    if (connectionApp_) {
        done(*connectionApp_);
        return;
    }
    // The request waits for the name even when only the log wants it: a short-lived client
    // (curl, a script) has often closed its socket before a lookup beside the request ends,
    // and a closed socket has no owner left to find. Once known, the connection keeps it.
    std::optional<uint16_t> clientPort, proxyPort;
    if (peerAddress_) clientPort = peerAddress_->port();
    if (proxyAddress_) proxyPort = proxyAddress_->port();
    // The resolver completes at once on this thread or later on its worker thread; either way
    // the continuation runs on this connection's loop. Until then the connection keeps itself
    // alive (nothing else holds it while no I/O is pending); close() lets go of it.
    // The worker side holds nothing but the gate and weak references: it may finish after
    // `stop` has closed the connection and ended the loops, and then does nothing.
    holdWhileWaiting();
    std::weak_ptr<ProxyHTTPHandler> weakSelf = weak_from_this();
    auto completion = std::make_shared<std::function<void(SourceAppResolution)>>(std::move(done));
    SourceAppResolver::shared().resolve(clientPort, proxyPort, [weakSelf, gate = loopGate_, completion](
                                                                   SourceAppResolution result) {
        gate->post([weakSelf, completion, result = std::move(result)]() mutable {
            auto self = weakSelf.lock();
            if (!self || !self->isOpen()) return;
            self->releaseHold();
            if (!self->connectionApp_) self->connectionApp_ = result;
            self->guarded([&] { (*completion)(std::move(result)); });
        });
    });
}

void ProxyHTTPHandler::handleRequestHead(HTTPRequestHead head) {
    state_ = State::deciding;
    auto setupPath = DeviceSetupPage::requestedPath(head, fromDevice_);
    // A phone whose proxy is already set asks for http://<this machine>:<port>/ through it.
    if (!setupPath && fromDevice_ && proxyAddress_)
        if (auto url = parseAbsoluteURL(head.uri);
            url && url->scheme == "http" && url->port.value_or(80) == proxyAddress_->port() && namesThisMachine(url->host))
            setupPath = url->path.empty() ? std::string("/") : url->path;
    if (auto path = setupPath) {
        DeviceSetupPage::send(*this, head, *path);
        return;
    }
    auto first = server_->configurationSnapshot();
    holdForDecision_ = first->networkConditions.enabled;
    auto weakSelf = weak_from_this();
    resolveSourceApp(*first, [weakSelf, head = std::move(head)](SourceAppResolution app) mutable {
        auto self = weakSelf.lock();
        // A client that went away meanwhile gets nothing.
        if (!self || !self->isOpen()) return;
        self->decide(head, app);
    });
}

void ProxyHTTPHandler::decide(const HTTPRequestHead& head, const SourceAppResolution& app) {
    // A second snapshot: rule edits made while resolving apply to this request.
    auto configuration = server_->configurationSnapshot();
    std::optional<ForwardRequestContext> context;
    try {
        // A sent-again https request is decided as a decrypted one: its URL names host and port.
        context = ForwardRequestContext::make(head, configuration, injection_ && injection_->https, std::nullopt,
                                              std::nullopt, app.appName, app.diagnostics);
    } catch (const std::exception& error) {
        sendError(400, error.what());
        return;
    }
    // Only a forwarding or local file rule may send a device's request to this machine.
    if (fromDevice_ && !context->forwardedByRule && !context->localAnswer() &&
        refuseDeviceDoor(context->destination.host, context->url))
        return;
    if (!context->localAnswer()) {
        const auto url = parseAbsoluteURL(context->url);
        admitThrottle(*configuration, url ? url->host : context->destination.host, context->sourceAppAllowed);
    }
    auto event = ProxyEvent::request(head.method, context->forwardHead.uri,
                                     context->sourceAppAllowed ? std::string() : app.appName.value_or(""));
    if (throttle_) event.throttle = throttle_->profile();
    server_->emit(event);
    if (exchange_) ExchangeCapture::decision(*exchange_, *context, app);
    considerPersistence(*configuration, head);
    state_ = State::answering;
    if (context->localAnswer()) {
        answerAfterBody([self = shared_from_this(), version = head.version, context = std::move(*context)] {
            sendLocalAnswer(*self, version, context);
        });
    } else {
        HTTPForwarder::forward(std::move(*context), shared_from_this());
    }
}

// MARK: CONNECT

void ProxyHTTPHandler::prepareConnect(HTTPRequestHead head) {
    try {
        exchange_ = server_->exchangeLog->begin(ExchangeKind::tunnel);
        if (exchange_) {
            ExchangeCapture::request(*exchange_, head);
            exchange_->target = exchange_->url;
        }
        auto destination = Destination::fromHostPort(head.uri, 443);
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
    const bool intercepts = configuration->interceptHTTPS && destination.port == 443;
    // An intercepted CONNECT's requests are checked one by one (a rule may send them on); any
    // other tunnel to this machine is refused here, and once connected for names that resolve here.
    if (!intercepts && refuseDeviceDoor(destination.host, head.uri)) return;
    if (intercepts) {
        // The tunnel event waits for the client's application: it says when the selection left
        // the client out of interception.
        upgradeToMITM(std::move(head), std::move(destination));
        return;
    }
    // Network conditions covering the host wait for the client's application too (the event names them).
    const bool throttleCandidate = configuration->networkConditions.throttles(destination.host);
    if (!throttleCandidate) server_->emit(ProxyEvent::tunnel(destination.host, destination.port));
    if (!exchange_ && !throttleCandidate) {
        openTunnel(std::move(head), std::move(destination));
        return;
    }
    // The log names a tunnel's client too.
    resolveSourceApp(*configuration, [weakSelf = weak_from_this(), head = std::move(head), configuration, throttleCandidate,
                                      destination = std::move(destination)](SourceAppResolution app) mutable {
        auto self = weakSelf.lock();
        if (!self || !self->isOpen()) return;
        if (auto* record = self->exchange()) ExchangeCapture::application(*record, app);
        if (throttleCandidate) {
            self->admitThrottle(*configuration, destination.host, configuration->allowsSourceApp(app.appName));
            auto event = ProxyEvent::tunnel(destination.host, destination.port);
            if (self->throttle_) event.throttle = self->throttle_->profile();
            self->server_->emit(event);
        }
        self->openTunnel(std::move(head), std::move(destination));
    });
}

void ProxyHTTPHandler::openTunnel(HTTPRequestHead head, Destination destination) {
    state_ = State::connecting;
    auto self = shared_from_this();
    std::string target = destination.host + ":" + std::to_string(destination.port);
    if (auto proxy = server_->configurationSnapshot()->upstreamProxyFor(destination.host)) {
        std::weak_ptr<ProxyHTTPHandler> weakSelf = self;
        UpstreamProxyTunnel::open(
            loop_, *proxy, destination.host, destination.port, UpstreamConnector::defaultTimeout,
            [weakSelf](const ProxyStream::Socket& upstream) {
                auto connection = weakSelf.lock();
                return connection && connection->reachesProxyItself(upstream);
            },
            [self, head = std::move(head), proxy = *proxy](UpstreamProxyTunnel::Failure failure,
                                                           const std::string& message, ProxyStream::Socket upstream) {
                if (failure != UpstreamProxyTunnel::Failure::none) {
                    const bool loop = failure == UpstreamProxyTunnel::Failure::selfLoop;
                    const std::string text = loop ? selfLoopMessage(proxy.hostPort()) : message;
                    if (auto* record = self->exchange())
                        record->fail(loop ? ExchangeOutcome::loopRefused : ExchangeOutcome::upstreamError, text);
                    self->reportFailure(text);
                    self->close();
                    return;
                }
                if (!self->isOpen()) return;
                if (auto* record = self->exchange()) record->rules.push_back({std::string(RuleTags::upstreamProxy.type), proxy.hostPort(), {}});
                self->upgradeToTunnel(head, std::move(upstream));
            });
        return;
    }
    UpstreamConnector::connect(loop_, destination.host, destination.port, UpstreamConnector::defaultTimeout,
        [self, head = std::move(head), target](std::error_code error, ProxyStream::Socket upstream) {
            if (error) {
                if (auto* record = self->exchange())
                    record->fail(ExchangeOutcome::upstreamError, "无法连接上游 " + target + "：" + error.message());
                self->reportFailure(error.message());
                self->close();
                return;
            }
            if (!self->isOpen()) return; // the upstream socket closes as it goes out of scope
            if (self->reachesProxyItself(upstream)) {
                if (auto* record = self->exchange()) record->fail(ExchangeOutcome::loopRefused, selfLoopMessage(target));
                self->reportFailure(selfLoopMessage(target));
                self->close();
                return;
            }
            if (self->deviceReachesThisMachine(upstream)) {
                std::error_code ignored;
                upstream.close(ignored);
                self->sendError(403, noDoorMessage(target));
                return;
            }
            self->upgradeToTunnel(head, std::move(upstream));
        });
}

void ProxyHTTPHandler::upgradeToTunnel(const HTTPRequestHead& head, ProxyStream::Socket upstream) {
    if (exchange_) {
        exchange_->kind = ExchangeKind::tunnel;
        exchange_->mark(&ExchangeTimings::upstreamConnected);
        exchange_->rules.push_back({std::string(RuleTags::tunnel.type), {}, {}});
    }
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
        if (!tunnel->start(self->takeBytesAfterConnect())) {
            self->reportFailure("无法建立隧道转发");
            tunnel->close();
        }
    });
}

std::string ProxyHTTPHandler::takeBytesAfterConnect() {
    std::string bytes = std::move(rawLeftover_);
    rawLeftover_.clear();
    return bytes;
}

void ProxyHTTPHandler::writeConnectAccepted(const HTTPRequestHead& head, std::function<void(std::error_code)> done) {
    HTTPResponseHead response;
    response.version = head.version;
    response.status = 200;
    response.reason = "OK";
    response.headers = {{"Proxy-Agent", "quorvel"}, {"Content-Length", "0"}, {"Connection", "keep-alive"}};
    if (exchange_) {
        exchange_->status = response.status;
        exchange_->reason = response.reason;
        exchange_->clientResponseHeaders = response.headers;
    }
    std::string bytes;
    appendResponseHead(bytes, response, head.version.supportsChunked());
    write(std::move(bytes), std::move(done));
}

// MARK: Answers

void ProxyHTTPHandler::sendError(int status, const std::string& message) {
    reportFailure(message);
    state_ = State::answering;
    answerAfterBody([self = shared_from_this(), status, message] { self->writeErrorAnswer(status, message); });
}

void ProxyHTTPHandler::writeErrorAnswer(int status, const std::string& message) {
    std::string body = message + "\n";
    HTTPResponseHead head;
    head.status = status;
    head.reason = std::string(standardReasonPhrase(status));
    head.headers = {
        {"x-quorvel-rule", "proxy=active; matched=error"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", std::to_string(body.size())},
    };
    // An error answer always ends the connection.
    markConnection(head.headers, false, false);
    std::string bytes;
    auto framing = appendResponseHead(bytes, head, true);
    appendBody(bytes, framing, body);
    if (exchange_) {
        exchange_->fail(ExchangeOutcome::proxyError, message);
        ExchangeCapture::answer(*exchange_, head, body);
    }
    write(std::move(bytes));
    closeAfterWriting();
}

void ProxyHTTPHandler::considerPersistence(const ProxyConfiguration& configuration, const HTTPRequestHead& head) {
    persistence_.reset();
    if (!configuration.keepClientConnectionsAlive) return;
    // Clients talking to a proxy may say it in Proxy-Connection instead (older browsers do).
    const std::string* connection = head.headers.first("connection");
    const std::string* proxyConnection = head.headers.first("proxy-connection");
    if (hasHeaderToken(connection, "close") || hasHeaderToken(proxyConnection, "close")) {
        persistence_ = false;
        return;
    }
    persistence_ = head.version.supportsChunked() || hasHeaderToken(connection, "keep-alive") ||
                   hasHeaderToken(proxyConnection, "keep-alive");
}

bool ProxyHTTPHandler::mayKeepOpen() const {
    return persistence_.value_or(false) && body_.state == BodyState::ended && !rawIntake_ && state_ != State::closed;
}

bool ProxyHTTPHandler::markConnection(HTTPHeaders& headers, bool answerAllows, bool relayed) {
    if (!persistence_) {
        if (!relayed) headers.replaceOrAdd("Connection", "close");
        return false;
    }
    const bool keepOpen = answerAllows && mayKeepOpen();
    headers.remove("keep-alive");
    headers.replaceOrAdd("Connection", keepOpen ? "keep-alive" : "close");
    return keepOpen;
}

void ProxyHTTPHandler::endAnswer(bool keepOpen) {
    if (state_ == State::closed) return;
    // `keepOpen` is what the head said; the decision it came from cannot turn back to open.
    if (!keepOpen || !mayKeepOpen()) {
        closeAfterWriting();
        return;
    }
    // The record is complete once the answer's last byte is written; the next request gets its own.
    auto next = [self = shared_from_this(), record = std::move(exchange_)](std::error_code error) mutable {
        self->finishExchange(std::move(record), error ? ExchangeOutcome::clientClosed : ExchangeOutcome::completed);
        if (error || !self->isOpen()) return;
        // Not from inside the write's completion: the next answer may start writing at once.
        asio::post(self->loop_, [self] { self->guarded([&] { self->readNextRequest(); }); });
    };
    exchange_.reset();
    if (writeQueue_.empty()) {
        next({});
        return;
    }
    auto& last = writeQueue_.back().done;
    last = [previous = std::move(last), next = std::move(next)](std::error_code error) mutable {
        if (previous) previous(error);
        next(error);
    };
}

void ProxyHTTPHandler::reportFailure(const std::string& message) {
    if (exchange_ && exchange_->error.empty()) exchange_->error = message;
    server_->emit(ProxyEvent::failure(message));
}

void ProxyHTTPHandler::failOnException(const std::string& what) {
    if (state_ == State::closed) return;
    reportFailure(what);
    close();
}

// MARK: Writing

void ProxyHTTPHandler::write(std::string bytes, std::function<void(std::error_code)> done) {
    if (state_ == State::closed) {
        if (done) asio::post(loop_, [done = std::move(done)] { done(asio::error::operation_aborted); });
        return;
    }
    queuedBytes_ += bytes.size();
    if (exchange_ && (exchange_->kind == ExchangeKind::http || exchange_->kind == ExchangeKind::https))
        exchange_->bytesDown += bytes.size();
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
    if (state_ == State::closed) {
        writeQueue_.clear(); // the bytes of the write that just ended; callbacks already ran
        return;
    }
    if (writeQueue_.empty()) return;
    auto written = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    queuedBytes_ -= written.bytes.size();
    if (written.done) guarded([&] { written.done(error); });
    if (error) {
        // The client is gone (reset, broken pipe) or we closed it: nothing more can be written.
        closeAfterWriting_ = false;
        close();
        return;
    }
    if (!writeQueue_.empty()) {
        doWrite();
    } else if (closeAfterWriting_) {
        finishClosing();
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
    closeAfterWriting_ = true;
    if (!writing_ && writeQueue_.empty()) finishClosing();
}

void ProxyHTTPHandler::finishClosing() {
    // An intercepted client is told that the TLS session ends (close_notify), so that an answer
    // delimited by the close does not look cut off. Only when no read is under way (the TLS
    // layer takes one operation per direction), and bounded: a client that reads nothing
    // must not hold the connection.
    auto* tls = stream_.tls();
    if (!tls || reading_ || tlsClosing_ || state_ == State::closed) return close();
    tlsClosing_ = true;
    // Everything meant for the client is written: the exchange is complete before the client
    // can see the end.
    finishExchange(std::move(exchange_), ExchangeOutcome::completed);
    // Send ours without waiting for the client's: it may simply close.
    SSL_set_shutdown(tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
    armTimeout(ProxyTimeouts::current().clientTLSClose, {});
    tls->async_shutdown([self = shared_from_this()](std::error_code) { self->close(); });
}

void ProxyHTTPHandler::close() {
    if (state_ == State::closed) return;
    // Everything written that was meant to be (or a tunnel or WebSocket that ran, whichever side
    // ended it) is a completed exchange.
    const bool completed = state_ == State::tunnelling || rawIntake_ || (closeAfterWriting_ && writeQueue_.empty());
    finishExchange(std::move(exchange_), completed ? ExchangeOutcome::completed : ExchangeOutcome::clientClosed);
    state_ = State::closed;
    stageTimer_.cancel();
    if (throttle_) throttle_->close();
    // Released when close() returns: this may be the last reference (held here, or by an
    // answer waiting for the body).
    auto keepAlive = std::move(heldWhileWaiting_);
    auto pendingAnswer = std::move(body_.answer);
    body_.answer = nullptr;
    stream_.close();
    server_->activeChannels.remove(this);
    // A write under way keeps reading its bytes until its completion runs (a TLS write may take
    // the next part of the buffer after the socket closed): that one stays queued until then.
    std::deque<PendingWrite> queue;
    if (writing_ && !writeQueue_.empty()) {
        queue.assign(std::make_move_iterator(writeQueue_.begin() + 1), std::make_move_iterator(writeQueue_.end()));
        writeQueue_.erase(writeQueue_.begin() + 1, writeQueue_.end());
        queue.push_front({std::string(), std::exchange(writeQueue_.front().done, nullptr)});
    } else {
        queue = std::move(writeQueue_);
        writeQueue_.clear();
    }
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
