/*
 * Decides for each CONNECT whether to tunnel it or to intercept its TLS, and then serves the
 * intercepted session. interceptOrTunnel resolves the client's source app and either opens a plain
 * tunnel or calls upgradeToMITM. upgradeToMITM gets a signed certificate for the host, from the
 * cache or minted off the loop. acceptWithCertificate sends the CONNECT reply, then startHandshake
 * runs server-side TLS. After the handshake, ALPN "h2" hands the connection to HTTP2Session; any
 * other result installs an HTTPSInterceptHandler as the request sink. Each decrypted request then
 * goes through handleRequest and forwardHTTPS, which answers it locally or passes it to
 * HTTPForwarder.
 */
#include "Varnock/ProxyServer/HTTPSInterceptHandler.hpp"

#include <sys/socket.h>

#include <cstring>

#include <openssl/ssl.h>

#include "Varnock/ProxyServer/ExchangeCapture.hpp"
#include "Varnock/ProxyServer/HTTP2Session.hpp"
#include "Varnock/ProxyServer/HTTPForwarder.hpp"
#include "Varnock/ProxyServer/LocalAnswers.hpp"
#include "Varnock/ProxyServer/ProxyTimeouts.hpp"
#include "Varnock/ProxyServer/RuleTags.hpp"

namespace quorvel {

namespace {

// Rethrows the stored exception to recover its text; anything not derived from std::exception gets
// a fixed text instead.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "未知错误";
    }
}

} // namespace

// The configuration snapshot is captured into the callback, so the interception decision uses the
// same rules as the app resolution. The connection is held only weakly while resolving; if it
// closed or is gone by then, nothing happens.
void HTTPSInterceptHandler::interceptOrTunnel(std::shared_ptr<ProxyHTTPHandler> connection, HTTPRequestHead head,
                                              Destination destination) {
    auto configuration = connection->server().configurationSnapshot();
    std::weak_ptr<ProxyHTTPHandler> weakConnection = connection;
    connection->resolveSourceApp(
        *configuration, [weakConnection, configuration, head = std::move(head),
                         destination = std::move(destination)](SourceAppResolution app) mutable {
            auto connection = weakConnection.lock();
            if (!connection || !connection->isOpen()) return;
            if (auto* record = connection->exchange()) ExchangeCapture::application(*record, app);
            // An application that could not be named is intercepted: only a selection that
            // plainly leaves it out sends it through untouched.
            const bool intercept = configuration->allowsHTTPSInterceptionSourceApp(app.appName);
            // The event names the app only for a tunnel, and is empty when the app could not be
            // named; an intercepted CONNECT sends an empty string.
            connection->server().emit(ProxyEvent::tunnel(destination.host, destination.port,
                                                         intercept ? std::string() : app.appName.value_or("")));
            if (intercept) {
                upgradeToMITM(std::move(connection), std::move(head), std::move(destination));
            } else {
                connection->openTunnel(std::move(head), std::move(destination));
            }
        });
}

