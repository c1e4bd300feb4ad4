/*
 * Fills an exchange's record at its stages. `request` copies the client's head as received,
 * `decision` adds the rule outcome and the upstream target, and `answer` records a response the
 * proxy wrote itself. `decision` replaces the URL that `request` stored with the context's full
 * URL.
 */
#include "Varnock/ProxyServer/ExchangeCapture.hpp"

#include "Varnock/ProxyServer/RuleTags.hpp"

namespace quorvel::ExchangeCapture {

namespace {
// Version {1, 1} gives "HTTP/1.1".
std::string versionText(const HTTPVersion& version) {
    return "HTTP/" + std::to_string(version.major) + "." + std::to_string(version.minor);
}
} // namespace

void request(ExchangeRecord& record, const HTTPRequestHead& head) {
    record.method = head.method;
    record.url = head.uri;
    record.httpVersion = versionText(head.version);
    record.requestHeaders = head.headers;
}

std::string targetURL(const ForwardRequestContext& context) {
    const auto& destination = context.destination;
    const bool tls = context.upstreamUsesTLS;
    std::string host = destination.host.find(':') != std::string::npos ? "[" + destination.host + "]" : destination.host;
    std::string url = tls ? "https://" : "http://";
    url += host;
    if (destination.port != (tls ? 443 : 80)) url += ":" + std::to_string(destination.port);
    url += context.forwardHead.uri;
    return url;
}

void application(ExchangeRecord& record, const SourceAppResolution& app) {
    // An absent or empty name leaves any earlier app unchanged.
    if (app.appName && !app.appName->empty()) record.app = app.appName;
}

void decision(ExchangeRecord& record, const ForwardRequestContext& context, const SourceAppResolution& app) {
    record.mark(&ExchangeTimings::decided);
    application(record, app);
    record.rulesApplied = context.sourceAppAllowed;
    record.url = context.url;
    // Rules that acted are appended to those already recorded, never replacing them.
    record.rules.insert(record.rules.end(), context.actedRules.begin(), context.actedRules.end());
    // A local answer returns before the target and forwarded headers are set, so they stay empty;
    // a CORS preflight answer also adds the preflight tag.
    if (const auto answer = context.localAnswer()) {
        if (std::holds_alternative<CORSPreflightAnswer>(*answer)) record.rules.push_back({std::string(RuleTags::preflight.type), {}, {}});
        return;
    }
    record.target = targetURL(context);
    record.forwardedRequestHeaders = context.forwardHead.headers;
}

void answer(ExchangeRecord& record, const HTTPResponseHead& head, std::string_view body) {
    record.localAnswer = true;
    // Response-stage header rules reach only relayed answers, never one the proxy writes.
    std::erase_if(record.rules, [](const ExchangeRule& rule) {
        return rule.type == "header" && rule.text.starts_with("header=response:");
    });
    record.status = head.status;
    record.reason = head.reason;
    record.clientResponseHeaders = head.headers;
    record.responseBody = {};
    // Any earlier body is discarded; the new one is kept up to bodyCap, with `cut` set when it is
    // longer.
    record.responseBody.append(body, record.bodyCap);
    record.responseComplete = true;
}

} // namespace quorvel::ExchangeCapture
