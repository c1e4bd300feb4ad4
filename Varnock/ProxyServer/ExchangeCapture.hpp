#pragma once

#include <string_view>

#include "Varnock/Host/SourceAppResolver.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"

namespace quorvel {

/// The few steps where the engine writes into an exchange's record. Each runs on the
/// connection's loop and copies only what the record keeps.
namespace ExchangeCapture {

/// Method, target, version and headers as the client sent them.
void request(ExchangeRecord& record, const HTTPRequestHead& head);
/// The decision: the full URL, the final target, the headers sent upstream, the application
/// and the rules that acted.
void decision(ExchangeRecord& record, const ForwardRequestContext& context, const SourceAppResolution& app);
/// The application of a CONNECT (which takes no rule decision of its own).
void application(ExchangeRecord& record, const SourceAppResolution& app);
/// An answer the proxy wrote itself (preflight, mock, error): status, headers and body as sent.
void answer(ExchangeRecord& record, const HTTPResponseHead& head, std::string_view body);
/// The "scheme://host[:port]path" form of where a decided request goes.
std::string targetURL(const ForwardRequestContext& context);

} // namespace ExchangeCapture

} // namespace quorvel
