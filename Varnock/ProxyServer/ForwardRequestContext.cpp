/*
 * Builds the context a proxied request is forwarded with. ForwardRequestContext::make works out
 * the client's destination and absolute URL, then runs matchRules to find which forwarding, CORS,
 * mock, local-file and header rules cover the request, as indices into the configuration. assemble
 * turns those matches into the upstream destination, the rewritten request head, the acted rules
 * and the x-quorvel debug headers. The shared_ptr overload caches match results per thread in
 * RecentRuleMatches, keyed by configuration, URL, method and application. Only matching is skipped
 * on a hit; assemble runs each time and resolves the indices against the configuration it is
 * given.
 */
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "Varnock/ProxyServer/RuleTags.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {
constexpr size_t ruleHeaderLimit = 2048;
constexpr size_t forwardingHeaderLimit = 1024;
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

// A request line is ASCII: bytes beyond it (from a rule's target, or a Host header moved into
// the path by a rule) go percent-encoded, as browsers send them, or the upstream refuses the line.
std::string percentEncodedNonASCII(std::string target) {
    // A target with no byte of 0x80 or above is returned without copying.
    if (std::all_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return target;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(target.size() * 3);
    for (char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            encoded += c;
            continue;
        }
        // Each byte of 0x80 and above becomes %XX in upper-case hex, so "é" (C3 A9) becomes
        // "%C3%A9". ASCII bytes, '%' included, are kept as they are.
        encoded += '%';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 0xf];
    }
    return encoded;
}

std::string requestURL(const HTTPRequestHead& head, const Destination& destination, bool isHTTPS) {
    // An absolute-form target is used as it is; otherwise the URL is rebuilt from the scheme, the
    // destination's Host value, and the path and query.
    if (parseAbsoluteURL(head.uri)) return head.uri;
    return std::string(isHTTPS ? "https" : "http") + "://" + destination.hostHeaderValue() + pathAndQuery(head.uri);
}

HTTPHeaders rewrittenHeaders(const HTTPHeaders& original, const Destination& destination,
                             const std::vector<const HTTPHeader*>& additionalHeaders) {
    std::vector<HTTPHeaderField> injected;
    for (const HTTPHeader* rule : additionalHeaders) {
        // A rule whose text does not parse injects nothing.
        if (auto fields = rule->parsedHeaderFieldsIfValid())
            injected.insert(injected.end(), fields->begin(), fields->end());
    }
    // Names are compared case-insensitively, so a rule's field displaces the client's field of the
    // same name in any case.
    auto isInjected = [&](std::string_view name) {
        return std::any_of(injected.begin(), injected.end(),
                           [&](const HTTPHeaderField& f) { return equalsIgnoringCase(f.name, name); });
    };

    HTTPHeaders headers;
    headers.reserve(original.size() + injected.size() + 2);
    // Host is written first, from the destination, unless a rule injects one.
    if (!isInjected("host")) headers.add("Host", destination.hostHeaderValue());
    for (const auto& field : original) {
        // The client's Host, connection-scoped fields and any field a rule injects are dropped;
        // the isInjected scan is skipped when nothing is injected.
        if (equalsIgnoringCase(field.name, "host") || isConnectionScopedHeader(field.name) ||
            (!injected.empty() && isInjected(field.name)))
            continue;
        headers.add(field.name, field.value);
    }
    // Injected fields go in through replaceOrAdd in rule order, and Connection is then set to
    // close.
    for (const auto& field : injected) headers.replaceOrAdd(field.name, field.value);
    headers.replaceOrAdd("Connection", "close");
    return headers;
}

// Any answer that is neither a preflight nor a mock is reported as a local file.
std::string_view localAnswerOutcome(const LocalAnswer& answer) {
    if (std::holds_alternative<CORSPreflightAnswer>(answer)) return "corsPreflight";
    return std::holds_alternative<MockAnswer>(answer) ? "mock" : "localFile";
}

std::optional<LocalAnswer> ForwardRequestContext::localAnswer() const {
    // A preflight comes before a mock, and a mock before a local file.
    if (shouldHandleCORSPreflight) return CORSPreflightAnswer{};
    if (mockRule) return MockAnswer{&*mockRule};
    if (localFileRule) return LocalFileAnswer{&*localFileRule, &localFilePath};
    return std::nullopt;
}

