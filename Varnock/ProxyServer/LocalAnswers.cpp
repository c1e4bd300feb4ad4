/*
 * Writes the answers the proxy gives without asking an upstream: a CORS preflight 204, a mock
 * rule's JSON body, or a local file, which is handed on to LocalFileSender. The preflight and mock
 * answers build a head from the CORS headers and then the debug headers. They let the client
 * connection decide keep-alive through markConnection, encode head and body into one buffer,
 * record the answer in the exchange log when there is one, write it, and end the answer.
 * sendLocalAnswer picks among the three from the variant the forward decision holds.
 */
#include "Varnock/ProxyServer/LocalAnswers.hpp"

#include "Varnock/ProxyServer/ExchangeCapture.hpp"
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/LocalFileSender.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel {

void sendCORSPreflightResponse(ProxyHTTPHandler& client, HTTPVersion version, const HTTPHeaders& corsHeaders,
                               const HTTPHeaders& debugHeaders) {
    HTTPResponseHead head;
    head.version = version;
    head.status = 204;
    head.reason = "No Content";
    head.headers = corsHeaders;
    // Debug headers are laid over the CORS set, so a name present in both takes the debug value.
    for (const auto& field : debugHeaders) head.headers.replaceOrAdd(field.name, field.value);
    head.headers.replaceOrAdd("Content-Length", "0");
    // The keep-open result is passed to endAnswer after the bytes are queued.
    const bool keepOpen = client.markConnection(head.headers, true, false);
    std::string bytes;
    // The encoder drops the Content-Length of a 204.
    appendResponseHead(bytes, head, version.supportsChunked());
    // The log copy gets an empty body, matching the 204.
    if (auto* record = client.exchange()) ExchangeCapture::answer(*record, head, {});
    client.write(std::move(bytes));
    client.endAnswer(keepOpen);
}

void sendMockResponse(ProxyHTTPHandler& client, HTTPVersion version, const MockRule& rule,
                      const HTTPHeaders& corsHeaders, const HTTPHeaders& debugHeaders) {
    const std::string& body = rule.responseBody;
    // Normalised configurations hold only codes 100–599 on enabled rules; clamp anything else
    // into a three-digit status rather than write a broken status line.
    const int64_t code = rule.statusCode();
    HTTPResponseHead head;
    head.version = version;
    // Example: a code of 42 becomes 100 and 1500 becomes 999; anything from 100 to 999 passes
    // unchanged.
    head.status = int(std::clamp<int64_t>(code, 100, 999));
    head.reason = std::string(standardReasonPhrase(head.status));
    head.headers = corsHeaders;
    for (const auto& field : debugHeaders) head.headers.replaceOrAdd(field.name, field.value);
    head.headers.replaceOrAdd("Content-Type", "application/json; charset=utf-8");
    // The length counts bytes, not characters, so a UTF-8 body with multi-byte text is framed
    // correctly.
    head.headers.replaceOrAdd("Content-Length", std::to_string(body.size()));
    const bool keepOpen = client.markConnection(head.headers, true, false);
    std::string bytes;
    // appendResponseHead returns the framing it chose, and appendBody writes the body in that same
    // framing.
    auto framing = appendResponseHead(bytes, head, version.supportsChunked());
    appendBody(bytes, framing, body);
    if (auto* record = client.exchange()) ExchangeCapture::answer(*record, head, body);
    client.write(std::move(bytes));
    client.endAnswer(keepOpen);
}

void sendLocalAnswer(ProxyHTTPHandler& client, HTTPVersion version, const ForwardRequestContext& context) {
    // localAnswer() is dereferenced without a check, so the caller must have set it.
    const LocalAnswer answer = *context.localAnswer();
    // Anything that is neither a mock nor a file answer is taken to be the CORS preflight.
    if (const auto* mock = std::get_if<MockAnswer>(&answer))
        sendMockResponse(client, version, *mock->rule, context.corsHeaders, context.proxyDebugHeaders);
    else if (const auto* file = std::get_if<LocalFileAnswer>(&answer))
        LocalFileSender::send(client, version, context, *file);
    else
        sendCORSPreflightResponse(client, version, context.corsHeaders, context.proxyDebugHeaders);
}

} // namespace quorvel
