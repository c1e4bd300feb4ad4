/*
 * Checks what the status and ca commands report for an isolated home. status gives per-list rule
 * totals, whether a CA exists and whether the system proxy is applied, plus resource and file
 * locations. It also lists copies of unreadable stored lists that a save kept. The CA test walks a
 * root through ensure, trust, untrust and delete, checking the file on disk at each step.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "VarnockCore/QuorvelDefaults.hpp"

#include "CliHarness.hpp"

using namespace quorvel::test;
namespace fs = std::filesystem;

// Two cors rules, one added disabled, give total 2 and enabled 1. The two-line forward import
// gives 2 rows.
TEST(StatusCommandTest, CountsRulesAndNamesItsFiles) {
    IsolatedHome home;
    expectOk(runCli({"cors", "add", "--url-contains", "a"}));
    expectOk(runCli({"cors", "add", "--url-contains", "b", "--disabled"}));
    expectOk(runCli({"forward", "import", "--text", "a.com http://127.0.0.1:1\nb.com http://127.0.0.1:2"}));
    auto data = expectOk(runCli({"status"}));
    EXPECT_EQ(data["configuration"]["corsRules"], (nlohmann::json{{"total", 2}, {"enabled", 1}}));
    EXPECT_EQ(data["configuration"]["forwardRuleGroups"]["rows"], 2);
    EXPECT_EQ(data["certificateAuthority"]["exists"], false);
    EXPECT_EQ(data["systemProxy"]["applied"], false);
    // The resource directory is QuorvelAI beside the binaries, and the configuration file lies two
    // directory levels below the isolated config home.
    EXPECT_EQ(fs::path(data["resourceDirectory"].get<std::string>()), binDir() / "QuorvelAI");
    EXPECT_EQ(fs::path(data["configurationFile"].get<std::string>()).parent_path().parent_path(), home.configHome());
}

TEST(StatusCommandTest, ReportsTheCopyOfAnUnreadableListKeptByASave) {
    IsolatedHome home;
    EXPECT_EQ(expectOk(runCli({"status"}))["unreadableListCopies"], nlohmann::json::array());
    const std::string broken = "[{\"urlContains\": ";
    // Writes bytes that are not valid JSON straight into the corsRules key. The next save keeps a
    // copy of them, and status then lists that copy.
    quorvel::QuorvelDefaults::appDefaults()->set("corsRules", quorvel::DefaultsData(broken.begin(), broken.end()));
    expectOk(runCli({"cors", "add", "--url-contains", "a"}));
    auto copies = expectOk(runCli({"status"}))["unreadableListCopies"];
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream copy(copies[0].get<std::string>(), std::ios::binary);
    // The copy holds exactly the broken bytes.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), broken);
}

TEST(CACommandTest, EnsureStatusAndDelete) {
    IsolatedHome home;
    auto before = expectOk(runCli({"ca", "status"}));
    EXPECT_EQ(before["exists"], false);
    EXPECT_EQ(fs::path(before["rootDirectory"].get<std::string>()), home.dataHome() / "quorvel" / "Certificates");

    auto ensured = expectOk(runCli({"ca", "ensure"}));
    EXPECT_EQ(ensured["exists"], true);
    EXPECT_TRUE(fs::exists(ensured["certificatePath"].get<std::string>()));
    EXPECT_EQ(ensured["trusted"], false);  // a fresh root is not in the system store
    // A second ensure reuses the existing root, so the certificate path does not change.
    EXPECT_EQ(expectOk(runCli({"ca", "ensure"}))["certificatePath"], ensured["certificatePath"]);  // idempotent

    // --user and --system together are a usage error, exit 2.
    expectError(runCli({"ca", "trust", "--user", "--system"}), "usage", 2);
    // Every entry in one step, each named; a second run finds none.
    expectOk(runCli({"ca", "trust", "--user"}));
    // untrust --all removes every trust entry in one step. Here there is one, named "nss:" plus
    // the user NSS database under the home's .pki/nssdb.
    auto untrusted = runCli({"ca", "untrust", "--all"});
    auto removed = expectOk(untrusted)["removed"];
    EXPECT_EQ(removed, nlohmann::json::array({"nss:" + (home.root() / ".pki" / "nssdb").string()})) << untrusted.standardOutput;
    EXPECT_EQ(expectOk(runCli({"ca", "untrust", "--all"}))["removed"], nlohmann::json::array());
    EXPECT_EQ(expectOk(runCli({"ca", "delete"}))["exists"], false);
    // delete removes the certificate file from disk.
    EXPECT_FALSE(fs::exists(ensured["certificatePath"].get<std::string>()));
}