std::string cleanedDebugText(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return text::trimmed(result);
}

std::string prefixCharacters(std::string text, size_t maximum) {
    // Every character takes at least one byte, so short texts need no counting.
    if (text.size() <= maximum) return text;
    // ASCII text has one character per byte, so a plain resize is exact.
    if (text::isASCII(text)) {
        text.resize(maximum);
        return text;
    }
    // A text whose character count already fits is returned whole.
    if (text::characterCount(text) <= maximum) return text;
    // The longest code-point prefix holding at most `maximum` characters ends on a
    // character boundary.
    std::u32string codePoints = text::decodeUTF8(text);
    // Binary search for the largest number of code points whose re-encoded text holds at most
    // maximum characters. middle rounds up, so low always advances on success and the loop ends.
    size_t low = 0, high = codePoints.size();
    while (low < high) {
        size_t middle = (low + high + 1) / 2;
        if (text::characterCount(text::encodeUTF8(std::u32string_view(codePoints).substr(0, middle))) <= maximum)
            low = middle;
        else
            high = middle - 1;
    }
    return text::encodeUTF8(std::u32string_view(codePoints).substr(0, low));
}

// For example, a request-stage rule injecting X-A and X-B with url "api" gives
// "header=request:X-A,X-B[url=api]". A rule without a parsable named field gives nothing and is
// left out of the acted rules.
std::optional<std::string> headerRuleDescription(const HTTPHeader& rule) {
    std::vector<std::string> names;
    if (auto fields = rule.parsedHeaderFieldsIfValid())
        for (const auto& field : *fields)
            if (!field.name.empty()) names.push_back(field.name);
    if (names.empty()) return std::nullopt;

    std::vector<std::string> scope;
    // Scope parts are added only when not blank, with line breaks and tabs turned into spaces so
    // the description stays on one header line.
    if (!text::trimmedView(rule.rules.urlContains).empty()) scope.push_back("url=" + cleanedDebugText(rule.rules.urlContains));
    if (!text::trimmedView(rule.rules.methods).empty()) scope.push_back("methods=" + cleanedDebugText(rule.rules.methods));
    if (!text::trimmedView(rule.rules.sourceApps).empty())
        scope.push_back("sourceApps=" + cleanedDebugText(rule.rules.sourceApps));

    std::string description = "header=";
    description += rule.stage == HeaderInjectionStage::response ? "response" : "request";
    description += ':';
    description += text::join(names, ",");
    if (!scope.empty()) description += "[" + text::join(scope, ",") + "]";
    return description;
}

HTTPHeaders proxyDebugHeaders(bool allowed, const RequestForwardMatch* forwardMatch,
                              const std::vector<ExchangeRule>& actedRules,
                              const std::optional<std::string>& sourceAppName,
                              const std::optional<std::string>& sourceAppDiagnostics, const std::string& sourceApps) {
    HTTPHeaders headers;
    // A request from an application that is not allowed gets no debug headers at all.
    if (!allowed) return headers;

    std::vector<std::string> items{"proxy=active"};
    // The acted rules in the order of their tags.
    for (const RuleTag& tag : RuleTags::all()) {
        if (!tag.inDebugHeader) continue;
        for (const ExchangeRule& rule : actedRules) {
            if (rule.type != tag.type) continue;
            // A tag without a debugItem emits the rule text as it stands; otherwise the item is
            // "item=text" with the text cleaned.
            items.push_back(tag.debugItem.empty() ? rule.text
                                                  : std::string(tag.debugItem) + "=" + cleanedDebugText(rule.text));
        }
    }
    // When only "proxy=active" is present, no rule acted.
    if (items.size() == 1) items.push_back("matched=none");

    auto selected = SourceAppPolicy::tokens(sourceApps);
    // The app item names the resolved application, or "all" when no application is selected, or
    // "unresolved" plus any diagnostic when a selection exists but no name was resolved.
    if (sourceAppName && !sourceAppName->empty()) {
        items.push_back("app=" + cleanedDebugText(*sourceAppName));
    } else if (selected.empty()) {
        items.push_back("app=all");
    } else {
        items.push_back("app=unresolved");
        if (sourceAppDiagnostics && !sourceAppDiagnostics->empty())
            items.push_back("diagnostic=" + cleanedDebugText(*sourceAppDiagnostics));
    }
    if (!selected.empty()) items.push_back("selectedApps=" + cleanedDebugText(text::join(selected, ",")));

    // The items are joined by "; " and cut to 2048 characters, and the forwarding header to 1024,
    // both on character boundaries.
    headers.add("x-quorvel-rule", prefixCharacters(text::join(items, "; "), ruleHeaderLimit));
    if (forwardMatch)
        headers.add("X-Quorvel-Forwarding",
                    prefixCharacters("forwarded=rule; matchedRule=" + cleanedDebugText(forwardMatch->matchText),
                                     forwardingHeaderLimit));
    return headers;
}

