// explain URL: what the proxy would do with one request, from the engine's own decision code.
//
// The decision itself (destination, rewritten head, local answers, debugging headers) is the
// engine's ForwardRequestContext. The per-rule breakdown asks each rule's own matching functions
// why it did or did not take part, so the reasons always agree with the decision.
#include "Varnock/Host/SystemProxyController.hpp"
#include "Varnock/ProxyServer/Destination.hpp"
#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/LocalFiles.hpp"
#include "Varnock/ProxyServer/MimeTypes.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"
#include "quorvelctl/SelectionNotice.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// Picks the configuration to explain. With --config it is a snapshot file, read and decoded the
// same way as validate; otherwise it is the stored configuration. Either way it is normalised, so
// both are explained in the same form.
ProxyConfiguration explainedConfiguration(const Invocation& inv) {
    try {
        ProxyConfiguration configuration;
        if (inv.isGiven("config")) {
            auto snapshot = decodeSnapshot(readInputFile(inv.string("config")));
            configuration = QuorvelConfigurationValidator::normalizedSnapshot(snapshot).configuration(0);
        } else {
            ConfigurationEditor editor;
            configuration = QuorvelConfigurationValidator::normalizedConfiguration(editor.repository().loadConfiguration());
        }
        // As `serve` sees it: the manual proxy recorded when ours was applied.
        configuration.previousSystemProxy = previousManualProxy(*QuorvelDefaults::appDefaults());
        return configuration;
    } catch (const CommandError&) {
        // A CommandError from reading the file keeps its code. Decoding, validation and storage
        // failures go through the shared mapping.
        throw;
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
}

json headerList(const HTTPHeaders& headers) {
    json out = json::array();
    // Fields keep their order, and duplicates stay as separate entries.
    for (const auto& f : headers) out.push_back({{"name", f.name}, {"value", f.value}});
    return out;
}

std::string urlAuthority(const std::string& host, uint16_t port, bool tls) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The scheme's default port is omitted and an IPv6 literal is bracketed. Host h on port 443
    // with TLS gives "h", and on port 8443 gives "h:8443".
    if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
    return h;
}

/// Sets `reasons` (every condition of the rule that failed, in the order below) and `reason`
/// (the first of them) on a rule that did not apply.
void setReasons(json& item, const std::vector<std::string>& reasons) {
    item["applied"] = false;
    // An empty list gives an empty string as the first reason.
    item["reason"] = reasons.empty() ? std::string() : reasons.front();
    item["reasons"] = reasons;
}

/// The conditions of a forwarding rule the request fails: each asked of the rule's own matching
/// on its own, the URL standing in for the match text where that is not the condition asked.
std::vector<std::string> forwardMisses(const RequestForwardRule& rule, const std::string& url, const std::string& method) {
    std::vector<std::string> misses;
    // Without methods and exclude filters, only the match text can decide this first check.
    RequestForwardRule textOnly = rule;
    textOnly.methods.clear();
    textOnly.excludeFilters.clear();
    if (!textOnly.match(url, method)) misses.push_back("url");
    RequestForwardRule methodsOnly = textOnly;
    // Each of the next two copies uses the URL as its match text and keeps one other condition, so
    // only the methods, or only the exclude filters, can fail.
    methodsOnly.matchText = url;
    methodsOnly.methods = rule.methods;
    if (!methodsOnly.match(url, method)) misses.push_back("method");
    RequestForwardRule excludesOnly = textOnly;
    excludesOnly.matchText = url;
    excludesOnly.excludeFilters = rule.excludeFilters;
    if (!excludesOnly.match(url, method)) misses.push_back("excluded");
    return misses;
}

