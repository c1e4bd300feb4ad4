#pragma once

// Whether a local firewall is likely to keep phones away from the device port: read from what
// an ordinary user may read (ufw's files; firewalld and nftables through their own commands),
// so the panel and `quorvelctl devices show` can say so instead of failing silently.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct FirewallHint {
    std::string firewall; ///< "ufw", "firewalld" or "nftables"
    /// "blocked" (on, and no rule lets the port in), "open" (a rule does), "unknown" (on, rules not readable).
    std::string state;
    std::string message;  ///< one line for people, with the command that opens the port
};

struct FirewallSources {
    std::filesystem::path etc = "/etc";
    /// Programs, run with a timeout; empty: not looked for.
    std::string firewallCmd = "/usr/bin/firewall-cmd";
    std::string nft = "/usr/sbin/nft";
};

/// The hints for TCP `port`: one per firewall found on; none when nothing seems to stand in the way.
std::vector<FirewallHint> firewallHints(uint16_t port, const FirewallSources& sources = {});

/// Whether `nft list ruleset` output drops input by policy without a rule accepting TCP `port`.
bool nftablesBlocksPort(std::string_view ruleset, uint16_t port);

} // namespace quorvel
