#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Varnock/ProxyServer/Destination.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/HTTPMessage.hpp"
#include "VarnockCore/CORSAndMockRules.hpp"
#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/HeaderRules.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

/// A request the proxy answers itself: a CORS preflight its rules cover, a mock rule's answer,
/// or a local file rule's file.
struct CORSPreflightAnswer {};
struct MockAnswer {
    const MockRule* rule;
};
struct LocalFileAnswer {
    const LocalFileRule* rule;
    const LocalFilePath* path; ///< the URL's rest mapped into a folder rule's folder
};
using LocalAnswer = std::variant<CORSPreflightAnswer, MockAnswer, LocalFileAnswer>;
/// The outcome's name in `explain`: "corsPreflight", "mock" or "localFile".
std::string_view localAnswerOutcome(const LocalAnswer& answer);

/// The decision about one request, built once from a configuration snapshot, the client's
/// request head and the resolved source application. A pure function of those inputs: no
/// sockets, so tools can explain a decision without running the proxy.
struct ForwardRequestContext {
    Destination destination;                 ///< where the request is sent
    bool upstreamUsesTLS = false;            ///< whether the upstream connection is TLS
    HTTPRequestHead forwardHead;             ///< the head sent upstream
    std::vector<HTTPHeader> responseHeaders; ///< response-stage header rules
    HTTPHeaders corsHeaders;                 ///< CORS headers for the answer
    HTTPHeaders proxyDebugHeaders;           ///< debugging headers for the answer
    /// The debugging headers of the proxy's own error answer (502, 504) when they differ: that
    /// answer gets no response-stage rule, so its header does not name one.
    std::optional<HTTPHeaders> errorDebugHeaders;
    bool shouldHandleCORSPreflight = false;  ///< answer locally as a CORS preflight
    std::optional<MockRule> mockRule;        ///< answer locally with this mock
    std::optional<LocalFileRule> localFileRule; ///< answer from this rule's file or folder (no mock)
    LocalFilePath localFilePath;             ///< with localFileRule: the URL's rest in its folder
    std::string url;                         ///< the URL the rules were matched against
    bool sourceAppAllowed = true;            ///< whether the rules cover the request's application
    std::vector<ExchangeRule> actedRules;    ///< the rules that act on the answer, for the traffic log
    std::optional<UpstreamProxyAddress> upstreamProxy; ///< the proxy carrying it, if any
    UpstreamTrust upstreamTrust;             ///< extra trust for a TLS upstream (empty otherwise)
    bool forwardedByRule = false;            ///< a forwarding rule (or the rewrite to the local port) chose the destination

    /// The local answer, if the request gets one: a preflight, then a mock, then a local file.
    /// Refers to this decision's own fields.
    std::optional<LocalAnswer> localAnswer() const;

    /// Builds the decision. `isHTTPS` with `originalHost`/`originalPort` describe a decrypted
    /// request inside an intercepted CONNECT. The application name and diagnostics count only
    /// when the configuration selects applications. Throws ProxyDestinationError when no destination
    /// can be derived, and the forwarding rules' error when an enabled rule text is invalid.
    /// The debugging headers for the proxy's own error answer to this request.
    const HTTPHeaders& errorAnswerDebugHeaders() const { return errorDebugHeaders ? *errorDebugHeaders : proxyDebugHeaders; }

    static ForwardRequestContext make(const HTTPRequestHead& head, const ProxyConfiguration& configuration,
                                      bool isHTTPS, const std::optional<std::string>& originalHost,
                                      std::optional<uint16_t> originalPort,
                                      const std::optional<std::string>& sourceAppName,
                                      const std::optional<std::string>& sourceAppDiagnostics);

    /// The same decision for a configuration the caller holds shared (the engine's snapshots).
    /// Which rules match a URL, method and application is remembered per thread for a few
    /// recent requests of that very configuration value, so repeated requests skip the matching.
    static ForwardRequestContext make(const HTTPRequestHead& head,
                                      const std::shared_ptr<const ProxyConfiguration>& configuration, bool isHTTPS,
                                      const std::optional<std::string>& originalHost, std::optional<uint16_t> originalPort,
                                      const std::optional<std::string>& sourceAppName,
                                      const std::optional<std::string>& sourceAppDiagnostics);
};

/// The URL rules are matched against: an absolute target unchanged, else scheme + "://" +
/// the destination's Host form + the path and query.
std::string requestURL(const HTTPRequestHead& head, const Destination& destination, bool isHTTPS);
/// The origin-form target: an absolute URL's percent-encoded path ("/" when empty) and
/// non-empty query; any other text itself ("/" when empty).
std::string pathAndQuery(std::string_view uri);
/// The headers sent upstream: Host first (unless a rule injects one), the client's headers
/// without Host and the eight connection-scoped ones, the injected fields (replace-or-add),
/// and "Connection: close".
HTTPHeaders rewrittenHeaders(const HTTPHeaders& original, const Destination& destination,
                             const std::vector<const HTTPHeader*>& additionalHeaders);

/// A text as it appears in the debug headers: CR, LF and tab become spaces, then trimmed.
std::string cleanedDebugText(std::string_view text);
/// "header=request:Name1,Name2[url=…,methods=…,sourceApps=…]", or nothing for a rule without
/// parsed field names.
std::optional<std::string> headerRuleDescription(const HTTPHeader& rule);
/// The "x-quorvel-rule" header (and "X-Quorvel-Forwarding" for a forwarded request) describing
/// a decision from its acted rules; empty when the request's application is not selected.
HTTPHeaders proxyDebugHeaders(bool allowed, const RequestForwardMatch* forwardMatch,
                              const std::vector<ExchangeRule>& actedRules,
                              const std::optional<std::string>& sourceAppName,
                              const std::optional<std::string>& sourceAppDiagnostics, const std::string& sourceApps);
/// The first `maximum` characters (user-perceived) of a text.
std::string prefixCharacters(std::string text, size_t maximum);

} // namespace quorvel