namespace {

/// Which rules of a configuration cover one request (indices into its lists).
struct RuleMatches {
    std::optional<RequestForwardMatch> forwardMatch; ///< only when the application is allowed
    bool allowed = true;
    // Indices of the matching CORS rules, in configuration order.
    std::vector<uint32_t> cors;
    std::vector<uint32_t> headerRules;
    // -1 when no mock matches.
    int32_t mock = -1;
    int32_t localFile = -1; ///< only without a mock
    // The remainder returned by the local-file match, which assemble passes to localFilePath.
    std::string localFileRest;
};

RuleMatches matchRules(const ProxyConfiguration& configuration, const std::string& url, const std::string& method,
                       const std::optional<std::string>& sourceAppName) {
    RuleMatches matches;
    // An invalid enabled forwarding rule fails the request whatever the application.
    auto forwardMatch = firstForwardMatch(configuration.forwardRuleGroups, url, method);
    // Forward matching happens before the application check. A request whose application is not
    // allowed returns with allowed false and every other list empty.
    matches.allowed = SourceAppPolicy::allows(sourceAppName, configuration.sourceApps);
    if (!matches.allowed) return matches;
    matches.forwardMatch = std::move(forwardMatch);
    for (uint32_t i = 0; i < configuration.cors.rules.size(); ++i)
        if (configuration.cors.rules[i].matches(url)) matches.cors.push_back(i);
    // A mock match pre-empts local-file matching. The indices are pointer differences into the
    // rule vectors, so they stay valid only for the same configuration.
    if (const MockRule* mock = firstMockRule(configuration.mockRules, url, method))
        matches.mock = int32_t(mock - configuration.mockRules.data());
    else if (auto local = firstLocalFileMatch(configuration.localFileRules, url, method)) {
        matches.localFile = int32_t(local->rule - configuration.localFileRules.data());
        matches.localFileRest = std::move(local->rest);
    }
    // Header rules are checked against URL, method and application, and every applying rule is
    // kept in order.
    if (!configuration.additionalHeaders.empty()) {
        HeaderMatchContext matchContext{url, method, sourceAppName};
        for (uint32_t i = 0; i < configuration.additionalHeaders.size(); ++i)
            if (configuration.additionalHeaders[i].applies(matchContext)) matches.headerRules.push_back(i);
    }
    return matches;
}

/// A few recent decisions of this thread. An entry holds its configuration weakly: a
/// configuration that was replaced and released can never be confused with a new one.
class RecentRuleMatches {
public:
    const RuleMatches* find(const std::shared_ptr<const ProxyConfiguration>& configuration, const std::string& url,
                            const std::string& method, const std::optional<std::string>& app) const {
        for (const auto& entry : entries_) {
            // The raw pointer is compared first. If the entry's configuration has been released,
            // nullptr sends the caller back to matching rather than reusing a stale result.
            if (entry.raw != configuration.get() || entry.url != url || entry.method != method || entry.app != app)
                continue;
            if (entry.configuration.expired()) return nullptr;
            return &entry.matches;
        }
        return nullptr;
    }
    void store(const std::shared_ptr<const ProxyConfiguration>& configuration, const std::string& url,
               const std::string& method, const std::optional<std::string>& app, RuleMatches matches) {
        // Round-robin over the 16 slots, so the 17th store overwrites the first.
        Entry& entry = entries_[next_++ % entries_.size()];
        entry = Entry{configuration, configuration.get(), url, method, app, std::move(matches)};
    }

private:
    struct Entry {
        std::weak_ptr<const ProxyConfiguration> configuration;
        const ProxyConfiguration* raw = nullptr;
        std::string url, method;
        std::optional<std::string> app;
        RuleMatches matches;
    };
    std::array<Entry, 16> entries_;
    size_t next_ = 0;
};

/// The name of the enabled group holding the matched rule (the first one, as matching prefers).
std::string forwardGroupName(const ProxyConfiguration& configuration, const RequestForwardMatch& match) {
    for (const auto& group : configuration.forwardRuleGroups) {
        if (!group.isEnabled) continue;
        for (const auto& entry : group.rules)
            if (entry.trimmedMatchText() == match.matchText) return group.trimmedName();
        // A group without parsed rules is matched by a substring search of its rule text.
        if (group.rules.empty() && group.rulesText.find(match.matchText) != std::string::npos) return group.trimmedName();
    }
    // Empty when no enabled group holds the match text.
    return {};
}

ForwardRequestContext assemble(const HTTPRequestHead& head, const ProxyConfiguration& configuration, bool isHTTPS,
                               const Destination& clientDestination, const std::string& url, const RuleMatches& matches,
                               const std::optional<std::string>& sourceAppName,
                               const std::optional<std::string>& sourceAppDiagnostics) {
    ForwardRequestContext context;
    // target starts as the client's path and query and is replaced only by a forwarding rule's
    // target.
    std::string target = pathAndQuery(head.uri);
    const std::string& method = head.method;
    const RequestForwardMatch* match = matches.forwardMatch ? &*matches.forwardMatch : nullptr;
    // A local file answers in place of forwarding; a preflight (or a mock, see matchRules) still
    // goes first, and then the file rule plays no part.
    const bool preflight = !matches.cors.empty() && method == "OPTIONS";
    const LocalFileRule* localFile =
        matches.localFile >= 0 && !preflight ? &configuration.localFileRules[size_t(matches.localFile)] : nullptr;
    // When a local file answers, the forwarding match is dropped, so neither the destination nor
    // the acted rules mention it.
    if (localFile) match = nullptr;

    // A forwarding rule beats the rewrite to the local port, which applies to every application.
    if (match) {
        context.upstreamUsesTLS = match->target.usesTLS();
        target = match->target.forwardedPath(match->relativePathAndQuery);
        context.destination = Destination(match->target.host, match->target.port);
        context.forwardedByRule = true;
    } else if (configuration.rewriteToLocalhost) {
        context.destination = Destination("127.0.0.1", configuration.targetPort);
        context.upstreamUsesTLS = false;
        context.forwardedByRule = true;
    } else {
        context.destination = clientDestination;
        context.upstreamUsesTLS = isHTTPS;
    }

    // The upstream proxy is chosen by the final destination host, and the trust settings are
    // copied only when the upstream uses TLS.
    context.upstreamProxy = configuration.upstreamProxyFor(context.destination.host);
    if (context.upstreamUsesTLS) context.upstreamTrust = configuration.upstreamTrust;

    std::vector<const CORSRule*> matchedCORS;
    for (uint32_t i : matches.cors) matchedCORS.push_back(&configuration.cors.rules[i]);
    std::vector<const HTTPHeader*> matchedHeaderRules, requestStageRules;
    for (uint32_t i : matches.headerRules) {
        const HTTPHeader& rule = configuration.additionalHeaders[i];
        matchedHeaderRules.push_back(&rule);
        // Response-stage rules are copied into the context to apply later; request-stage rules go
        // into the forwarded head.
        if (rule.stage == HeaderInjectionStage::response) context.responseHeaders.push_back(rule);
        else requestStageRules.push_back(&rule);
    }
    const MockRule* mock = matches.mock >= 0 ? &configuration.mockRules[size_t(matches.mock)] : nullptr;

    if (!matchedCORS.empty()) {
        // CORS response headers are computed from the client's request headers. An OPTIONS request
        // with any CORS match becomes a preflight.
        HeaderFieldPairs requestHeaders;
        requestHeaders.reserve(head.headers.size());
        for (const auto& field : head.headers) requestHeaders.emplace_back(field.name, field.value);
        for (auto& [name, value] : configuration.cors.responseHeaders(requestHeaders))
            context.corsHeaders.add(std::move(name), std::move(value));
        context.shouldHandleCORSPreflight = method == "OPTIONS";
    }
    if (mock) context.mockRule = *mock;
    const LocalFileRule* answeringFile = localFile;
    if (answeringFile) {
        context.localFileRule = *answeringFile;
        context.localFilePath = localFilePath(matches.localFileRest);
    }

    // The debug header and the log name what acts on the answer: a local answer (preflight,
    // mock) gets no response-stage rule, and a preflight answered first leaves its mock unused.
    // A file answer takes response-stage rules as a relayed one does.
    const bool answeredLocally = context.shouldHandleCORSPreflight || mock;
    const MockRule* answeringMock = context.shouldHandleCORSPreflight ? nullptr : mock;
    std::vector<const HTTPHeader*> localAnswerRules;
    // localAnswerRules keeps only request-stage rules. It is built when the answer is local, or
    // when the separate error header set below needs it.
    if (answeredLocally || !context.responseHeaders.empty())
        std::copy_if(matchedHeaderRules.begin(), matchedHeaderRules.end(), std::back_inserter(localAnswerRules),
                     [](const HTTPHeader* rule) { return rule->stage != HeaderInjectionStage::response; });
    const auto& listedRules = answeredLocally ? localAnswerRules : matchedHeaderRules;
    auto actedRules = [&](const std::vector<const HTTPHeader*>& headerRules, const MockRule* answering,
                          const LocalFileRule* answeringLocal) {
        std::vector<ExchangeRule> acted;
        auto add = [&](const RuleTag& tag, std::string text, std::string group = {}) {
            acted.push_back({std::string(tag.type), std::move(text), std::move(group)});
        };
        // Acted rules are listed forward first, then header, CORS, mock and local file;
        // proxyDebugHeaders orders its items by tag regardless.
        if (match) add(RuleTags::forward, match->matchText, forwardGroupName(configuration, *match));
        for (const HTTPHeader* rule : headerRules)
            if (auto description = headerRuleDescription(*rule)) add(RuleTags::header, std::move(*description));
        for (const CORSRule* rule : matchedCORS) add(RuleTags::cors, cleanedDebugText(rule->urlContains));
        if (answering) add(RuleTags::mock, cleanedDebugText(answering->urlContains));
        if (answeringLocal) add(RuleTags::local, cleanedDebugText(answeringLocal->urlContains));
        return acted;
    };
    // Unless the request is answered locally, the normal debug header also lists the
    // response-stage header rules.
    context.actedRules = actedRules(listedRules, answeringMock, answeringFile);
    context.proxyDebugHeaders = proxyDebugHeaders(matches.allowed, match, context.actedRules, sourceAppName,
                                                  sourceAppDiagnostics, configuration.sourceApps);
    // The proxy's own error answer for a forwarded request (502, 504) gets none either.
    if (!answeredLocally && !context.responseHeaders.empty())
        context.errorDebugHeaders =
            proxyDebugHeaders(matches.allowed, match, actedRules(localAnswerRules, nullptr, answeringFile),
                              sourceAppName, sourceAppDiagnostics, configuration.sourceApps);
    context.url = url;
    context.sourceAppAllowed = matches.allowed;

    context.forwardHead.method = head.method;
    context.forwardHead.version = head.version;
    // The target goes into the upstream request line as it stands: a space, tab or line break
    // in it (from a rule's target, or a client the parser let through) would split that line.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw ProxyDestinationError::invalidHost(head.uri);
    context.forwardHead.uri = percentEncodedNonASCII(std::move(target));
    // Only request-stage rules are injected into the forwarded head.
    context.forwardHead.headers = rewrittenHeaders(head.headers, context.destination, requestStageRules);
    // The body goes upstream framed as the parser read it, under one framing header of ours:
    // a client's second Transfer-Encoding or Content-Length line (or a rule's) would let the
    // origin find a different end, and a hidden request behind it.
    context.forwardHead.framing = head.framing;
    setFramingHeader(context.forwardHead.headers, head.framing);
    // Connection stays close unless the WebSocket check below replaces it.
    context.forwardHead.headers.replaceOrAdd("Connection", "close");
    // A WebSocket handshake keeps what makes it one (RFC 6455 section 4.1): the upgrade is
    // relayed end to end, so the connection-scoped pair goes on instead of "close".
    const std::string* upgrade = head.headers.first("upgrade");
    const std::string* connection = head.headers.first("connection");
    // Both tests are case-insensitive substring checks, and both must hold: an Upgrade header
    // alone, or a Connection without "upgrade", leaves close in place.
    if (upgrade && connection && asciiLowercased(*upgrade).find("websocket") != std::string::npos &&
        asciiLowercased(*connection).find("upgrade") != std::string::npos) {
        context.forwardHead.headers.replaceOrAdd("Upgrade", *upgrade);
        context.forwardHead.headers.replaceOrAdd("Connection", "Upgrade");
    }
    return context;
}

/// The client-side destination: what the client asked for.
Destination clientDestinationOf(const HTTPRequestHead& head, bool isHTTPS, const std::optional<std::string>& originalHost,
                                std::optional<uint16_t> originalPort) {
    // For HTTPS with a known original host, that host and its port (443 by default) win over the
    // Host header.
    if (isHTTPS && originalHost) return Destination(*originalHost, originalPort.value_or(443));
    return Destination::fromHTTPHead(head, isHTTPS ? 443 : 80);
}

} // namespace

