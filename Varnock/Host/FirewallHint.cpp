#include "Varnock/Host/FirewallHint.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <regex>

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

} // namespace

std::vector<FirewallHint> firewallHints(uint16_t port, const FirewallSources& sources) {
    std::vector<FirewallHint> hints;
    const std::string p = std::to_string(port);

    // ufw: on when ufw.conf says so; its rules file is often readable by root only.
    if (auto conf = readText(sources.etc / "ufw" / "ufw.conf");
        conf && std::regex_search(*conf, std::regex(R"((^|\n)\s*ENABLED\s*=\s*yes)"))) {
        const std::string open = "sudo ufw allow " + p + "/tcp";
        if (auto rules = readText(sources.etc / "ufw" / "user.rules")) {
            const std::regex allows("### tuple ### allow (tcp|any) " + p + " ");
            if (std::regex_search(*rules, allows)) hints.push_back({"ufw", "open", "ufw 已开启，并允许端口 " + p + "。"});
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
        const bool dropsInput = std::regex_search(*ruleset, std::regex(R"(hook input[^;]*;\s*policy drop)"));
        const bool allowsPort = std::regex_search(*ruleset, std::regex("dport (\\{[^}]*\\b" + p + "\\b[^}]*\\}|" + p + "\\b)[^\\n]*accept"));
        if (dropsInput && !allowsPort)
            hints.push_back({"nftables", "blocked",
                             "nftables 的 input 链默认丢弃，且没有放行端口 " + p + " 的规则：手机连不上。开放：sudo nft add rule inet filter input tcp dport " + p + " accept"});
    }
    return hints;
}

} // namespace quorvel
