#include "Varnock/ProxyServer/ForwardRequestContext.hpp"

#include <algorithm>
#include <array>

namespace quorvel {

namespace {
constexpr std::array<std::string_view, 8> connectionScopedHeaders = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te", "trailer", "upgrade",
};

bool isConnectionScoped(std::string_view name) {
    return std::any_of(connectionScopedHeaders.begin(), connectionScopedHeaders.end(),
                       [&](std::string_view scoped) { return equalsIgnoringCase(name, scoped); });
}
} // namespace

std::string pathAndQuery(std::string_view uri) {
    if (auto url = parseAbsoluteURL(uri)) {
        std::string result = url->path.empty() ? std::string("/") : url->path;
        if (url->query && !url->query->empty()) {
            result += '?';
            result += *url->query;
        }
        return result;
    }
    return uri.empty() ? std::string("/") : std::string(uri);
}

std::string requestURL(const HTTPRequestHead& head, const Destination& destination, bool isHTTPS) {
    if (parseAbsoluteURL(head.uri)) return head.uri;
    return std::string(isHTTPS ? "https" : "http") + "://" + destination.hostHeaderValue() + pathAndQuery(head.uri);
}

HTTPHeaders rewrittenHeaders(const HTTPHeaders& original, const Destination& destination,
                             const std::vector<const HTTPHeader*>& additionalHeaders) {
    std::vector<HTTPHeaderField> injected;
    (void)additionalHeaders;
    auto isInjected = [&](std::string_view name) {
        return std::any_of(injected.begin(), injected.end(),
                           [&](const HTTPHeaderField& f) { return equalsIgnoringCase(f.name, name); });
    };

    HTTPHeaders headers;
    headers.reserve(original.size() + injected.size() + 2);
    if (!isInjected("host")) headers.add("Host", destination.hostHeaderValue());
    for (const auto& field : original) {
        if (equalsIgnoringCase(field.name, "host") || isConnectionScoped(field.name) || isInjected(field.name))
            continue;
        headers.add(field.name, field.value);
    }
    for (const auto& field : injected) headers.replaceOrAdd(field.name, field.value);
    headers.replaceOrAdd("Connection", "close");
    return headers;
}

ForwardRequestContext ForwardRequestContext::make(const HTTPRequestHead& head, const ProxyConfiguration& configuration,
                                                  bool isHTTPS, const std::optional<std::string>& originalHost,
                                                  std::optional<uint16_t> originalPort,
                                                  const std::optional<std::string>& sourceAppName,
                                                  const std::optional<std::string>& sourceAppDiagnostics) {
    (void)configuration;
    (void)sourceAppName;
    (void)sourceAppDiagnostics;
    const uint16_t defaultPort = isHTTPS ? 443 : 80;
    Destination clientDestination = (isHTTPS && originalHost)
        ? Destination(*originalHost, originalPort.value_or(443))
        : Destination::fromHTTPHead(head, defaultPort);

    ForwardRequestContext context;
    context.upstreamUsesTLS = isHTTPS;
    context.destination = std::move(clientDestination);
    context.forwardHead.method = head.method;
    context.forwardHead.version = head.version;
    context.forwardHead.uri = pathAndQuery(head.uri);
    context.forwardHead.headers = rewrittenHeaders(head.headers, context.destination, {});
    return context;
}

} // namespace quorvel