ForwardRequestContext ForwardRequestContext::make(const HTTPRequestHead& head, const ProxyConfiguration& configuration,
                                                  bool isHTTPS, const std::optional<std::string>& originalHost,
                                                  std::optional<uint16_t> originalPort,
                                                  const std::optional<std::string>& sourceAppName,
                                                  const std::optional<std::string>& sourceAppDiagnostics) {
    // When the configuration needs no source-app matching, the call repeats without the name and
    // diagnostics, so the result equals the one every application gets.
    if ((sourceAppName || sourceAppDiagnostics) && !configuration.requiresSourceAppMatching())
        return make(head, configuration, isHTTPS, originalHost, originalPort, std::nullopt, std::nullopt);
    const Destination clientDestination = clientDestinationOf(head, isHTTPS, originalHost, originalPort);
    const std::string url = requestURL(head, clientDestination, isHTTPS);
    const RuleMatches matches = matchRules(configuration, url, head.method, sourceAppName);
    return assemble(head, configuration, isHTTPS, clientDestination, url, matches, sourceAppName, sourceAppDiagnostics);
}

ForwardRequestContext ForwardRequestContext::make(const HTTPRequestHead& head,
                                                  const std::shared_ptr<const ProxyConfiguration>& configuration,
                                                  bool isHTTPS, const std::optional<std::string>& originalHost,
                                                  std::optional<uint16_t> originalPort,
                                                  const std::optional<std::string>& sourceAppName,
                                                  const std::optional<std::string>& sourceAppDiagnostics) {
    // With nothing selected the application plays no part (the log still names it): the
    // decision and its debug header are those of every application ("app=all").
    if ((sourceAppName || sourceAppDiagnostics) && !configuration->requiresSourceAppMatching())
        return make(head, configuration, isHTTPS, originalHost, originalPort, std::nullopt, std::nullopt);
    // Thread-local, so it needs no lock; each thread keeps its own 16 recent results.
    thread_local RecentRuleMatches recent;
    const Destination clientDestination = clientDestinationOf(head, isHTTPS, originalHost, originalPort);
    const std::string url = requestURL(head, clientDestination, isHTTPS);
    // On a hit, only matching is skipped; assemble still builds a fresh context from the cached
    // indices.
    if (const RuleMatches* matches = recent.find(configuration, url, head.method, sourceAppName))
        return assemble(head, *configuration, isHTTPS, clientDestination, url, *matches, sourceAppName,
                        sourceAppDiagnostics);
    RuleMatches matches = matchRules(*configuration, url, head.method, sourceAppName);
    auto context = assemble(head, *configuration, isHTTPS, clientDestination, url, matches, sourceAppName,
                            sourceAppDiagnostics);
    // Stored only after assemble returns, so a target rejected by assemble's throw is not cached.
    // assemble only reads matches, so they can be moved in.
    recent.store(configuration, url, head.method, sourceAppName, std::move(matches));
    return context;
}

} // namespace quorvel
