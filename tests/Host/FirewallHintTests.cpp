/*
 * Checks the firewall hints against ufw's configuration files in a test-owned folder, and checks
 * how an nftables ruleset text is judged for one TCP port. The ufw test builds its folder step by
 * step, so each expectation depends on the files written before it. The nftables test runs literal
 * rulesets through a table of cases.
 */
#include "Varnock/Host/FirewallHint.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TestPaths.hpp"

using namespace quorvel;

namespace {

// Parent folders are created first so that a nested path such as ufw/ufw.conf can be written into
// a fresh temporary folder. The stream is a temporary, so the text is flushed and the file closed
// before the function returns.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// ufw's own files, as `ufw enable` and `ufw allow 8888/tcp` leave them.
TEST(FirewallHintTests, UfwThatIsOnSaysWhetherARuleLetsThePortIn) {
    test::TempDir etc;
    const FirewallSources sources{etc.path(), "", ""};
    // No hint is expected while there are no ufw files at all, nor after ufw.conf says it is off.
    EXPECT_TRUE(firewallHints(8888, sources).empty());

    write(etc.path() / "ufw/ufw.conf", "# /etc/ufw/ufw.conf\nENABLED=no\nLOGLEVEL=low\n");
    EXPECT_TRUE(firewallHints(8888, sources).empty());

    write(etc.path() / "ufw/ufw.conf", "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n");
    // With ufw enabled but no user.rules, the state is expected to be unknown, and the message
    // still names the allow command for the port that was asked about.
    auto unreadable = firewallHints(8888, sources);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].state, "unknown");
    EXPECT_NE(unreadable[0].message.find("sudo ufw allow 8888/tcp"), std::string::npos);

    write(etc.path() / "ufw/user.rules", "*filter\n### RULES ###\n\n### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n"
                                         "-A ufw-user-input -p tcp --dport 22 -j ACCEPT\n\n### END RULES ###\nCOMMIT\n");
    // Once user.rules exists, its tuple lines decide the answer: a rule for 22 leaves 8888
    // blocked, while 22 itself reads as open.
    auto blocked = firewallHints(8888, sources);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].firewall, "ufw");
    EXPECT_EQ(blocked[0].state, "blocked");
    EXPECT_EQ(firewallHints(22, sources).at(0).state, "open");
    // Port 888 is not 8888.
    write(etc.path() / "ufw/user.rules", "### tuple ### allow tcp 888 0.0.0.0/0 any 0.0.0.0/0 in\n");
    // The port has to match as a whole number: 888 is not taken as a part of 8888.
    EXPECT_EQ(firewallHints(8888, sources).at(0).state, "blocked");
}

TEST(FirewallHintTest, AnNftablesRulesetBlocksThePortOnlyWhenInputDropsWithoutAnAcceptingRule) {
    // Every case except the first starts with this input chain whose policy drops, so only the
    // rules that follow decide the result.
    const std::string dropping = "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n";
    const struct {
        std::string ruleset;
        bool blocked;
    } cases[] = {
        {"table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n\t}\n}\n", false},
        {dropping + "\t\ttcp dport 22 accept\n\t}\n}\n", true},
        {dropping + "\t\ttcp dport 8888 accept\n\t}\n}\n", false},
        {dropping + "\t\ttcp dport { 22, 8888, 9090 } accept\n\t}\n}\n", false},
        {dropping + "\t\ttcp dport { 22, 88880 } accept\n\t}\n}\n", true},
        {dropping + "\t\ttcp dport 88888 accept\n\t}\n}\n", true},
        {dropping + "\t\ttcp dport 8888 drop\n\t}\n}\n", true},
        // A large ruleset is scanned, not matched by a recursive pattern.
        {dropping + std::string(1 << 20, ' ') + "\n", true},
    };
    // Each case asks about port 8888. A set must hold it exactly (88880 does not count), a drop
    // rule does not open it, and a megabyte of spaces must be handled. The first 200 characters of
    // the ruleset identify a failing case.
    for (const auto& c : cases) EXPECT_EQ(nftablesBlocksPort(c.ruleset, 8888), c.blocked) << c.ruleset.substr(0, 200);
}

} // namespace
