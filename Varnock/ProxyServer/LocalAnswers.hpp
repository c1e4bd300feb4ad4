#pragma once

#include "Varnock/ProxyServer/HTTPMessage.hpp"
#include "VarnockCore/CORSAndMockRules.hpp"

namespace quorvel {

class ProxyHTTPHandler;

/// The 204 answer to a CORS preflight the rules cover; closes the client after it.
void sendCORSPreflightResponse(ProxyHTTPHandler& client, HTTPVersion version, const HTTPHeaders& corsHeaders,
                               const HTTPHeaders& debugHeaders);

/// The mock rule's answer: its status (with the standard reason phrase, if any) and body as
/// JSON text, with the CORS and debug headers; closes the client after it.
void sendMockResponse(ProxyHTTPHandler& client, HTTPVersion version, const MockRule& rule,
                      const HTTPHeaders& corsHeaders, const HTTPHeaders& debugHeaders);

struct ForwardRequestContext;

/// The decision's local answer (ForwardRequestContext::localAnswer(), which must be set).
void sendLocalAnswer(ProxyHTTPHandler& client, HTTPVersion version, const ForwardRequestContext& context);

} // namespace quorvel