json forwardRules(const ProxyConfiguration& config, const std::string& url, const std::string& method, bool allowed,
                  const std::optional<RequestForwardMatch>& best) {
    json rules = json::array();
    // Only the first rule equal to the best match is marked applied. A later rule with identical
    // values is reported as lowerPriority.
    bool winnerFound = false;
    for (const auto& group : config.forwardRuleGroups) {
        std::vector<const ForwardRuleEntry*> rows;
        // Empty drafts are left out of the rows. describe pairs the i-th row with the i-th parsed
        // rule.
        for (const auto& r : group.rules)
            if (!r.isEmptyDraft()) rows.push_back(&r);
        // A row supplies its id and trimmed texts. Without a row at that index, the parsed rule's
        // line number and match text describe it.
        auto describe = [&](size_t index, const RequestForwardRule* rule) {
            json item = {{"groupId", group.id}, {"groupName", group.name}};
            if (index < rows.size()) {
                item["ruleId"] = rows[index]->id;
                item["matchText"] = rows[index]->trimmedMatchText();
                item["targetURL"] = rows[index]->trimmedTargetURL();
            } else if (rule) {
                item["line"] = rule->lineNumber;
                item["matchText"] = rule->matchText;
            }
            return item;
        };
        // Every row of a disabled group is listed with groupDisabled first. If the row parses, it
        // is followed by sourceApp and the conditions the request fails.
        if (!group.isEnabled) {
            for (size_t i = 0; i < rows.size(); ++i) {
                json item = describe(i, nullptr);
                std::vector<std::string> reasons{"groupDisabled"};
                // A disabled group is not validated: a row that does not parse says only that.
                try {
                    // Rows are numbered from 1 in the same way as the parsed rules' lines.
                    if (auto rule = RequestForwardRule::fromEntry(*rows[i], int(i + 1))) {
                        if (!allowed) reasons.push_back("sourceApp");
                        for (auto& miss : forwardMisses(*rule, url, method)) reasons.push_back(std::move(miss));
                    }
                } catch (const RequestForwardRuleError&) {
                }
                setReasons(item, reasons);
                rules.push_back(item);
            }
            continue;
        }
        auto parsed = group.parsedRules();  // already known to parse: the decision succeeded
        for (size_t i = 0; i < parsed.size(); ++i) {
            const auto& rule = parsed[i];
            // For a group with no rows, passing rows.size() (zero) makes describe use the parsed
            // rule's line number.
            json item = describe(rows.empty() ? rows.size() : i, &rule);
            if (!item.contains("targetURL"))
                item["target"] = rule.target.scheme + "://" + urlAuthority(rule.target.host, rule.target.port, rule.target.usesTLS()) +
                                 rule.target.pathPrefix;
            auto match = rule.match(url, method);
            std::vector<std::string> reasons;
            // sourceApp comes first, then the failing conditions in the order url, method,
            // excluded.
            if (!allowed) reasons.push_back("sourceApp");
            if (!match)
                for (auto& miss : forwardMisses(rule, url, method)) reasons.push_back(std::move(miss));
            if (!reasons.empty()) {
                setReasons(item, reasons);
            } else if (!winnerFound && best && match->matchLength == best->matchLength && match->matchText == best->matchText &&
                       match->target == best->target) {
                winnerFound = true;
                item["applied"] = true;
            } else {
                setReasons(item, {"lowerPriority"});  // a longer match text, or an earlier one of the same length, won
            }
            rules.push_back(item);
        }
    }
    return rules;
}