// Marks the exchange as HTTPS and tags it with the interception rule before any certificate work.
// A cached certificate skips the hold, the peek and the asynchronous mint.
void HTTPSInterceptHandler::upgradeToMITM(std::shared_ptr<ProxyHTTPHandler> connection, HTTPRequestHead head,
                                          Destination destination) {
    if (auto* record = connection->exchange()) {
        record->kind = ExchangeKind::https;
        record->rules.push_back({std::string(RuleTags::interception.type), {}, {}});
    }
    auto& authority = connection->server().certificateAuthority();
    if (auto certificate = authority.cachedSignedCertificate(destination.host)) {
        acceptWithCertificate(connection, head, destination, std::move(certificate));
        return;
    }
    // A first mint runs openssl for a good fraction of a second: never on the loop, whose
    // other connections keep being served meanwhile. The connection holds itself until the
    // result is back; the mint holds it only weakly and posts through the loop's gate, so a
    // mint finishing after `stop` finds the connection closed (or gone) and does nothing.
    // Meanwhile the client says nothing, so end of stream means it left: the token lives while
    // the connection is open, and a queued mint no open connection wants is skipped.
    connection->holdWhileWaiting();
    // This shared_ptr is owned only by the close hook's lambda. The mint gets just a weak_ptr to
    // it, so it can tell whether anyone still wants the result.
    auto wanted = std::make_shared<char>();
    connection->setCloseHook([wanted] {});
    // Waits for the socket to become readable. A peek returning 0 is an orderly shutdown from the
    // client, which closes the connection. Data or a recv error leaves the connection as it is.
    connection->stream().socket().async_wait(
        asio::socket_base::wait_read, [weakConnection = std::weak_ptr(connection)](std::error_code error) {
            auto connection = weakConnection.lock();
            if (error || !connection || !connection->isOpen()) return;
            char byte;
            // Peek only: early bytes belong to the TLS handshake.
            if (::recv(connection->stream().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                connection->close();
        });
    std::weak_ptr<ProxyHTTPHandler> weakConnection = connection;
    // The mint's callback may run off the loop thread, so it only captures values and posts;
    // everything that touches the connection runs inside the gate's post.
    authority.signedCertificateAsync(
        destination.host, [weakConnection, gate = connection->loopGate(), head = std::move(head),
                           destination](SignedCertificatePtr certificate, std::exception_ptr error) mutable {
            gate->post([weakConnection, head = std::move(head), destination = std::move(destination),
                        certificate = std::move(certificate), error = std::move(error)]() mutable {
                auto connection = weakConnection.lock();
                if (!connection || !connection->isOpen()) return;
                // Balances holdWhileWaiting. Cancelling makes the pending read wait complete with
                // an error, so its handler returns without peeking.
                connection->releaseHold();
                std::error_code ignored;
                connection->stream().socket().cancel(ignored);  // the wait for the client leaving
                connection->guarded([&] {
                    // A failed mint falls back to a plain tunnel, so the client still reaches the
                    // host without interception. The reason is reported with
                    // fallbackMessagePrefix.
                    if (error) {
                        connection->reportFailure(fallbackMessagePrefix + describe(error));
                        connection->openTunnel(std::move(head), std::move(destination));
                        return;
                    }
                    acceptWithCertificate(connection, head, destination, std::move(certificate));
                });
            });
        },
        std::weak_ptr<const void>(wanted));
}

void HTTPSInterceptHandler::acceptWithCertificate(const std::shared_ptr<ProxyHTTPHandler>& connection,
                                                  const HTTPRequestHead& head, const Destination& destination,
                                                  SignedCertificatePtr certificate) {
    // The TLS handshake starts only after the CONNECT reply has been fully written. The lambda
    // holds the connection strongly until then. operation_aborted closes the connection without
    // reporting a failure.
    connection->writeConnectAccepted(
        head, [connection, destination, certificate = std::move(certificate)](std::error_code error) mutable {
            if (!connection->isOpen()) return;
            if (error) {
                if (error != asio::error::operation_aborted) connection->reportFailure(error.message());
                connection->close();
                return;
            }
            startHandshake(connection, destination, std::move(certificate));
        });
}

void HTTPSInterceptHandler::startHandshake(const std::shared_ptr<ProxyHTTPHandler>& connection,
                                           const Destination& destination, SignedCertificatePtr certificate) {
    // The session is built from the certificate's own SSL context. HTTP/2 is offered by ALPN only
    // when the configuration enables it with clients.
    SSL* session = SSL_new(certificate->sslContext.get());
    if (!session) {
        connection->reportFailure("无法创建 TLS 会话");
        connection->close();
        return;
    }
    offerHTTP2ByALPN(session, bool(connection->server().configurationSnapshot()->http2WithClients));
    auto& tls = connection->stream().enableTLS(session);
    // The timeout is disarmed as the handshake completes, whether it succeeded or failed.
    connection->armTimeout(ProxyTimeouts::current().clientTLSHandshake, "与客户端的 TLS 握手超时");
    // A ClientHello sent in the same packet as the CONNECT was read with it: the handshake
    // starts from those bytes.
    auto early = std::make_shared<std::string>(connection->takeBytesAfterConnect());
    tls.async_handshake(asio::ssl::stream_base::server, asio::buffer(*early),
                        [connection, destination, early](std::error_code error, size_t) {
        if (!connection->isOpen()) return;
        connection->disarmTimeout();
        if (error) {
            // Typically a client that does not trust the root and aborts with an alert.
            if (error != asio::error::operation_aborted) connection->reportFailure(error.message());
            connection->close();
            return;
        }
        const unsigned char* protocol = nullptr;
        unsigned int protocolLength = 0;
        SSL_get0_alpn_selected(connection->stream().tls()->native_handle(), &protocol, &protocolLength);
        // Only an ALPN result of exactly the two bytes "h2" selects HTTP/2. No protocol, or any
        // other one, continues as HTTP/1.1 on the same connection.
        if (protocolLength == 2 && std::memcmp(protocol, "h2", 2) == 0) {
            HTTP2Session::serve(connection, destination);
            return;
        }
        // The sink lambda owns the handler, so the handler lives as long as the connection keeps
        // that sink. Intake resumes only after the sink is set.
        auto handler = std::make_shared<HTTPSInterceptHandler>(destination, connection);
        connection->setRequestSink([handler](HTTPRequestHead&& head) { handler->handleRequest(std::move(head)); });
        connection->resumeHTTPIntake();
    });
}

// originalDestination_ is the CONNECT target. The connection is kept weakly, so the handler never
// keeps it alive.
HTTPSInterceptHandler::HTTPSInterceptHandler(Destination originalDestination,
                                             const std::shared_ptr<ProxyHTTPHandler>& connection)
    : originalDestination_(std::move(originalDestination)), connection_(connection) {}

void HTTPSInterceptHandler::handleRequest(HTTPRequestHead&& head) {
    auto connection = connection_.lock();
    if (!connection || !connection->isOpen()) return;
    // One snapshot for the whole request: the resolution and the decision see the same rules.
    auto configuration = connection->server().configurationSnapshot();
    // Holds the request body before the asynchronous resolution, so no body bytes move before the
    // forwarding decision is made.
    connection->holdBodyForDecision(configuration->networkConditions.enabled);
    // The callback holds the handler weakly; if the handler is gone when resolution finishes, the
    // request is dropped.
    std::weak_ptr<HTTPSInterceptHandler> weakSelf = weak_from_this();
    connection->resolveSourceApp(*configuration, [weakSelf, configuration,
                                                  head = std::move(head)](SourceAppResolution app) mutable {
        auto self = weakSelf.lock();
        if (!self) return;
        auto connection = self->connection_.lock();
        if (!connection || !connection->isOpen()) return;
        self->forwardHTTPS(head, *configuration, app);
    });
}

void HTTPSInterceptHandler::forwardHTTPS(const HTTPRequestHead& head, const ProxyConfiguration& configuration,
                                         const SourceAppResolution& app) {
    auto connection = connection_.lock();
    if (!connection || !connection->isOpen()) return;
    std::optional<ForwardRequestContext> context;
    // ForwardRequestContext::make throws for a request it cannot turn into a forward. That case is
    // answered with a 400 carrying the exception text.
    try {
        context = ForwardRequestContext::make(head, configuration, true, originalDestination_.host,
                                              originalDestination_.port, app.appName, app.diagnostics);
    } catch (const std::exception& error) {
        sendError(400, error.what());
        return;
    }
    // The device-door check runs only for requests that are neither redirected by a rule nor
    // answered locally. A true result ends the handling here.
    if (!context->forwardedByRule && !context->localAnswer() &&
        connection->refuseDeviceDoor(context->destination.host, context->url))
        return;
    // Throttling is admitted only for forwarded requests. The event below carries the throttle
    // profile when a gate exists.
    if (!context->localAnswer()) connection->admitThrottle(configuration, originalDestination_.host, context->sourceAppAllowed);
    auto event = ProxyEvent::interceptedHTTPS(originalDestination_.host, head.method, context->forwardHead.uri);
    if (auto* gate = connection->throttle()) event.throttle = gate->profile();
    connection->server().emit(event);
    if (auto* record = connection->exchange()) ExchangeCapture::decision(*record, *context, app);
    connection->considerPersistence(configuration, head);
    // The state is set to answering before either path runs, so both the local answer and the
    // forwarder start from it.
    connection->setState(ProxyHTTPHandler::State::answering);
    if (context->localAnswer()) {
        // A local answer is sent only after the request body has been taken in. The context moves
        // into the lambda, which outlives this call.
        connection->answerAfterBody([connection, version = head.version, context = std::move(*context)] {
            sendLocalAnswer(*connection, version, context);
        });
    } else {
        HTTPForwarder::forward(std::move(*context), connection);
    }
}

// Does nothing when the connection is already gone.
void HTTPSInterceptHandler::sendError(int status, const std::string& message) {
    if (auto connection = connection_.lock()) connection->sendError(status, message);
}

} // namespace quorvel
