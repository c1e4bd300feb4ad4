// Cost of building one request's decision in the engine (ForwardRequestContext::make):
// no rules, against a realistic rule set that does not match the request (10 forwarding
// groups of 100 rows, 20 header, 20 CORS and 20 mock rules), and with matching rules; and the
// choice of the upstream proxy (explicit proxy, 20 no-proxy entries, a host outside them).
#include <benchmark/benchmark.h>

#include "Varnock/ProxyServer/ForwardRequestContext.hpp"

using namespace quorvel;

namespace {

HTTPRequestHead requestHead() {
    return {"GET", "http://127.0.0.1:8080/api/v1/users?id=42", {1, 1},
            {{"Host", "127.0.0.1:8080"}, {"User-Agent", "wrk"}, {"Accept", "*/*"}, {"Connection", "close"}}, {}};
}

// Clears the header rules and source apps so that whatever ProxyConfiguration's defaults hold does
// not count toward the no-rules figure.
ProxyConfiguration emptyConfiguration() {
    ProxyConfiguration configuration;
    configuration.additionalHeaders.clear();
    configuration.sourceApps.clear();
    return configuration;
}

ProxyConfiguration realisticConfiguration(int rowsPerGroup, bool matching) {
    ProxyConfiguration configuration = emptyConfiguration();
    for (int g = 0; g < 10; ++g) {
        std::vector<ForwardRuleEntry> rows;
        for (int r = 0; r < rowsPerGroup; ++r)
            rows.emplace_back(Uuid::random(), "service" + std::to_string(g) + "-" + std::to_string(r) + ".example.test/api",
                              "http://127.0.0.1:" + std::to_string(4000 + r) + "/v" + std::to_string(g));
        // Every group is enabled and has an empty third field.
        configuration.forwardRuleGroups.emplace_back(Uuid::random(), "group", "", rows, true);
    }
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        const std::string scope = matching && i == 0 ? "/api/" : "/only-" + n + "/";
        configuration.additionalHeaders.emplace_back(Uuid::random(), "X-Debug-" + n, "on", "X-Debug-" + n + ": on",
                                                     i % 2 ? HeaderInjectionStage::request : HeaderInjectionStage::response,
                                                     true, HeaderMatchRules{scope, "", ""});
        configuration.cors.rules.push_back(CORSRule{Uuid::random(), matching && i == 0 ? "/api/" : "cors-" + n + ".example.test", true});
        configuration.mockRules.push_back(MockRule{Uuid::random(), "/mock-" + n + "/", "GET", "200", "{}", true});
    }
    return configuration;
}

// Passes the configuration by reference on every call, while RealisticRulesRepeatedURL gives make
// a shared pointer instead.
void run(benchmark::State& state, const ProxyConfiguration& configuration) {
    const auto head = requestHead();
    for (auto _ : state) {
        auto context = ForwardRequestContext::make(head, configuration, false, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt);
        benchmark::DoNotOptimize(context);
    }
}

// As the engine calls it: a shared snapshot, so repeated requests reuse the rule matching.
void RealisticRulesRepeatedURL(benchmark::State& state) {
    // state.range(0) is the number of rows per forwarding group: 10 gives 100 rows and 100 gives
    // 1000.
    auto configuration = std::make_shared<const ProxyConfiguration>(realisticConfiguration(int(state.range(0)), false));
    const auto head = requestHead();
    for (auto _ : state) {
        auto context = ForwardRequestContext::make(head, configuration, false, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt);
        benchmark::DoNotOptimize(context);
    }
}

void NoRules(benchmark::State& state) { run(state, emptyConfiguration()); }

void UpstreamProxyChoice(benchmark::State& state) {
    ProxyConfiguration configuration = emptyConfiguration();
    // Arg 0 leaves the upstream proxy at its default. Arg 1 sets an explicit proxy with 20
    // no-proxy suffixes, .internal-0.example to .internal-19.example, and api.example.com ends
    // with none of them.
    if (state.range(0)) {
        configuration.upstreamProxy = {UpstreamProxySetting::Mode::explicitProxy, "http://proxy.corp.example:3128", {}};
        for (int i = 0; i < 20; ++i) configuration.upstreamProxy.noProxy.push_back(".internal-" + std::to_string(i) + ".example");
    }
    HTTPRequestHead head = requestHead();
    head.uri = "http://api.example.com/api/v1/users?id=42";
    // The Host header changes along with the URI so that both name the same host.
    head.headers.replaceOrAdd("Host", "api.example.com");
    for (auto _ : state) {
        auto context = ForwardRequestContext::make(head, configuration, false, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt);
        benchmark::DoNotOptimize(context);
    }
}
void RealisticRulesNoneMatching(benchmark::State& state) {
    run(state, realisticConfiguration(int(state.range(0)), false));
}
void RealisticRulesSomeMatching(benchmark::State& state) {
    // Static, so the configuration with 10 rows per group and matching rules is built once per
    // process, however often the benchmark runs.
    static const auto configuration = realisticConfiguration(10, true);
    run(state, configuration);
}

} // namespace

BENCHMARK(NoRules);
BENCHMARK(UpstreamProxyChoice)->Arg(0)->Arg(1);
// 100 and then 1000 forwarding rows, each time against the same 60 other rules.
BENCHMARK(RealisticRulesNoneMatching)->Arg(10)->Arg(100);
BENCHMARK(RealisticRulesSomeMatching);
BENCHMARK(RealisticRulesRepeatedURL)->Arg(10)->Arg(100);