json headerRules(const ProxyConfiguration& config, const HeaderMatchContext& ctx, bool allowed) {
    json rules = json::array();
    for (const auto& rule : config.additionalHeaders) {
        json item = {{"id", rule.id}, {"stage", std::string(rawValue(rule.stage))}, {"headersText", rule.headersText}};
        // This is empty when the header text does not parse.
        auto fields = rule.parsedHeaderFieldsIfValid();
        bool applied = allowed && rule.applies(ctx);
        item["applied"] = applied;
        if (applied) {
            json f = json::array();
            for (const auto& field : *fields) f.push_back({{"name", field.name}, {"value", field.value}});
            item["fields"] = f;
            rules.push_back(item);
            continue;
        }
        std::vector<std::string> reasons;
        // Reasons are collected independently, so a disabled rule may also list url, method or
        // invalidText.
        if (!rule.isEnabled) reasons.push_back("disabled");
        if (!allowed) reasons.push_back("sourceApp");
        if (!fields) reasons.push_back("invalidText");
        else if (fields->empty()) reasons.push_back("noFields");
        // Each condition is tested alone by a HeaderMatchRules that holds only that condition,
        // with the others empty.
        if (!HeaderMatchRules{rule.rules.urlContains, "", ""}.matches(ctx)) reasons.push_back("url");
        if (!HeaderMatchRules{"", rule.rules.methods, ""}.matches(ctx)) reasons.push_back("method");
        setReasons(item, reasons);
        rules.push_back(item);
    }
    return rules;
}

json corsRules(const ProxyConfiguration& config, const std::string& url, bool allowed) {
    json rules = json::array();
    for (const auto& rule : config.cors.rules) {
        json item = {{"id", rule.id}, {"urlContains", rule.urlContains}};
        bool applied = allowed && rule.matches(url);
        item["applied"] = applied;
        if (!applied) {
            // An enabled copy tests the URL on its own, apart from the disabled flag.
            CORSRule enabled = rule;
            enabled.isEnabled = true;
            std::vector<std::string> reasons;
            if (!rule.isEnabled) reasons.push_back("disabled");
            if (rule.isEmptyDraft()) reasons.push_back("emptyURL");
            if (!allowed) reasons.push_back("sourceApp");
            // The URL is tested only for a non-empty rule, so an empty draft reports emptyURL and
            // not url as well.
            if (!rule.isEmptyDraft() && !enabled.matches(url)) reasons.push_back("url");
            setReasons(item, reasons);
        }
        rules.push_back(item);
    }
    return rules;
}

json mockRules(const ProxyConfiguration& config, const std::string& url, const std::string& method, bool allowed,
               const std::optional<MockRule>& chosen, bool preflight) {
    json rules = json::array();
    for (const auto& rule : config.mockRules) {
        json item = {{"id", rule.id}, {"urlContains", rule.urlContains}, {"status", rule.statusCode()}};
        bool isChosen = chosen && chosen->id == rule.id;
        // A mock chosen for a CORS preflight is not applied.
        item["applied"] = isChosen && !preflight;
        if (isChosen && preflight) {
            setReasons(item, {"corsPreflight"});  // the preflight answer goes first
        } else if (!isChosen) {
            // anyMethod tests the URL alone. methodsOnly uses the URL as its own text, so only the
            // method list can fail.
            MockRule anyMethod = rule;
            anyMethod.isEnabled = true;
            anyMethod.methods.clear();
            MockRule methodsOnly = rule;
            methodsOnly.isEnabled = true;
            methodsOnly.urlContains = url;
            std::vector<std::string> reasons;
            if (!rule.isEnabled) reasons.push_back("disabled");
            if (!allowed) reasons.push_back("sourceApp");
            if (rule.trimmedURL().empty()) reasons.push_back("emptyURL");
            else if (!anyMethod.matches(url, method)) reasons.push_back("url");
            if (!methodsOnly.matches(url, method)) reasons.push_back("method");
            // When every condition holds but this mock was not chosen, an earlier mock took the
            // request.
            if (reasons.empty()) reasons.push_back("earlierMock");
            setReasons(item, reasons);
        }
        rules.push_back(item);
    }
    return rules;
}

