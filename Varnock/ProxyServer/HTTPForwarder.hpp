#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/ForwardRequestContext.hpp"

namespace quorvel {

class ProxyHTTPHandler;

/// Sends one decided request upstream over a fresh connection (TLS when the decision says
/// so) and relays the response back; connection failures become a 502.
namespace HTTPForwarder {

/// Connects (local destinations get three attempts 80 ms apart), writes the forward head, then
/// streams the client's body and trailers as they arrive, and relays the response to `client`,
/// closing both at its end.
void forward(ForwardRequestContext context, std::shared_ptr<ProxyHTTPHandler> client);

/// "无法连接上游 " + target + "：" + the error text, where target is the connect host and
/// port, prefixed with the Host form and " via " when the host was rewritten.
std::string connectionFailureMessage(const Destination& destination, const std::string& connectHost,
                                     const std::string& errorText);

/// The 502 answer: "Bad Gateway: " + message, the given headers first, then closes the client
/// (written once the request body is read, see ProxyHTTPHandler::answerAfterBody).
void sendBadGateway(const std::string& message, ProxyHTTPHandler& client, const HTTPHeaders& headers);
/// The same form for another gateway status, e.g. 504 with "Gateway Timeout: " + message.
void sendGatewayError(int status, const std::string& message, ProxyHTTPHandler& client, const HTTPHeaders& headers);

/// Delay between two attempts to reach a local destination.
inline constexpr int retryDelayMilliseconds = 80;

} // namespace HTTPForwarder

} // namespace quorvel
