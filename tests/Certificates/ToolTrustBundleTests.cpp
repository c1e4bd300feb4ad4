#include "Varnock/Certificates/ToolTrustBundle.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestFiles.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;
using namespace quorvel::test;
namespace fs = std::filesystem;

// Many writers at once (parallel `env` runs) used to share one temporary name: some failed and a
// reader could see a half-written bundle. Two roots in one folder make every refresh a write.
TEST(ToolTrustBundleTest, ParallelRefreshesNeverFailNorShowAPartialBundle) {
    TempDir folder;
    const std::string rootA = "-----BEGIN CERTIFICATE-----\n" + std::string(200000, 'A') + "\n-----END CERTIFICATE-----\n";
    const std::string rootB = "-----BEGIN CERTIFICATE-----\n" + std::string(150000, 'B') + "\n-----END CERTIFICATE-----\n";
    const fs::path a = writeFile(folder.path() / "a.pem", rootA);
    const fs::path b = writeFile(folder.path() / "b.pem", rootB);
    const fs::path bundle = folder.path() / ToolTrustBundle::fileName;

    std::atomic<int> failures{0}, partial{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            std::string seen = fileBytes(bundle);
            if (!seen.empty() && !(seen.ends_with(rootA) || seen.ends_with(rootB))) ++partial;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                try {
                    if (ToolTrustBundle::refresh((t + i) % 2 ? a : b) != bundle) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(partial, 0);
    // No temporary file is left beside the bundle.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "a.pem" || name == "b.pem" || name == ToolTrustBundle::fileName ||
                    name == ToolTrustBundle::lockFileName)
            << name;
    }
}