json localFileRules(const ProxyConfiguration& config, const std::string& url, const std::string& method, bool allowed,
                    const LocalFileRule* chosen, const char* earlier) {
    json rules = json::array();
    for (const auto& rule : config.localFileRules) {
        json item = {{"id", rule.id}, {"urlContains", rule.urlContains}, {"path", rule.path}};
        const bool isChosen = chosen && chosen->id == rule.id;
        // A non-null `earlier` means a preflight or a mock answers before any local file.
        item["applied"] = isChosen && !earlier;
        if (isChosen && earlier) {
            setReasons(item, {earlier}); // a preflight or a mock answers first
        } else if (!isChosen) {
            LocalFileRule urlOnly = rule;
            urlOnly.isEnabled = true;
            urlOnly.methods.clear();
            urlOnly.excludeFilter.clear();
            LocalFileRule methodsOnly = rule;
            methodsOnly.isEnabled = true;
            methodsOnly.urlContains = url;
            methodsOnly.excludeFilter.clear();
            std::vector<std::string> reasons;
            if (!rule.isEnabled) reasons.push_back("disabled");
            if (!allowed) reasons.push_back("sourceApp");
            if (text::trimmedView(rule.urlContains).empty()) reasons.push_back("emptyURL");
            else if (!urlOnly.match(url, method)) reasons.push_back("url");
            if (!methodsOnly.match(url, method)) reasons.push_back("method");
            // A URL containing any exclude filter, compared without case, adds excluded once.
            for (const auto& exclude : rule.excludeFilters())
                if (text::containsIgnoringCase(url, exclude)) {
                    reasons.push_back("excluded");
                    break;
                }
            // When every condition holds, the reason names what answered first: the preflight or
            // mock, or otherwise an earlier local file rule.
            if (reasons.empty()) reasons.push_back(earlier ? earlier : "earlierLocalFile");
            setReasons(item, reasons);
        }
        rules.push_back(item);
    }
    return rules;
}

/// Response-stage header rules reach only answers relayed from upstream: a mock, a preflight
/// answer or the proxy's own error answer never carries them.
void markResponseRulesForLocalAnswer(json& data) {
    for (auto& item : data["headerRules"]) {
        // Only applied response-stage rules are changed. Their fields are removed because they are
        // never sent on this answer.
        if (item["stage"] != "response" || !item.value("applied", false)) continue;
        setReasons(item, {"localAnswer"});
        item.erase("fields");
    }
    // The flattened response fields are cleared for the same reason.
    data["responseHeaderRules"] = json::array();
}

