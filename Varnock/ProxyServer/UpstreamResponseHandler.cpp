#include "Varnock/ProxyServer/UpstreamResponseHandler.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "Varnock/ProxyServer/HTTPForwarder.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "Varnock/ProxyServer/UpstreamConnector.hpp"

namespace quorvel {

namespace {
bool isLocalHost(const std::string& host) {
    auto lowered = asciiLowercased(host);
    return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "::1";
}

void appendRequestBody(std::string& out, const HTTPHeaders& headers, const std::vector<std::string>& body,
                       const HTTPHeaders& trailers) {
    const std::string* transferEncoding = headers.first("transfer-encoding");
    const bool chunked = !headers.contains("content-length") && transferEncoding &&
                         asciiLowercased(*transferEncoding).find("chunked") != std::string::npos;
    const BodyFraming framing = chunked ? BodyFraming::chunked : BodyFraming::contentLength;
    for (const auto& part : body) appendBody(out, framing, part);
    appendEnd(out, framing, &trailers);
}
} // namespace

UpstreamResponseHandler::UpstreamResponseHandler(std::shared_ptr<ProxyHTTPHandler> client, ForwardRequestContext context,
                                                 std::vector<std::string> body, HTTPHeaders trailers)
    : client_(std::move(client)),
      context_(std::move(context)),
      body_(std::move(body)),
      trailers_(std::move(trailers)),
      retryTimer_(client_->loop()),
      parser_(HTTPParser::Kind::response, *this) {
    parser_.setResponseToHEAD(context_.forwardHead.method == "HEAD");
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
    connectWithRetry(isLocalHost(host) ? 2 : 0);
}

void UpstreamResponseHandler::connectWithRetry(int attemptsRemaining) {
    auto self = shared_from_this();
    UpstreamConnector::connect(client_->loop(), connectHost_, context_.destination.port,
        UpstreamConnector::defaultTimeout, [self, attemptsRemaining](std::error_code error, asio::ip::tcp::socket socket) {
            if (self->closed_) return;
            if (!error) return self->onConnected(std::move(socket));
            if (self->context_.destination.host != "localhost") return self->onConnectFailed(error, attemptsRemaining);
            // Many development servers listen on ::1 only: "localhost" tries it before giving up.
            UpstreamConnector::connect(self->client_->loop(), "::1", self->context_.destination.port,
                UpstreamConnector::defaultTimeout,
                [self, attemptsRemaining, error](std::error_code v6Error, asio::ip::tcp::socket v6Socket) {
                    if (self->closed_) return;
                    if (!v6Error) return self->onConnected(std::move(v6Socket));
                    self->onConnectFailed(error, attemptsRemaining);
                });
        });
}

void UpstreamResponseHandler::onConnectFailed(std::error_code error, int attemptsRemaining) {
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
    auto message = HTTPForwarder::connectionFailureMessage(context_.destination, connectHost_, error.message());
    client_->reportFailure(message);
    if (client_->isOpen()) HTTPForwarder::sendBadGateway(message, *client_, context_.proxyDebugHeaders);
    close();
}

void UpstreamResponseHandler::onConnected(asio::ip::tcp::socket socket) {
    if (!client_->isOpen()) {
        std::error_code ignored;
        socket.close(ignored);
        close();
        return;
    }
    stream_.emplace(std::move(socket));
    if (!context_.upstreamUsesTLS) return sendRequest();

    auto& tls = stream_->enableTLS(client_->server().upstreamTLSContext());
    SSL* ssl = tls.native_handle();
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
    tls.async_handshake(asio::ssl::stream_base::client, [self](std::error_code error) {
        if (self->closed_) return;
        if (error) return self->failBeforeHead(self->describe(error));
        self->sendRequest();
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

void UpstreamResponseHandler::sendRequest() {
    std::string bytes;
    appendRequestHead(bytes, context_.forwardHead);
    appendRequestBody(bytes, context_.forwardHead.headers, body_, trailers_);
    body_.clear();
    auto shared = std::make_shared<std::string>(std::move(bytes));
    auto self = shared_from_this();
    stream_->asyncWrite(asio::buffer(*shared), [self, shared](std::error_code error, size_t) {
        if (self->closed_ || !error) return;
        if (self->hasReceivedResponseHead_) {
            self->client_->close();
            self->close();
        } else {
            self->failBeforeHead(self->describe(error));
        }
    });
    doRead();
}

void UpstreamResponseHandler::doRead() {
    if (closed_) return;
    stream_->asyncReadSome(asio::buffer(readBuffer_), [self = shared_from_this()](std::error_code error, size_t size) {
        self->onRead(error, size);
    });
}

void UpstreamResponseHandler::onRead(std::error_code error, size_t size) {
    if (closed_) return;
    HTTPParser::Result result{HTTPParser::Status::needMore, 0};
    if (error) {
        if (!isEndOfStream(error)) {
            if (hasReceivedResponseHead_) {
                client_->close();
                close();
            } else {
                failBeforeHead(describe(error));
            }
            return;
        }
        result = parser_.finish();
        if (!receivedAnyByte_) return failBeforeHead("上游未返回响应就关闭了连接");
        if (result.status == HTTPParser::Status::needMore && !finished_) {
            // The stream ended inside a message whose length says more was coming.
            result.status = HTTPParser::Status::error;
        }
    } else {
        receivedAnyByte_ = true;
        result = parser_.feed(std::string_view(readBuffer_.data(), size));
    }

    if (result.status == HTTPParser::Status::error) {
        if (hasReceivedResponseHead_) {
            flushToClient();
            client_->close();
            close();
        } else {
            failBeforeHead(parser_.errorDescription().empty() ? std::string("上游响应不完整") : parser_.errorDescription());
        }
        return;
    }
    flushToClient();
    if (finished_) {
        client_->closeAfterWriting();
        close();
        return;
    }
    // While paused, this wait is the only thing that refers to the relay (no read is
    // outstanding, the client holds it weakly): it must keep it alive, or the relay is freed
    // mid-response and both sockets close with data unread. The client runs or drops the
    // handler when it drains or closes, which ends the cycle.
    client_->whenWritable([self = shared_from_this()] { self->doRead(); });
}

void UpstreamResponseHandler::flushToClient() {
    if (out_.empty()) return;
    client_->write(std::move(out_));
    out_.clear();
}

void UpstreamResponseHandler::failBeforeHead(const std::string& message) {
    if (client_->isOpen()) HTTPForwarder::sendBadGateway(message, *client_, context_.proxyDebugHeaders);
    close();
}

void UpstreamResponseHandler::onResponseHead(HTTPResponseHead&& head) {
    hasReceivedResponseHead_ = true;
    interim_ = head.status >= 100 && head.status < 200 && head.status != 101;
    // Response-stage rules, then CORS headers, then the debug headers: each later one wins.
    for (const auto& rule : context_.responseHeaders)
        if (auto fields = rule.parsedHeaderFieldsIfValid())
            for (auto& field : *fields) head.headers.replaceOrAdd(std::move(field.name), std::move(field.value));
    for (const auto& field : context_.corsHeaders) head.headers.replaceOrAdd(field.name, field.value);
    for (const auto& field : context_.proxyDebugHeaders) head.headers.replaceOrAdd(field.name, field.value);
    if (interim_) {
        appendResponseHead(out_, head, false);
        return;
    }
    // Chunked only when both the client's request and the response speak HTTP/1.1.
    const bool chunkedAllowed = head.version.supportsChunked() && context_.forwardHead.version.supportsChunked();
    framing_ = appendResponseHead(out_, head, chunkedAllowed);
    if (context_.forwardHead.method == "HEAD" && framing_ != BodyFraming::none) framing_ = BodyFraming::contentLength;
}

void UpstreamResponseHandler::onBody(std::string_view part) { appendBody(out_, framing_, part); }

bool UpstreamResponseHandler::onEnd(HTTPHeaders&& trailers) {
    // An interim 1xx (100 Continue, 103 Early Hints) is relayed and the final response follows.
    if (interim_) return true;
    appendEnd(out_, framing_, &trailers);
    finished_ = true;
    return false;
}

void UpstreamResponseHandler::close() {
    if (closed_) return;
    closed_ = true;
    retryTimer_.cancel();
    if (stream_) stream_->close();
}

} // namespace quorvel
