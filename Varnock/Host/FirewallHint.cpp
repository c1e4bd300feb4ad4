#include "Varnock/Host/FirewallHint.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "Varnock/Host/ProcessRunner.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

/// At most this much of a rules file or a command's output is read.
constexpr size_t maximumRead = 1 << 20;

std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string text(maximumRead, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(file.gcount()));
    return text;
}

/// Runs `program` with `arguments` (no shell) for at most two seconds; its output, or nothing
/// when it cannot run or fails.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& arguments) {
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
    auto result = ProcessRunner::run(program, arguments, {}, {}, std::chrono::seconds(2));
    // firewall-cmd --query-port answers "no" with status 1.
    if (!result.launchError.empty() || result.timedOut || (result.exitStatus != 0 && result.exitStatus != 1))
        return std::nullopt;
    return result.standardOutput.substr(0, maximumRead);
}

// Plain scans rather than std::regex: libstdc++'s matcher recurses per character, and a ruleset
// of a megabyte could run it out of stack.

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trimmedView(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

/// ufw.conf's "ENABLED=yes" (spaces allowed around the sign).
bool ufwEnabled(std::string_view conf) {
    for (auto line : linesOf(conf)) {
        line = trimmedView(line);
        if (!line.starts_with("ENABLED")) continue;
        line = trimmedView(line.substr(7));
        if (line.starts_with("=") && trimmedView(line.substr(1)).starts_with("yes")) return true;
    }
    return false;
}

/// An input chain whose policy drops: "hook input ... ; policy drop".
bool nftDropsInput(std::string_view ruleset) {
    for (size_t at = ruleset.find("hook input"); at != std::string_view::npos; at = ruleset.find("hook input", at + 1)) {
        const size_t semicolon = ruleset.find(';', at);
        if (semicolon == std::string_view::npos) return false;
        if (trimmedView(ruleset.substr(semicolon + 1)).starts_with("policy drop")) return true;
    }
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// `port` as a whole number somewhere in `text`.
bool holdsNumber(std::string_view text, std::string_view port) {
    for (size_t at = text.find(port); at != std::string_view::npos; at = text.find(port, at + 1)) {
        const bool before = at > 0 && isDigit(text[at - 1]);
        const bool after = at + port.size() < text.size() && isDigit(text[at + port.size()]);
        if (!before && !after) return true;
    }
    return false;
}

/// A rule accepting the port: "dport P ... accept" or "dport { ..., P, ... } ... accept".
bool nftAcceptsPort(std::string_view ruleset, std::string_view port) {
    for (auto line : linesOf(ruleset)) {
        for (size_t at = line.find("dport "); at != std::string_view::npos; at = line.find("dport ", at + 1)) {
            std::string_view rest = line.substr(at + 6);
            if (rest.starts_with("{")) {
                const size_t close = rest.find('}');
                if (close == std::string_view::npos) continue;
                if (holdsNumber(rest.substr(1, close - 1), port) && rest.find("accept", close) != std::string_view::npos) return true;
            } else if (rest.starts_with(port) && (rest.size() == port.size() || !isDigit(rest[port.size()])) &&
                       rest.find("accept", port.size()) != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool nftablesBlocksPort(std::string_view ruleset, uint16_t port) {
    return nftDropsInput(ruleset) && !nftAcceptsPort(ruleset, std::to_string(port));
}

std::vector<FirewallHint> firewallHints(uint16_t port, const FirewallSources& sources) {
    std::vector<FirewallHint> hints;
    const std::string p = std::to_string(port);

    // ufw: on when ufw.conf says so; its rules file is often readable by root only.
    if (auto conf = readText(sources.etc / "ufw" / "ufw.conf");
        conf && ufwEnabled(*conf)) {
        const std::string open = "sudo ufw allow " + p + "/tcp";
        if (auto rules = readText(sources.etc / "ufw" / "user.rules")) {
            const bool allows = rules->find("### tuple ### allow tcp " + p + " ") != std::string::npos ||
                                rules->find("### tuple ### allow any " + p + " ") != std::string::npos;
            if (allows) hints.push_back({"ufw", "open", "ufw 已开启，并允许端口 " + p + "。"});
            else hints.push_back({"ufw", "blocked", "ufw 已开启，没有允许端口 " + p + " 的规则：手机连不上。开放：" + open});
        } else {
            hints.push_back({"ufw", "unknown", "ufw 已开启，规则不可读（用 sudo ufw status 查看）；如手机连不上，开放：" + open});
        }
    }

    // firewalld answers ordinary users over D-Bus.
    if (auto state = output(sources.firewallCmd, {"--state"}); state && text::trimmed(*state) == "running") {
        const std::string open = "sudo firewall-cmd --add-port=" + p + "/tcp";
        auto query = output(sources.firewallCmd, {"--query-port=" + p + "/tcp"});
        if (query && text::trimmed(*query) == "yes") hints.push_back({"firewalld", "open", "firewalld 已允许端口 " + p + "。"});
        else if (query && text::trimmed(*query) == "no")
            hints.push_back({"firewalld", "blocked", "firewalld 正在运行，当前区域未开放端口 " + p + "：手机连不上。开放：" + open});
        else hints.push_back({"firewalld", "unknown", "firewalld 正在运行；如手机连不上，开放：" + open});
    }

    // nftables: the ruleset is readable only with privileges; a dropping input chain without the port is a block.
    if (auto ruleset = output(sources.nft, {"list", "ruleset"})) {
        if (nftablesBlocksPort(*ruleset, port))
            hints.push_back({"nftables", "blocked",
                             "nftables 的 input 链默认丢弃，且没有放行端口 " + p + " 的规则：手机连不上。开放：sudo nft add rule inet filter input tcp dport " + p + " accept"});
    }
    return hints;
}

} // namespace quorvel