CommandOutcome describe(const std::string& url, const std::string& method, const std::optional<std::string>& app,
                        const ProxyConfiguration& config, const URLParts& urlParts) {
    const auto* parts = &urlParts;
    // When the client is not allowed, every rule list below reports sourceApp and no rule is
    // applied.
    bool allowed = SourceAppPolicy::allows(app, config.sourceApps);
    json data = {{"request", {{"url", url}, {"method", method}, {"app", app ? json(*app) : json(nullptr)}}},
                 {"sourceApp", {{"name", app ? json(*app) : json(nullptr)}, {"allowed", allowed},
                                {"selectedApps", SourceAppPolicy::tokens(config.sourceApps)}}}};

    const bool https = parts->scheme == "https";
    const uint16_t port = static_cast<uint16_t>(parts->port.value_or(https ? 443 : 80));
    HTTPRequestHead head;
    head.method = method;
    head.headers.add("Host", Destination(parts->host, port).hostHeaderValue());
    if (https) {
        // An https URL arrives as CONNECT host:port; only intercepted tunnels see the rules.
        bool intercepted = config.interceptHTTPS && port == 443 && config.allowsHTTPSInterceptionSourceApp(app);
        data["https"] = {{"intercepted", intercepted}};
        if (!intercepted) {
            // A port other than 443 is reported as "port"; every other case is reported as
            // "sourceApp".
            data["https"]["reason"] = port != 443 ? "port" : "sourceApp";
            data["outcome"] = "tunnel";
            // The tunnel's upstream proxy is chosen by host alone.
            const auto tunnelProxy = config.upstreamProxyFor(parts->host);
            data["answeredLocally"] = false;
            data["upstream"] = {{"host", parts->host}, {"port", port}, {"tls", true}, {"url", url},
                                {"proxy", tunnelProxy ? json(tunnelProxy->hostPort()) : json(nullptr)}};
            return {data, "HTTPS 请求以隧道透传，规则不适用。"};
        }
        // An intercepted request carries only the path and query, as it would inside the tunnel.
        // Plain http keeps the absolute URL, as in a proxy request line.
        head.uri = pathAndQuery(url);
    } else {
        head.uri = url;
    }

    std::optional<ForwardRequestContext> context;
    std::optional<RequestForwardMatch> best;
    try {
        context = ForwardRequestContext::make(head, config, https, https ? std::optional<std::string>(parts->host) : std::nullopt,
                                              https ? std::optional<uint16_t>(port) : std::nullopt, app, std::nullopt);
        best = firstForwardMatch(config.forwardRuleGroups, url, method);
    } catch (const std::exception& e) {
        // The engine answers such a request itself with 400 and this text; no rule reaches it.
        data["outcome"] = "error";
        data["answeredLocally"] = true;
        data["localAnswer"] = {{"status", 400}, {"body", e.what()}};
        return {data, std::nullopt};
    }
    // The request URL is rebuilt from the head and the destination. For https it replaces the URL
    // that was given in the report.
    const std::string requestUrl = requestURL(head, context->destination, https);
    if (https) data["request"]["url"] = requestUrl;

    HeaderMatchContext matchContext{requestUrl, method, app};
    data["forwardRules"] = forwardRules(config, requestUrl, method, allowed, allowed ? best : std::nullopt);
    data["headerRules"] = headerRules(config, matchContext, allowed);
    data["corsRules"] = corsRules(config, requestUrl, allowed);
    std::optional<MockRule> firstMock;
    if (allowed)
        if (const MockRule* first = firstMockRule(config.mockRules, requestUrl, method)) firstMock = *first;
    bool corsMatched = false;
    // A preflight needs an OPTIONS request and at least one CORS rule that matches for an allowed
    // client.
    for (const auto& rule : config.cors.rules) corsMatched = corsMatched || (allowed && rule.matches(requestUrl));
    const bool preflight = corsMatched && method == "OPTIONS";
    data["mockRules"] = mockRules(config, requestUrl, method, allowed, firstMock, preflight);
    std::optional<LocalFileMatch> localFile;
    if (allowed) localFile = firstLocalFileMatch(config.localFileRules, requestUrl, method);
    // The order of local answers is a preflight first, then a mock, then a local file.
    const char* beforeLocalFile = preflight ? "corsPreflight" : firstMock ? "mock" : nullptr;
    data["localFileRules"] =
        localFileRules(config, requestUrl, method, allowed, localFile ? localFile->rule : nullptr, beforeLocalFile);
    const bool answeredByFile = localFile && !beforeLocalFile;

    // Forwarding is reported only for an allowed client with a best match whose request no local
    // file answers.
    bool forwarded = allowed && best.has_value() && !answeredByFile;
    if (answeredByFile)
        for (auto& item : data["forwardRules"])
            if (item.value("applied", false)) {
                item["applied"] = false;
                setReasons(item, {"localFile"}); // the local file answers in its place
            }
    data["forwarding"] = {{"matched", forwarded}};
    if (forwarded) {
        for (const auto& r : data["forwardRules"])
            if (r.value("applied", false)) data["forwarding"]["rule"] = r;
        data["forwarding"]["matchText"] = best->matchText;
    }
    const auto& d = context->destination;
    // The final URL comes from the engine's destination and rewritten head, with the default port
    // omitted.
    std::string finalURL = std::string(context->upstreamUsesTLS ? "https" : "http") + "://" +
                           urlAuthority(d.host, d.port, context->upstreamUsesTLS) + context->forwardHead.uri;
    data["upstream"] = {{"host", d.host},
                        {"port", d.port},
                        {"tls", context->upstreamUsesTLS},
                        {"target", context->forwardHead.uri},
                        {"url", finalURL},
                        {"headers", headerList(context->forwardHead.headers)},
                        {"proxy", context->upstreamProxy ? json(context->upstreamProxy->hostPort()) : json(nullptr)}};
    if (forwarded) data["forwarding"]["finalURL"] = finalURL;
    data["corsHeaders"] = headerList(context->corsHeaders);
    data["debugHeaders"] = headerList(context->proxyDebugHeaders);
    json responseFields = json::array();
    // Fields of each response header rule are flattened into one list. A rule whose text does not
    // parse adds nothing.
    for (const auto& rule : context->responseHeaders)
        if (auto fields = rule.parsedHeaderFieldsIfValid())
            for (const auto& f : *fields) responseFields.push_back({{"name", f.name}, {"value", f.value}});
    data["responseHeaderRules"] = responseFields;
    // Breakpoints hold what goes upstream and its answer; a local answer never passes them.
    json held = {{"enabled", config.breakpoints.enabled}};
    for (auto stage : {BreakpointStage::request, BreakpointStage::response}) {
        // Each stage reports the first matching breakpoint, or null for a client that is not
        // allowed or a request answered locally.
        const BreakpointRule* rule = allowed && !context->localAnswer()
                                         ? firstBreakpointMatch(config.breakpointRules, requestUrl, method, stage)
                                         : nullptr;
        held[std::string(breakpointStageName(stage))] =
            rule ? json{{"id", rule->id}, {"urlContains", rule->urlContains}} : json(nullptr);
    }
    data["breakpoints"] = held;

    if (const auto answer = context->localAnswer()) {
        // The outcome name comes from the kind of local answer.
        data["outcome"] = std::string(localAnswerOutcome(*answer));
        data["answeredLocally"] = true;
        if (const auto* mock = std::get_if<MockAnswer>(&*answer))
            data["localAnswer"] = {{"status", mock->rule->statusCode()}, {"body", mock->rule->responseBody},
                                   {"mockId", mock->rule->id}};
        else if (const auto* file = std::get_if<LocalFileAnswer>(&*answer)) {
            // The file as the engine would look it up now (read fresh per request).
            auto lookup = lookUpLocalFile(file->rule->path, *file->path);
            int status = lookup.status;
            // For an existing file, the reported status is that of the engine's answer plan for
            // this method with no request headers, not the lookup's 200.
            if (lookup.status == 200)
                status = planFileAnswer(method, {}, lookup.info, MimeTypes::system().contentType(lookup.path)).head.status;
            data["localAnswer"] = {{"status", status},
                                   {"localFileId", file->rule->id},
                                   {"path", lookup.path},
                                   {"exists", lookup.status == 200}};
            if (lookup.status == 200) {
                data["localAnswer"]["size"] = uint64_t(lookup.info.st_size);
                data["localAnswer"]["contentType"] = MimeTypes::system().contentType(lookup.path);
            } else {
                // A missing or unreadable file reports the lookup's message as its body.
                data["localAnswer"]["body"] = lookup.message;
            }
        } else
            data["localAnswer"] = {{"status", 204}};
        // A file answer gets the response-stage rules as a relayed one does.
        if (!std::holds_alternative<LocalFileAnswer>(*answer)) markResponseRulesForLocalAnswer(data);
    } else {
        // "forward": a forwarding rule sends it elsewhere; "direct": it goes to its own host.
        data["outcome"] = forwarded ? "forward" : "direct";
        data["answeredLocally"] = false;
        // The note is added only when there are response header fields to qualify.
        if (!data["responseHeaderRules"].empty())
            data["responseHeaderRulesNote"] = "added to the upstream's response only, not to the proxy's own 502 answer";
    }
    return {data, std::nullopt};
}

