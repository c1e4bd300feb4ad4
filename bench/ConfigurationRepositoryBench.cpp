// Cost of the repository's round trips on a sizeable rule set: the app loads on every change
// notification and saves after every edit; the tool exports and imports.
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace quorvel;

namespace {

// Builds 100 forwarding rules in 20 groups of 5, 50 header rules and 20 mock rules with 512-byte
// bodies, so every round trip carries a realistic amount of data.
QuorvelConfigurationSnapshot sizeableSnapshot() {
    QuorvelConfigurationSnapshot snapshot;
    for (int g = 0; g < 20; ++g) {
        ForwardRuleGroup group;
        group.name = "group " + std::to_string(g);
        for (int r = 0; r < 5; ++r)
            group.rules.push_back(ForwardRuleEntry(Uuid::random(), "/api/" + std::to_string(g) + "/" + std::to_string(r),
                                                   "http://127.0.0.1:3000/v" + std::to_string(r), "GET, POST",
                                                   "/health"));
        snapshot.forwardRuleGroups.push_back(group);
    }
    for (int h = 0; h < 50; ++h)
        snapshot.headerRules.push_back(HTTPHeader(Uuid::random(), "X-Test-" + std::to_string(h), "value"));
    for (int m = 0; m < 20; ++m)
        snapshot.mockRules.push_back(MockRule{Uuid::random(), "/mock/" + std::to_string(m), "GET", "200",
                                              std::string(512, 'x'), true});
    snapshot.sourceApps = "firefox\nchromium";
    return snapshot;
}

struct Setup {
    Setup() {
        // The process id in the name keeps two benchmark runs at once from sharing a folder.
        directory = std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        ::setenv("XDG_CONFIG_HOME", directory.c_str(), 1);
        repository = std::make_unique<QuorvelConfigurationRepository>(
            QuorvelDefaults::appDefaults(),
            std::make_shared<QuorvelNotificationCenter>("unix:path=" + (directory / "no-bus").string()));
        // Saved once here so that load and export read the sizeable rule set rather than an empty
        // one.
        repository->saveSnapshot(sizeableSnapshot(), false);
    }
    ~Setup() { std::filesystem::remove_all(directory); }
    std::filesystem::path directory;
    std::unique_ptr<QuorvelConfigurationRepository> repository;
};

// A function-local static: the first benchmark that needs it builds it, and the others share it;
// its destructor removes the folder at exit.
Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_LoadConfiguration(benchmark::State& state) {
    auto& repository = *setup().repository;
    for (auto _ : state) benchmark::DoNotOptimize(repository.loadConfiguration());
}
BENCHMARK(BM_LoadConfiguration)->Unit(benchmark::kMicrosecond);

void BM_NormalizeSnapshot(benchmark::State& state) {
    // Normalization works on an in-memory snapshot and does not touch the repository or setup().
    auto snapshot = sizeableSnapshot();
    for (auto _ : state) benchmark::DoNotOptimize(QuorvelConfigurationValidator::normalizedSnapshot(snapshot));
}
BENCHMARK(BM_NormalizeSnapshot)->Unit(benchmark::kMicrosecond);

void BM_ExportSnapshot(benchmark::State& state) {
    auto& repository = *setup().repository;
    for (auto _ : state) benchmark::DoNotOptimize(repository.exportSnapshot());
}
BENCHMARK(BM_ExportSnapshot)->Unit(benchmark::kMicrosecond);

// Includes two fsyncs: dominated by the disk.
void BM_SaveSnapshot(benchmark::State& state) {
    auto& repository = *setup().repository;
    // Loaded once outside the loop; each iteration writes the same snapshot back.
    auto snapshot = repository.loadSnapshot();
    for (auto _ : state) repository.saveSnapshot(snapshot, false);
}
// Fixed at 20 iterations because each save takes milliseconds.
BENCHMARK(BM_SaveSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
