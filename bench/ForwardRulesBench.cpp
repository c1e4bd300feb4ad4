// Cost of the forwarding decision per request: 100 rows in 10 enabled groups.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VarnockCore/ForwardRules.hpp"

using namespace quorvel;

namespace {

std::vector<ForwardRuleGroup> hundredRows() {
    std::vector<ForwardRuleGroup> groups;
    for (int g = 0; g < 10; ++g) {
        std::vector<ForwardRuleEntry> rows;
        for (int r = 0; r < 10; ++r) {
            const std::string n = std::to_string(g) + "-" + std::to_string(r);
            std::string match = r % 2 ? "https://app" + std::to_string(g) + ".example.com/api/v" + std::to_string(r)
                                      : "/service-" + n + "/";
            rows.emplace_back(Uuid::random(), std::move(match), "http://127.0.0.1:" + std::to_string(3000 + r) + "/api/",
                              r % 3 == 0 ? "GET, POST" : "", r % 4 == 0 ? "healthz, /metrics" : "");
        }
        groups.emplace_back(Uuid::random(), "group " + std::to_string(g), "", std::move(rows), true);
    }
    return groups;
}

// Begins with the prefix of row 3 in group 7, and that row lists GET, so at least one row can
// match.
const std::string kHitURL = "https://app7.example.com/api/v3/users/42?include=profile&fields=name,email";
// Neither its host nor its path begins with any row's match string.
const std::string kMissURL = "https://cdn.other-site.org/assets/app.bundle.js?v=20261212";

void FirstForwardMatchHit(benchmark::State& state) {
    const auto groups = hundredRows();
    for (auto _ : state) benchmark::DoNotOptimize(firstForwardMatch(groups, kHitURL, "GET"));
}
BENCHMARK(FirstForwardMatchHit);

void FirstForwardMatchMiss(benchmark::State& state) {
    const auto groups = hundredRows();
    for (auto _ : state) benchmark::DoNotOptimize(firstForwardMatch(groups, kMissURL, "GET"));
}
BENCHMARK(FirstForwardMatchMiss);

// The same decision with every group parsed again, as without the cache.
void ParseAndMatchEveryRequest(benchmark::State& state) {
    const auto groups = hundredRows();
    for (auto _ : state) {
        // Keeps the longest match; because the comparison is strict, a tie leaves the earlier row
        // in place.
        std::optional<RequestForwardMatch> best;
        for (const auto& group : groups) {
            // parsedRules is called on every iteration, so each group's rows are parsed again for
            // every request.
            for (const auto& rule : group.parsedRules()) {
                auto match = rule.match(kHitURL, "GET");
                if (match && (!best || match->matchLength > best->matchLength)) best = std::move(match);
            }
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(ParseAndMatchEveryRequest);

} // namespace