/// What the selection does to the client `app`: the selected name that covers it (data.sourceApp.
/// matchedBy) and a sentence saying whether the rules act; the message too when they do not,
/// since that is the usual reason a rule seems to do nothing.
void explainSelection(CommandOutcome& outcome, const std::string& app, const std::string& selection) {
    json& sourceApp = outcome.data["sourceApp"];
    const auto selected = SourceAppPolicy::tokens(selection);
    std::optional<std::string> matchedBy;
    for (const auto& name : selected)
        if (!matchedBy && SourceAppPolicy::allows(app, name)) matchedBy = name;
    sourceApp["matchedBy"] = matchedBy ? json(*matchedBy) : json(nullptr);
    if (selected.empty()) {
        sourceApp["note"] = "Nothing is selected: the rules act for every application, " + app + " included.";
    } else if (matchedBy) {
        sourceApp["note"] = app + " is selected (it contains the selected name \"" + *matchedBy +
                            "\"): the rules act for its requests.";
    } else {
        const std::string note = app + " is not in the application selection (" + selectedAppsText(selection) +
                                 "): no rule acts for its requests. To include it: quorvelctl apps add " + app;
        sourceApp["note"] = note;
        // The note goes in front of any existing message, separated by a space.
        outcome.message = outcome.message ? note + " " + *outcome.message : note;
    }
}

