// Leaf certificate costs: a first mint (two openssl runs), a reuse of leaf files from disk
// (a fresh process start), and a cache hit (every CONNECT after the first).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Varnock/Certificates/CertificateAuthority.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable
        // buffer, hence the std::string and its data().
        std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    // The folder is removed with everything inside when the benchmark function returns.
    ~ScratchFolder() { fs::remove_all(path); }
};

void FirstMint(benchmark::State& state) {
    ScratchFolder folder;
    CertificateAuthority authority(folder.path / "Certificates");
    // The root is created before the loop, so only leaf minting is timed.
    authority.ensureRootCA();
    int host = 0;
    for (auto _ : state) {
        // A new name on each iteration (host0.test, host1.test and so on) makes every call a first
        // mint rather than a cache hit.
        benchmark::DoNotOptimize(authority.signedCertificate("host" + std::to_string(host++) + ".test"));
    }
}
// Fixed at 12 iterations because each one mints a leaf.
BENCHMARK(FirstMint)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

void ReuseFromDisk(benchmark::State& state) {
    ScratchFolder folder;
    {
        CertificateAuthority authority(folder.path / "Certificates");
        // Writes the leaf files to disk; this authority is destroyed at the closing brace.
        authority.signedCertificate("www.example.com");
    }
    for (auto _ : state) {
        // Each iteration builds a new authority over the same folder, as a new process would, and
        // finds the leaf already on disk.
        CertificateAuthority authority(folder.path / "Certificates");
        benchmark::DoNotOptimize(authority.signedCertificate("www.example.com"));
    }
}
BENCHMARK(ReuseFromDisk)->Unit(benchmark::kMicrosecond);

void CachedLookup(benchmark::State& state) {
    ScratchFolder folder;
    CertificateAuthority authority(folder.path / "Certificates");
    authority.signedCertificate("www.example.com");
    for (auto _ : state) {
        benchmark::DoNotOptimize(authority.cachedSignedCertificate("api.example.com"));
    }
}
BENCHMARK(CachedLookup)->Unit(benchmark::kNanosecond);

} // namespace
