/*
 * Starts the upstream leg for one decided request, builds the text for a failed upstream
 * connection, and writes plain-text gateway error answers to the client. A gateway error is built
 * as a complete response with a Content-Length. It is recorded in the exchange capture when the
 * client has one. It is written only through answerAfterBody, after which the client connection
 * closes.
 */
#include "Varnock/ProxyServer/HTTPForwarder.hpp"

#include "Varnock/ProxyServer/ExchangeCapture.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "Varnock/ProxyServer/UpstreamResponseHandler.hpp"

namespace quorvel::HTTPForwarder {

void forward(ForwardRequestContext context, std::shared_ptr<ProxyHTTPHandler> client) {
    // The handler gets both the client and the context; what it does from there on is up to
    // UpstreamResponseHandler::start.
    auto upstream = std::make_shared<UpstreamResponseHandler>(std::move(client), std::move(context));
    upstream->start();
}

std::string connectionFailureMessage(const Destination& destination, const std::string& connectHost,
                                     const std::string& errorText) {
    std::string target = connectHost + ":" + std::to_string(destination.port);
    if (connectHost != destination.host) target = destination.hostHeaderValue() + " via " + target;
    return "无法连接上游 " + target + "：" + errorText;
}

void sendBadGateway(const std::string& message, ProxyHTTPHandler& client, const HTTPHeaders& headers) {
    sendGatewayError(502, message, client, headers);
}

void sendGatewayError(int status, const std::string& message, ProxyHTTPHandler& client, const HTTPHeaders& headers) {
    // With the client already closed nothing is built, recorded or written.
    if (!client.isOpen()) return;
    HTTPResponseHead head;
    head.status = status;
    // A status with no standard phrase gets an empty reason, so the body then starts with ": ".
    head.reason = std::string(standardReasonPhrase(status));
    std::string body = head.reason + ": " + message + "\n";
    head.headers = headers;
    head.headers.replaceOrAdd("Content-Type", "text/plain; charset=utf-8");
    // The length counts the body bytes: status 502 with message "x" gives "Bad Gateway: x\n", 15
    // bytes.
    head.headers.replaceOrAdd("Content-Length", std::to_string(body.size()));
    // A gateway error always ends the connection.
    client.markConnection(head.headers, false, false);
    std::string bytes;
    // Chunked is allowed, but the Content-Length set above makes the framing contentLength, so
    // appendBody adds the body as is.
    auto framing = appendResponseHead(bytes, head, true);
    appendBody(bytes, framing, body);
    if (auto* record = client.exchange()) ExchangeCapture::answer(*record, head, body);
    // The lambda holds a shared_ptr to the client, so the connection outlives this call until the
    // deferred write has run.
    client.answerAfterBody([client = client.shared_from_this(), bytes = std::move(bytes)]() mutable {
        client->write(std::move(bytes));
        client->closeAfterWriting();
    });
}

} // namespace quorvel::HTTPForwarder