CommandOutcome explain(const Invocation& inv) {
    const std::string url = inv.string("url");
    std::string method = inv.string("method");
    // The method is upper-cased, so "get" is explained as "GET".
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    std::optional<std::string> app;
    // An empty --app counts as no app.
    if (inv.isGiven("app") && !inv.string("app").empty()) app = inv.string("app");

    auto parts = parseAbsoluteURL(url);
    // Only absolute http or https URLs with a host are accepted: a relative URL or an ftp URL is
    // rejected.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        throw CommandError("invalid_argument", "URL must be an absolute http or https URL: " + url, {{"url", url}});
    // A port above 65535 is rejected here, before describe narrows it to 16 bits.
    if (parts->portInvalid || parts->port.value_or(0) > 65535)
        throw CommandError("invalid_argument", "URL has an invalid port: " + url, {{"url", url}});

    ProxyConfiguration config = explainedConfiguration(inv);
    CommandOutcome outcome = describe(url, method, app, config, *parts);
    outcome.data["sourceApp"]["given"] = app.has_value();
    if (app) {
        explainSelection(outcome, *app, config.sourceApps);
        return outcome;
    }
    // When the configuration does not depend on the client's name, a second run would give the
    // same result.
    if (!config.requiresSourceAppMatching()) return outcome;

    // Without --app the result above is that of a selected application (or one the proxy cannot
    // identify). A client outside the selection (curl, when only browsers are selected) gets
    // none of the rules: show its result too. Any name outside a selection of one stand-in name
    // gives exactly the engine's "not selected" decision.
    ProxyConfiguration unselected = config;
    unselected.sourceApps = "quorvel-explain-selected-app";
    CommandOutcome other = describe(url, method, std::string("unselected-client"), unselected, *parts);
    // Only the outcome, whether the request is answered locally, the upstream URL and any https
    // block are kept from the second run.
    json summary = {{"allowed", false}, {"outcome", other.data["outcome"]}, {"answeredLocally", other.data["answeredLocally"]}};
    if (other.data.contains("upstream")) summary["upstream"] = {{"url", other.data["upstream"]["url"]}};
    if (other.data.contains("https")) summary["https"] = other.data["https"];
    outcome.data["unselectedClient"] = summary;
    outcome.data["sourceApp"]["note"] =
        "No --app was given. The result is that of an application in the selection (or one the proxy cannot identify); "
        "an application outside it, such as curl when only browsers are selected, gets data.unselectedClient. "
        "Give --app NAME (the executable name, e.g. curl, firefox) for one client's result.";
    return outcome;
}

} // namespace

void registerExplainCommand(HandlerTable& t) { t["explain"] = explain; }

} // namespace quorvel::ctl
