// Cost of the per-request rule decision: forwarding match, source test, CORS, mock and
// header-rule matching for one typical request, over a configuration of realistic size
// (100 forwarding rows in 10 enabled groups, 20 header, 20 CORS and 20 mock rules).

#include <benchmark/benchmark.h>

#include <string>

#include "VarnockCore/ProxyConfiguration.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"

using namespace quorvel;

namespace {

// Shared by all benchmarks: it contains the last forwarding row's match, CORS rule 19's text and
// header rule 0's "/api/v1/", but no "/mockN/" path.
const std::string kURL = "https://app.example.com/api/v1/users/42?include=profile&limit=20";
const std::string kMethod = "GET";
const HeaderFieldPairs kRequestHeaders = {
    {"Host", "app.example.com"},     {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"},
    {"Accept", "application/json"},  {"Origin", "https://app.example.com"},
    {"Accept-Language", "en-US"},    {"Cookie", "session=abcdef0123456789"},
};

// All ten groups are enabled and each row gets its own local port 3000 + index; every third row
// carries "GET, POST" and every fourth "/static/, .map".
ProxyConfiguration makeConfiguration() {
    ProxyConfiguration configuration;
    configuration.sourceApps = "firefox\ngoogle-chrome\nchromium";
    for (int g = 0; g < 10; ++g) {
        std::vector<ForwardRuleEntry> rows;
        for (int r = 0; r < 10; ++r) {
            const std::string n = std::to_string(g * 10 + r);
            // One row in the last group matches the request; the rest name other services.
            const std::string match = (g == 9 && r == 9) ? "app.example.com/api/v1/" : "service" + n + ".example.com/api/";
            rows.emplace_back(Uuid::random(), match, "http://127.0.0.1:" + std::to_string(3000 + g * 10 + r) + "/v1",
                              r % 3 == 0 ? "GET, POST" : "", r % 4 == 0 ? "/static/, .map" : "");
        }
        ForwardRuleGroup group(Uuid::random(), "Group " + std::to_string(g), "", rows, true);
        group.rulesText = group.normalizedRulesText();
        configuration.forwardRuleGroups.push_back(std::move(group));
    }
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        HeaderMatchRules rules;
        // Only even-numbered header rules get a URL condition, and of those only rule 0's appears
        // in kURL; every third rule also lists methods.
        if (i % 2 == 0) rules.urlContains = i == 0 ? "/api/v1/" : "/other" + n + "/";
        if (i % 3 == 0) rules.methods = "GET, POST";
        // Every fourth header rule is for the response stage, the rest for the request stage.
        const auto stage = i % 4 == 0 ? HeaderInjectionStage::response : HeaderInjectionStage::request;
        configuration.additionalHeaders.emplace_back(Uuid::random(), "X-Debug-" + n, "value-" + n,
                                                     "X-Debug-" + n + ": value-" + n + "\nX-Trace-" + n + ": on",
                                                     stage, true, rules);
        // Only rule 19 names the request's host and path.
        configuration.cors.rules.push_back(CORSRule{Uuid::random(), i == 19 ? "app.example.com/api" : "cors" + n + ".test", true});
        // Odd-numbered mock rules are limited to GET; no mock path occurs in kURL.
        configuration.mockRules.push_back(
            MockRule{Uuid::random(), "/mock" + n + "/", i % 2 ? "GET" : "", "200", "{\"mock\":" + n + "}", true});
    }
    return configuration;
}

// What the engine does for one request once the configuration snapshot is in hand.
void decide(const ProxyConfiguration& configuration, const std::optional<std::string>& sourceApp) {
    auto forward = firstForwardMatch(configuration.forwardRuleGroups, kURL, kMethod);
    benchmark::DoNotOptimize(forward);
    const bool allowed = SourceAppPolicy::allows(sourceApp, configuration.sourceApps);
    // A source not listed skips everything after the forwarding match; the benchmarks pass
    // "firefox", which is listed.
    if (!allowed) return;
    std::size_t corsMatches = 0;
    for (const auto& rule : configuration.cors.rules) corsMatches += rule.matches(kURL);
    // The CORS response headers are built only when at least one rule matched.
    if (corsMatches) {
        auto headers = configuration.cors.responseHeaders(kRequestHeaders);
        benchmark::DoNotOptimize(headers);
    }
    const MockRule* mock = firstMockRule(configuration.mockRules, kURL, kMethod);
    benchmark::DoNotOptimize(mock);
    const HeaderMatchContext context{kURL, kMethod, sourceApp};
    std::size_t fields = 0;
    for (const auto& header : configuration.additionalHeaders) {
        if (!header.applies(context)) continue;
        if (auto parsed = header.parsedHeaderFieldsIfValid()) fields += parsed->size();
    }
    benchmark::DoNotOptimize(fields);
}

void BM_RuleDecision(benchmark::State& state) {
    // The configuration is built once, outside the timed loop.
    ProxyConfigurationStore store(makeConfiguration());
    const std::optional<std::string> sourceApp = "firefox";
    for (auto _ : state) {
        // The snapshot is taken inside the loop so its cost is timed as it would be for each
        // request.
        const auto snapshot = store.sharedSnapshot();
        decide(*snapshot, sourceApp);
    }
}
BENCHMARK(BM_RuleDecision);

// The parts on their own, to see where the time goes.
void BM_ForwardMatchOnly(benchmark::State& state) {
    const auto configuration = makeConfiguration();
    for (auto _ : state) benchmark::DoNotOptimize(firstForwardMatch(configuration.forwardRuleGroups, kURL, kMethod));
}
BENCHMARK(BM_ForwardMatchOnly);

void BM_HeaderRulesOnly(benchmark::State& state) {
    const auto configuration = makeConfiguration();
    // The source app is given directly, with no policy check.
    const HeaderMatchContext context{kURL, kMethod, std::string("firefox")};
    for (auto _ : state) {
        std::size_t fields = 0;
        for (const auto& header : configuration.additionalHeaders)
            if (header.applies(context))
                if (auto parsed = header.parsedHeaderFieldsIfValid()) fields += parsed->size();
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(BM_HeaderRulesOnly);

void BM_CORSAndMockOnly(benchmark::State& state) {
    const auto configuration = makeConfiguration();
    for (auto _ : state) {
        std::size_t matches = 0;
        for (const auto& rule : configuration.cors.rules) matches += rule.matches(kURL);
        benchmark::DoNotOptimize(matches);
        // Unlike decide, this builds the response headers on every iteration whether or not a rule
        // matched.
        benchmark::DoNotOptimize(configuration.cors.responseHeaders(kRequestHeaders));
        benchmark::DoNotOptimize(firstMockRule(configuration.mockRules, kURL, kMethod));
    }
}
BENCHMARK(BM_CORSAndMockOnly);

} // namespace
