#include "Varnock/ProxyServer/UpstreamResponseHandler.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "Varnock/ProxyServer/HTTPForwarder.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"
#include "Varnock/ProxyServer/RuleTags.hpp"
#include "Varnock/ProxyServer/UpstreamConnector.hpp"
#include "Varnock/ProxyServer/UpstreamProxyTunnel.hpp"

namespace quorvel {

namespace {
bool isLocalHost(const std::string& host) {
    auto lowered = asciiLowercased(host);
    return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "::1";
}

bool isWebSocketUpgrade(const HTTPHeaders& headers) {
    const std::string* upgrade = headers.first("upgrade");
    return upgrade && asciiLowercased(*upgrade).find("websocket") != std::string::npos;
}

/// Methods whose request may be sent twice with the effect of once (RFC 9110 section 9.2.2).
bool isIdempotent(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}
} // namespace

UpstreamResponseHandler::UpstreamResponseHandler(std::shared_ptr<ProxyHTTPHandler> client, ForwardRequestContext context)
    : client_(std::move(client)),
      context_(std::move(context)),
      retryTimer_(client_->loop()),
      responseTimer_(client_->loop()),
      parser_(HTTPParser::Kind::response, *this) {
    parser_.setResponseToHEAD(context_.forwardHead.method == "HEAD");
    // The body goes upstream framed as the parser read it from the client: chunked stays
    // chunked, a length stays that length.
    requestFraming_ = context_.forwardHead.framing.kind == BodyFraming::chunked ? BodyFraming::chunked
                                                                                 : BodyFraming::contentLength;
    webSocketRequested_ = isWebSocketUpgrade(context_.forwardHead.headers);
}

UpstreamResponseHandler::~UpstreamResponseHandler() = default;

void UpstreamResponseHandler::start() {
    const auto& host = context_.destination.host;
    connectHost_ = host == "localhost" ? std::string("127.0.0.1") : host;
    std::weak_ptr<UpstreamResponseHandler> weakSelf = shared_from_this();
    client_->setCloseHook([weakSelf] {
        // The client went away (or the server stops): the upstream has nobody to answer.
        if (auto self = weakSelf.lock()) self->close();
    });
    // A connection worth keeping: the client keeps its own (so the setting is on and it did
    // not say "close"), and the request is plain HTTP/1.1 (HTTP/1.0 persistence is opt-in).
    poolable_ = client_->persistence().value_or(false) && !webSocketRequested_ &&
                context_.forwardHead.version.supportsChunked();
    if (poolable_) {
        context_.forwardHead.headers.remove("Connection");
        if (auto* record = client_->exchange()) record->forwardedRequestHeaders.remove("Connection");
    }
    if (pauseRequestIfMatched()) return;
    sendRequest();
}

void UpstreamResponseHandler::sendRequest(std::optional<HeldRequestBody> held) {
    const auto& host = context_.destination.host;
    std::weak_ptr<UpstreamResponseHandler> weakSelf = shared_from_this();
    // The head waits here until the connection is up; the body joins it as it arrives.
    if (context_.upstreamProxy && !context_.upstreamUsesTLS && context_.forwardHead.uri.starts_with("/")) {
        // A proxy takes the request target in absolute form (RFC 9112 section 3.2.2).
        HTTPRequestHead head = context_.forwardHead;
        head.uri = "http://" + context_.destination.hostHeaderValue() + head.uri;
        appendRequestHead(pendingOut_, head);
    } else {
        appendRequestHead(pendingOut_, context_.forwardHead);
    }
    if (held) {
        appendBody(pendingOut_, requestFraming_, held->bytes);
        if (held->ended) {
            appendEnd(pendingOut_, requestFraming_, &held->trailers);
            requestEnded_ = true;
        }
    }
    // A held body that ended is all there is; one too large to hold streams on from the client.
    if (!held || !held->ended) client_->attachBodySink(weakSelf);
    if (closed_) return;
    connectAttempts_ = isLocalHost(context_.upstreamProxy ? context_.upstreamProxy->host : host) ? 2 : 0;
    if (poolable_) {
        poolKey_ = poolKey();
        // Fresh connections (kept afterwards like any other) for a request that may not be sent
        // twice, since the origin may have closed an idle one a moment ago and it could not be
        // retried, and for a device's request not sent by a rule, whose address is checked.
        const bool checksAddress = client_->isDevice() && !context_.forwardedByRule && !context_.upstreamProxy;
        if (auto* pool = client_->server().upstreamPool(client_->loop());
            pool && isIdempotent(context_.forwardHead.method) && !checksAddress)
            if (auto idle = pool->take(poolKey_)) return adopt(std::move(*idle));
    }
    connectWithRetry(connectAttempts_);
}

std::string UpstreamResponseHandler::poolKey() const {
    std::string key = context_.upstreamUsesTLS ? "https://" : "http://";
    key += context_.destination.host + ":" + std::to_string(context_.destination.port);
    if (context_.upstreamUsesTLS) {
        for (const auto& file : context_.upstreamTrust.caFiles) key += " ca=" + file;
        if (context_.upstreamTrust.acceptLoopbackCertificates) key += " loopback-any";
    }
    if (context_.upstreamProxy) key += " via " + context_.upstreamProxy->hostPort();
    return key;
}

void UpstreamResponseHandler::adopt(PooledUpstreamConnection connection) {
    tlsContext_ = std::move(connection.tlsContext);
    stream_ = std::move(connection.stream);
    connectionId_ = connection.id;
    loopbackTarget_ = connection.loopbackTarget;
    reused_ = true;
    if (auto* record = client_->exchange()) {
        record->mark(&ExchangeTimings::upstreamConnected);
        if (context_.upstreamProxy)
            record->rules.push_back({std::string(RuleTags::upstreamProxy.type), context_.upstreamProxy->hostPort(), {}});
    }
    noteConnection();
    onReady();
}

void UpstreamResponseHandler::noteConnection() {
    if (auto* record = client_->exchange()) {
        record->upstreamConnectionId = connectionId_;
        record->upstreamConnectionReused = reused_;
    }
}

bool UpstreamResponseHandler::mayRetry() const {
    return reused_ && !retried_ && retryable_ && !receivedAnyByte_ && isIdempotent(context_.forwardHead.method) &&
           client_->isOpen();
}

void UpstreamResponseHandler::retryOnFreshConnection() {
    retried_ = true;
    reused_ = false;
    ready_ = false;
    ++attempt_;
    // Operations under way on the old connection end with operation_aborted; they keep using
    // its stream and write buffer until then.
    stream_->close();
    retired_.push_back(std::move(stream_));
    if (!inFlightOut_.empty()) retiredOut_.push_back(std::move(inFlightOut_));
    inFlightOut_.clear();
    pendingOut_.insert(0, heldForRetry_);
    heldForRetry_.clear();
    responseTimer_.cancel();
    responseTimerArmed_ = false;
    connectWithRetry(connectAttempts_);
}

bool UpstreamResponseHandler::mayReturnToPool(const HTTPParser::Result& result, size_t size, bool endOfStream) const {
    // Bytes past the response's end would be taken for the next answer.
    return poolable_ && keepClientOpen_ && upstreamAllowsReuse_ && !endOfStream && result.consumed == size &&
           requestEnded_ && pendingOut_.empty() && inFlightOut_.empty() && stream_ && stream_->isOpen();
}

void UpstreamResponseHandler::returnToPool() {
    closed_ = true;
    retryTimer_.cancel();
    responseTimer_.cancel();
    auto* pool = client_->server().upstreamPool(client_->loop());
    PooledUpstreamConnection connection{tlsContext_, std::move(stream_), connectionId_, loopbackTarget_};
    if (pool) pool->put(poolKey_, std::move(connection));
    else connection.stream->close();
}

void UpstreamResponseHandler::connectWithRetry(int attemptsRemaining) {
    if (context_.upstreamProxy) return connectThroughProxy(*context_.upstreamProxy, attemptsRemaining);
    auto self = shared_from_this();
    auto failed = [self, attemptsRemaining](std::error_code error) {
        self->onConnectFailed(HTTPForwarder::connectionFailureMessage(self->context_.destination, self->connectHost_,
                                                                      error.message()),
                              attemptsRemaining);
    };
    UpstreamConnector::connect(client_->loop(), connectHost_, context_.destination.port,
        UpstreamConnector::defaultTimeout, [self, failed](std::error_code error, asio::ip::tcp::socket socket) {
            if (self->closed_) return;
            if (!error) return self->client_->guarded([&] { self->onConnected(std::move(socket)); });
            if (self->context_.destination.host != "localhost") return failed(error);
            // Many development servers listen on ::1 only: "localhost" tries it before giving up.
            UpstreamConnector::connect(self->client_->loop(), "::1", self->context_.destination.port,
                UpstreamConnector::defaultTimeout,
                [self, failed, error](std::error_code v6Error, asio::ip::tcp::socket v6Socket) {
                    if (self->closed_) return;
                    if (!v6Error) return self->client_->guarded([&] { self->onConnected(std::move(v6Socket)); });
                    failed(error);
                });
        });
}

void UpstreamResponseHandler::connectThroughProxy(const UpstreamProxyAddress& proxy, int attemptsRemaining) {
    auto self = shared_from_this();
    const std::string target = context_.destination.host + ":" + std::to_string(context_.destination.port);
    if (!context_.upstreamUsesTLS) {
        UpstreamConnector::connect(client_->loop(), proxy.host, proxy.port, UpstreamConnector::defaultTimeout,
            [self, proxy, target, attemptsRemaining](std::error_code error, asio::ip::tcp::socket socket) {
                if (self->closed_) return;
                if (!error) return self->client_->guarded([&] { self->onConnected(std::move(socket)); });
                self->onConnectFailed(UpstreamProxyTunnel::unreachableMessage(proxy, target, error.message()),
                                      attemptsRemaining);
            });
        return;
    }
    std::weak_ptr<ProxyHTTPHandler> weakClient = client_;
    UpstreamProxyTunnel::open(
        client_->loop(), proxy, context_.destination.host, context_.destination.port, UpstreamConnector::defaultTimeout,
        [weakClient](const asio::ip::tcp::socket& socket) {
            auto client = weakClient.lock();
            return client && client->reachesProxyItself(socket);
        },
        [self, attemptsRemaining](UpstreamProxyTunnel::Failure failure, const std::string& message,
                                  asio::ip::tcp::socket socket) {
            if (self->closed_) return;
            using Failure = UpstreamProxyTunnel::Failure;
            if (failure == Failure::none) return self->client_->guarded([&] { self->onConnected(std::move(socket)); });
            if (failure == Failure::selfLoop) return self->refuseSelfLoop();
            self->onConnectFailed(message, failure == Failure::unreachable ? attemptsRemaining : 0);
        });
}

void UpstreamResponseHandler::onConnectFailed(const std::string& message, int attemptsRemaining) {
    if (attemptsRemaining >= 1) {
        auto self = shared_from_this();
        retryTimer_.expires_after(std::chrono::milliseconds(HTTPForwarder::retryDelayMilliseconds));
        retryTimer_.async_wait([self, attemptsRemaining](std::error_code timerError) {
            // operation_aborted: closed while waiting.
            if (timerError || self->closed_) return;
            self->connectWithRetry(attemptsRemaining - 1);
        });
        return;
    }
    if (auto* record = client_->exchange()) record->fail(ExchangeOutcome::upstreamError, message);
    client_->reportFailure(message);
    if (client_->isOpen()) HTTPForwarder::sendBadGateway(message, *client_, context_.errorAnswerDebugHeaders());
    close();
}

void UpstreamResponseHandler::refuseSelfLoop() {
    close();
    const std::string target = context_.upstreamProxy ? context_.upstreamProxy->hostPort()
                                                      : connectHost_ + ":" + std::to_string(context_.destination.port);
    client_->sendError(508, ProxyHTTPHandler::selfLoopMessage(target));
}

void UpstreamResponseHandler::onConnected(asio::ip::tcp::socket socket) {
    if (!client_->isOpen()) {
        std::error_code ignored;
        socket.close(ignored);
        close();
        return;
    }
    if (client_->reachesProxyItself(socket)) {
        std::error_code ignored;
        socket.close(ignored);
        return refuseSelfLoop();
    }
    // A device's request that no rule sends here may not reach this machine under another name.
    if (!context_.forwardedByRule && !context_.upstreamProxy && client_->deviceReachesThisMachine(socket)) {
        std::error_code ignored;
        socket.close(ignored);
        close();
        return client_->sendError(403, noDoorMessage(connectHost_ + ":" + std::to_string(context_.destination.port)));
    }
    if (!context_.upstreamProxy) {
        std::error_code error;
        const auto remote = socket.remote_endpoint(error);
        loopbackTarget_ = !error && remote.address().is_loopback() && isLoopbackHostName(context_.destination.host);
    }
    stream_ = std::make_unique<ProxyStream>(std::move(socket));
    connectionId_ = client_->server().nextUpstreamConnectionId();
    if (auto* record = client_->exchange()) {
        record->mark(&ExchangeTimings::upstreamConnected);
        // A retry's second connection: the rule is already there.
        if (context_.upstreamProxy && !retried_)
            record->rules.push_back({std::string(RuleTags::upstreamProxy.type), context_.upstreamProxy->hostPort(), {}});
    }
    noteConnection();
    if (!context_.upstreamUsesTLS) return onReady();

    tlsContext_ = client_->server().upstreamTLSContext(context_.upstreamTrust.caFiles);
    auto& tls = stream_->enableTLS(tlsContext_->context);
    SSL* ssl = tls.native_handle();
    // A development server on this machine with a certificate of its own, when the user allows it.
    const bool unverified = loopbackTarget_ && context_.upstreamTrust.acceptLoopbackCertificates;
    if (unverified) SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    // A session of an earlier connection to the same server, checked the same way, resumes.
    tlsContext_->sessions.prepare(ssl, context_.destination.host + ":" + std::to_string(context_.destination.port) +
                                           (context_.upstreamProxy ? " via " + context_.upstreamProxy->hostPort() : "") +
                                           (unverified ? " unverified" : ""));
    const std::string& serverName = context_.destination.host;
    std::error_code notAnAddress;
    asio::ip::make_address(serverName, notAnAddress);
    if (notAnAddress) {
        // A name: send it as SNI and require the certificate to carry it.
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
        SSL_set1_host(ssl, serverName.c_str());
    } else {
        // An address is not a valid server name; the certificate must list the address itself.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
    }
    auto self = shared_from_this();
    tls.async_handshake(asio::ssl::stream_base::client, [self, attempt = attempt_](std::error_code error) {
        if (self->closed_ || attempt != self->attempt_) return;
        if (error) return self->failBeforeHead(502, self->tlsFailureText(error));
        if (auto* record = self->client_->exchange()) record->mark(&ExchangeTimings::tlsDone);
        self->client_->guarded([&] { self->onReady(); });
    });
}

std::string UpstreamResponseHandler::describe(const std::error_code& error) {
    std::string text = error.message();
    if (stream_ && stream_->tls()) {
        long verify = SSL_get_verify_result(stream_->tls()->native_handle());
        if (verify != X509_V_OK) {
            text += " (";
            text += X509_verify_cert_error_string(verify);
            text += ")";
        }
    }
    return text;
}

std::string UpstreamResponseHandler::tlsFailureText(const std::error_code& error) {
    std::string text = describe(error);
    if (!stream_ || !stream_->tls() || SSL_get_verify_result(stream_->tls()->native_handle()) == X509_V_OK) return text;
    if (tlsContext_ && !tlsContext_->loadProblems.empty()) text += "；无法读取上游 CA 文件：" + tlsContext_->loadProblems;
    if (loopbackTarget_)
        text += "；这是本机回环地址上的上游：可把签发其证书的 CA 文件加入上游信任（quorvelctl upstream ca add --file "
                "PATH），或开启“接受回环地址上游的任何证书”（quorvelctl upstream loopback-certificates accept）";
    return text;
}

void UpstreamResponseHandler::onReady() {
    // Network conditions: the request's head waits for the added latency once.
    if (ThrottleGate* gate = client_->throttle(); gate && !requestDelayed_) {
        requestDelayed_ = true;
        return gate->delay(ThrottleDirection::up, [self = shared_from_this()] {
            if (!self->closed_) self->client_->guarded([&] { self->onReady(); });
        });
    }
    ready_ = true;
    doWriteUpstream();
    // The response is read from the start: the upstream may answer "100 Continue" (or
    // refuse) before the body is complete.
    doRead();
}

// MARK: Towards the upstream

void UpstreamResponseHandler::onBodyPart(std::string_view part) {
    if (closed_) return;
    if (pause_.state == Pause::State::request) return holdBodyPart(part);
    appendBody(pendingOut_, requestFraming_, part);
    doWriteUpstream();
}

void UpstreamResponseHandler::onBodyEnd(HTTPHeaders&& trailers) {
    if (closed_) return;
    if (pause_.state == Pause::State::request) {
        pause_.bodyEnded = true;
        pause_.trailers = std::move(trailers);
        return publishPause();
    }
    appendEnd(pendingOut_, requestFraming_, &trailers);
    requestEnded_ = true;
    doWriteUpstream();
}

void UpstreamResponseHandler::onRawBytes(std::string_view bytes) {
    if (closed_) return;
    if (auto* record = client_->exchange()) {
        record->bytesUp += bytes.size();
        if (webSocketCapture_) webSocketCapture_->feed(true, bytes, *record);
    }
    pendingOut_.append(bytes);
    doWriteUpstream();
}

void UpstreamResponseHandler::doWriteUpstream() {
    if (!ready_ || closed_ || !inFlightOut_.empty()) return;
    if (pendingOut_.empty()) {
        if (requestEnded_ && !hasReceivedResponseHead_) armResponseTimeout();
        return;
    }
    inFlightOut_.swap(pendingOut_);
    if (reused_ && retryable_ && !receivedAnyByte_) {
        // Held until the answer begins, for a retry on a fresh connection; a request larger
        // than that is not retried.
        heldForRetry_ += inFlightOut_;
        if (heldForRetry_.size() > ProxyHTTPHandler::writeQueueLimit) {
            retryable_ = false;
            std::string().swap(heldForRetry_);
        }
    }
    stream_->asyncWrite(asio::buffer(inFlightOut_),
        [self = shared_from_this(), attempt = attempt_](std::error_code error, size_t) {
            // A write on a connection given up for a retry.
            if (attempt != self->attempt_) return;
            self->client_->guarded([&] { self->onWriteUpstream(error); });
        });
}

void UpstreamResponseHandler::onWriteUpstream(std::error_code error) {
    inFlightOut_.clear();
    if (closed_) return;
    if (error) {
        if (!hasReceivedResponseHead_ && mayRetry()) return retryOnFreshConnection();
        if (hasReceivedResponseHead_) return failAfterHead(describe(error));
        return failBeforeHead(502, describe(error));
    }
    doWriteUpstream();
    // Room again: the client may send more.
    client_->resumeIntake();
}

void UpstreamResponseHandler::armResponseTimeout() {
    if (responseTimerArmed_) return;
    responseTimerArmed_ = true;
    ++responseTimerGeneration_;
    responseTimer_.expires_after(ProxyTimeouts::current().upstreamResponseHead);
    responseTimer_.async_wait([weakSelf = weak_from_this(), generation = responseTimerGeneration_](std::error_code error) {
        // operation_aborted: the head came, or the relay closed.
        if (error) return;
        auto self = weakSelf.lock();
        if (!self || self->closed_ || self->hasReceivedResponseHead_) return;
        // Queued before a re-arming (an interim head) cancelled it: the new arming counts.
        if (generation != self->responseTimerGeneration_) return;
        auto message = "上游响应超时：" + self->connectHost_ + ":" + std::to_string(self->context_.destination.port);
        self->failBeforeHead(504, message);
    });
}

// MARK: From the upstream

void UpstreamResponseHandler::doRead() {
    if (closed_) return;
    if (ThrottleGate* gate = client_->throttle()) return throttledRead(*gate);
    stream_->asyncReadSome(asio::buffer(readBuffer_),
        [self = shared_from_this(), attempt = attempt_](std::error_code error, size_t size) {
            if (attempt != self->attempt_) return;
            self->client_->guarded([&] { self->onRead(error, size); });
        });
}

// A throttled exchange reads only what the download bucket allows.
void UpstreamResponseHandler::throttledRead(ThrottleGate& gate) {
    gate.read(ThrottleDirection::down, readBuffer_.size(), [self = shared_from_this(), attempt = attempt_](size_t allowed) {
        if (self->closed_ || attempt != self->attempt_) return;
        self->stream_->asyncReadSome(asio::buffer(self->readBuffer_.data(), allowed),
                                     [self, allowed, attempt](std::error_code error, size_t size) {
                                         if (ThrottleGate* gate = self->client_->throttle())
                                             gate->giveBack(ThrottleDirection::down, allowed - size);
                                         if (attempt != self->attempt_) return;
                                         self->client_->guarded([&] { self->onRead(error, size); });
                                     });
    });
}

void UpstreamResponseHandler::onRead(std::error_code error, size_t size) {
    if (closed_) return;
    if (upgraded_) {
        if (error) {
            // The upstream ended the upgraded connection: what it sent still reaches the client.
            if (isEndOfStream(error)) client_->closeAfterWriting();
            else client_->close();
            close();
            return;
        }
        relayRaw(std::string_view(readBuffer_.data(), size));
        return;
    }
    HTTPParser::Result result{HTTPParser::Status::needMore, 0};
    // A reused connection the origin closed before answering (it timed out the idle connection
    // just as it was taken): the request goes again on a fresh one when that is safe.
    if (error && !receivedAnyByte_ && mayRetry()) return retryOnFreshConnection();
    if (error) {
        if (!isEndOfStream(error)) {
            if (hasReceivedResponseHead_) failAfterHead(describe(error));
            else failBeforeHead(502, describe(error));
            return;
        }
        result = parser_.finish();
        if (!receivedAnyByte_) return failBeforeHead(502, "上游未返回响应就关闭了连接");
        if (result.status == HTTPParser::Status::needMore && !finished_) {
            // The stream ended inside a message whose length says more was coming.
            result.status = HTTPParser::Status::error;
        }
    } else {
        if (!receivedAnyByte_) {
            // Network conditions: the response's head waits for the added latency once.
            if (ThrottleGate* gate = client_->throttle(); gate && !responseDelayed_) {
                responseDelayed_ = true;
                return gate->delay(ThrottleDirection::down, [self = shared_from_this(), size] {
                    self->client_->guarded([&] { self->onRead({}, size); });
                });
            }
            if (auto* record = client_->exchange()) record->mark(&ExchangeTimings::firstResponseByte);
        }
        receivedAnyByte_ = true;
        result = parser_.feed(std::string_view(readBuffer_.data(), size));
    }

    if (result.status == HTTPParser::Status::error) {
        if (hasReceivedResponseHead_) {
            failAfterHead(parser_.errorDescription().empty() ? std::string("上游响应不完整") : parser_.errorDescription());
        } else {
            failBeforeHead(502, parser_.errorDescription().empty() ? std::string("上游响应不完整")
                                                                   : parser_.errorDescription());
        }
        return;
    }
    if (pause_.state == Pause::State::response) return continueHeldResponse();
    if (upgraded_) {
        // The 101 head is queued; bytes the upstream sent after it follow it unchanged, and the
        // client's side switches to raw bytes as well.
        flushToClient();
        auto event = ProxyEvent::webSocket(context_.destination.host, context_.forwardHead.uri);
        if (ThrottleGate* gate = client_->throttle()) event.throttle = gate->profile();
        client_->server().emit(event);
        client_->startRawIntake();
        relayRaw(std::string_view(readBuffer_.data() + result.consumed, size - result.consumed));
        return;
    }
    flushToClient();
    if (finished_) {
        // Handed back before the client's side goes on: its close hook must not close it.
        if (mayReturnToPool(result, error ? 0 : size, bool(error))) returnToPool();
        client_->endAnswer(keepClientOpen_);
        close();
        return;
    }
    // While paused, this wait is the only thing that refers to the relay (no read is
    // outstanding, the client holds it weakly): it must keep it alive, or the relay is freed
    // mid-response and both sockets close with data unread. The client runs or drops the
    // handler when it drains or closes, which ends the cycle.
    client_->whenWritable([self = shared_from_this()] { self->doRead(); });
}

void UpstreamResponseHandler::relayRaw(std::string_view bytes) {
    if (auto* record = client_->exchange()) {
        record->bytesDown += bytes.size();
        if (webSocketCapture_) webSocketCapture_->feed(false, bytes, *record);
    }
    if (!bytes.empty()) client_->write(std::string(bytes));
    client_->whenWritable([self = shared_from_this()] { self->doRead(); });
}

void UpstreamResponseHandler::flushToClient() {
    if (out_.empty()) return;
    client_->write(std::move(out_));
    out_.clear();
}

void UpstreamResponseHandler::upstreamFailed(const std::string& message, bool timedOut) {
    if (auto* record = client_->exchange())
        record->fail(timedOut ? ExchangeOutcome::timeout : ExchangeOutcome::upstreamError, message);
}

void UpstreamResponseHandler::failBeforeHead(int status, const std::string& message) {
    upstreamFailed(message, status == 504);
    // Nothing more goes upstream; the client's remaining body is read and dropped before the answer.
    close();
    if (client_->isOpen()) HTTPForwarder::sendGatewayError(status, message, *client_, context_.errorAnswerDebugHeaders());
}

void UpstreamResponseHandler::failAfterHead(const std::string& message) {
    // The client has part of the answer: all that can be done is to cut it short, and say why.
    upstreamFailed(message);
    client_->reportFailure(message);
    flushToClient();
    cutBoth();
}

void UpstreamResponseHandler::cutBoth() {
    client_->close();
    close();
}

void UpstreamResponseHandler::onResponseHead(HTTPResponseHead&& head) {
    // Chunked only when both the client's request and the response speak HTTP/1.1.
    const bool chunkedAllowed = head.version.supportsChunked() && context_.forwardHead.version.supportsChunked();
    const bool isHEAD = context_.forwardHead.method == "HEAD";
    if (!head.framing.otherCodings.empty() && !chunkedAllowed && head.framing.kind != BodyFraming::none && !isHEAD) {
        // An HTTP/1.0 client cannot be sent a transfer coding (RFC 9112 section 6.1), and
        // dropping it would hand over coded bytes as the content: a 502 (the parse error
        // carries this text, before any of the head is taken).
        throw std::runtime_error("上游响应的传输编码无法转给 HTTP/1.0 客户端：" + head.framing.otherCodings);
    }
    hasReceivedResponseHead_ = true;
    responseTimer_.cancel();
    interim_ = head.status >= 100 && head.status < 200 && head.status != 101;
    if (interim_ && responseTimerArmed_) {
        // An interim answer (103 Early Hints) is not the response: the wait for it starts again.
        responseTimerArmed_ = false;
        armResponseTimeout();
    }
    upgraded_ = head.status == 101 && webSocketRequested_;
    if (!interim_) {
        // Asked before any rule touches the headers: this is what the origin said.
        upstreamAllowsReuse_ = !upgraded_ && head.version.supportsChunked() &&
                               head.framing.kind != BodyFraming::closeDelimited &&
                               !hasHeaderToken(head.headers.first("connection"), "close");
    }
    ExchangeRecord* record = interim_ ? nullptr : client_->exchange();
    if (record) {
        record->status = head.status;
        record->reason = head.reason;
        record->responseHeaders = head.headers;
        // From here on the exchange is a WebSocket: its bytes are counted each way, as a tunnel's.
        if (upgraded_) record->kind = ExchangeKind::websocket;
        if (upgraded_ && record->webSocket.limits.messages > 0)
            webSocketCapture_ = std::make_unique<WebSocketCapture>(head.headers, *record, client_->server().exchangeLog);
    }
    // Response-stage rules, then CORS headers, then the debug headers: each later one wins.
    for (const auto& rule : context_.responseHeaders)
        if (auto fields = rule.parsedHeaderFieldsIfValid())
            for (auto& field : *fields) head.headers.replaceOrAdd(std::move(field.name), std::move(field.value));
    for (const auto& field : context_.corsHeaders) head.headers.replaceOrAdd(field.name, field.value);
    for (const auto& field : context_.proxyDebugHeaders) head.headers.replaceOrAdd(field.name, field.value);
    if (!interim_ && !upgraded_) {
        // The upstream's Connection header answers our own "close" on a one-shot connection and
        // says nothing about the client's; what the client connection does follows the framing
        // (and the request's state, in the one decision the client connection makes).
        const bool upstreamEndsByClose = head.framing.kind == BodyFraming::closeDelimited;
        const bool clientEndsByClose = !isHEAD && responseFraming(head, chunkedAllowed) == BodyFraming::closeDelimited;
        keepClientOpen_ = client_->markConnection(head.headers, !upstreamEndsByClose && !clientEndsByClose, true);
    }
    if (record) record->clientResponseHeaders = head.headers;
    if (interim_ || upgraded_) {
        appendResponseHead(out_, head, false);
        if (interim_) hasReceivedResponseHead_ = false; // the final head is still to come
        return;
    }
    if (pauseResponseIfMatched(head, chunkedAllowed)) return;
    framing_ = appendResponseHead(out_, head, chunkedAllowed);
    if (context_.forwardHead.method == "HEAD" && framing_ != BodyFraming::none) framing_ = BodyFraming::contentLength;
}

void UpstreamResponseHandler::onBody(std::string_view part) {
    if (pause_.state == Pause::State::response) {
        if (auto* record = client_->exchange()) record->responseBody.append(part, record->bodyCap);
        return holdBodyPart(part);
    }
    appendBody(out_, framing_, part);
    if (auto* record = client_->exchange()) record->responseBody.append(part, record->bodyCap);
}

bool UpstreamResponseHandler::onEnd(HTTPHeaders&& trailers) {
    // An interim 1xx (100 Continue, 103 Early Hints) is relayed and the final response follows.
    if (interim_) return true;
    // An accepted upgrade: the parser stops here and the rest is raw bytes.
    if (upgraded_) return false;
    if (pause_.state == Pause::State::response) {
        pause_.bodyEnded = true;
        pause_.trailers = std::move(trailers);
    } else {
        appendEnd(out_, framing_, &trailers);
    }
    finished_ = true;
    if (auto* record = client_->exchange()) record->responseComplete = true;
    return false;
}

void UpstreamResponseHandler::close() {
    if (pause_.state != Pause::State::none) endPause("连接已关闭");
    if (closed_) return;
    closed_ = true;
    retryTimer_.cancel();
    responseTimer_.cancel();
    if (stream_) stream_->close();
}

} // namespace quorvel
