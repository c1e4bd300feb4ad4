// upstream …: how the proxy reaches upstreams — extra CA files, loopback certificates, and the
// proxy behind ours.
#include <filesystem>

#include "Varnock/Host/SystemProxyController.hpp"
#include "VarnockCore/Text.hpp"
#include "VarnockCore/UpstreamSettings.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// Builds the report that show and every change return. Missing trust or proxy sections fall back
// to default-constructed values. The active proxy follows the mode: explicit parses the stored
// URL, systemPrevious reuses the manual proxy recorded before ours, and none leaves it empty,
// which is reported as null.
json settingsJSON(const QuorvelConfigurationSnapshot& snapshot) {
    const UpstreamTrust trust = snapshot.upstreamTrust.value_or(UpstreamTrust{});
    const UpstreamProxySetting proxy = snapshot.upstreamProxy.value_or(UpstreamProxySetting{});
    // Read from the application defaults, not from the snapshot, so it reflects the desktop rather
    // than the edited configuration.
    const auto previous = previousManualProxy(*QuorvelDefaults::appDefaults());
    // What a request to a host outside the no-proxy list goes through right now.
    std::optional<UpstreamProxyAddress> active;
    if (proxy.mode == UpstreamProxySetting::Mode::explicitProxy) active = parseUpstreamProxyURL(proxy.url);
    else if (proxy.mode == UpstreamProxySetting::Mode::systemPrevious) active = previous;
    return {{"trust", trust},
            {"proxy", proxy},
            {"previousSystemProxy", previous ? json(previous->hostPort()) : json(nullptr)},
            {"activeProxy", active ? json(active->hostPort()) : json(nullptr)}};
}

// Wraps a mutation and a success message into a command handler. The editor runs the mutation on
// the loaded snapshot, then the second callback builds both the message and the JSON from the
// edited snapshot.
Handler settingsChange(std::function<void(QuorvelConfigurationSnapshot&, const Invocation&)> change,
                       std::function<std::string(const QuorvelConfigurationSnapshot&)> message) {
    return [change, message](const Invocation& inv) {
        ConfigurationEditor editor;
        std::string text;
        auto outcome = editor.edit(
            [&](QuorvelConfigurationSnapshot& s) {
                // Both sections are created up front so every change lambda can dereference
                // upstreamTrust and upstreamProxy without checking.
                if (!s.upstreamTrust) s.upstreamTrust = UpstreamTrust{};
                if (!s.upstreamProxy) s.upstreamProxy = UpstreamProxySetting{};
                change(s, inv);
            },
            [&](const QuorvelConfigurationSnapshot& s) {
                text = message(s);
                return settingsJSON(s);
            });
        // The handler's message comes first and any message the editor produced is appended
        // directly after it.
        if (!outcome.message) outcome.message = text;
        else outcome.message = text + outcome.message.value();
        return outcome;
    };
}

// Resolves against the current working directory and normalizes lexically, so "certs/../ca.pem"
// run from /home/u becomes /home/u/ca.pem; symlinks are not followed. A resolution error becomes
// invalid_argument carrying the path as given.
std::string absolutePath(const std::string& given) {
    std::error_code error;
    auto path = std::filesystem::absolute(given, error);
    if (error) throw CommandError("invalid_argument", "无法解析路径：" + given + "。", {{"file", given}});
    return path.lexically_normal().string();
}

std::string proxySummary(const UpstreamProxySetting& proxy) {
    switch (proxy.mode) {
    case UpstreamProxySetting::Mode::none: return "上游请求直接连接。";
    case UpstreamProxySetting::Mode::explicitProxy: return "上游请求经由代理 " + proxy.url + "。";
    case UpstreamProxySetting::Mode::systemPrevious: return "上游请求经由应用本代理之前的系统手动代理（如有）。";
    }
    // Reached only for a mode value outside the enumerators.
    return {};
}

} // namespace

void registerUpstreamCommands(HandlerTable& t) {
    // Read-only: it loads the stored rules and reports them without going through an edit.
    t["upstream.show"] = [](const Invocation&) {
        ConfigurationEditor editor;
        return CommandOutcome{settingsJSON(editor.loadRules()), std::nullopt};
    };
    t["upstream.ca.add"] = settingsChange(
        [](QuorvelConfigurationSnapshot& s, const Invocation& inv) {
            const std::string path = absolutePath(inv.string("file"));
            try {
                // The file is checked before it is stored; the settings error is rethrown as
                // invalid_argument with the resolved path.
                checkCAFile(path);
            } catch (const UpstreamSettingsError& error) {
                throw CommandError("invalid_argument", error.what(), {{"file", path}});
            }
            auto& files = s.upstreamTrust->caFiles;
            // Compared by normalized absolute path, so adding the same file twice, even through
            // different relative paths, keeps one entry.
            if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
        },
        [](const QuorvelConfigurationSnapshot&) { return std::string("已加入上游信任的 CA 文件。"); });
    t["upstream.ca.remove"] = settingsChange(
        [](QuorvelConfigurationSnapshot& s, const Invocation& inv) {
            const std::string path = absolutePath(inv.string("file"));
            auto& files = s.upstreamTrust->caFiles;
            // The normalized path is tried first and the text as typed second, so an entry stored
            // in another form can still be removed. The second erase runs only when the first
            // removed nothing, and not_found is raised only when neither matched.
            if (std::erase(files, path) == 0 && std::erase(files, inv.string("file")) == 0)
                throw CommandError("not_found", "上游信任里没有这个 CA 文件：" + path + "。", {{"file", path}});
        },
        [](const QuorvelConfigurationSnapshot&) { return std::string("已从上游信任中移除 CA 文件。"); });
    // Setting the flag is idempotent; repeating the command just rewrites true.
    t["upstream.loopback-certificates.accept"] = settingsChange(
        [](QuorvelConfigurationSnapshot& s, const Invocation&) { s.upstreamTrust->acceptLoopbackCertificates = true; },
        [](const QuorvelConfigurationSnapshot&) {
            return std::string("已开启：接受回环地址（localhost、127.0.0.0/8、::1）上游的任何证书。");
        });
    t["upstream.loopback-certificates.refuse"] = settingsChange(
        [](QuorvelConfigurationSnapshot& s, const Invocation&) { s.upstreamTrust->acceptLoopbackCertificates = false; },
        [](const QuorvelConfigurationSnapshot&) { return std::string("已关闭：回环地址上游的证书照常校验。"); });
    t["upstream.proxy.set"] = settingsChange(
        [](QuorvelConfigurationSnapshot& s, const Invocation& inv) {
            auto& proxy = *s.upstreamProxy;
            // The mode is required. The URL is replaced only when --url is given, so switching
            // back to explicit reuses the stored URL.
            const auto mode = upstreamProxyModeNamed(inv.string("mode"));
            if (!mode) throw CommandError("invalid_argument", "未知的模式：" + inv.string("mode") + "。");
            proxy.mode = *mode;
            if (inv.isGiven("url")) proxy.url = inv.string("url");
            if (proxy.mode == UpstreamProxySetting::Mode::explicitProxy) {
                // A blank or whitespace-only URL is rejected before parsing.
                if (text::trimmed(proxy.url).empty())
                    throw CommandError("invalid_argument", "模式 explicit 需要 --url http://主机:端口。");
                try {
                    proxy.url = "http://" + parseUpstreamProxyURL(proxy.url).hostPort();
                } catch (const UpstreamSettingsError& error) {
                    // The error report carries the masked form of the URL rather than the raw
                    // text.
                    throw CommandError("invalid_argument", error.what(), {{"url", maskedProxyURL(proxy.url)}});
                }
            }
            if (inv.isGiven("noProxy")) {
                // A given list replaces the whole stored list. The first entry with a problem
                // aborts the command and names that entry.
                proxy.noProxy = parseNoProxyList(inv.string("noProxy"));
                for (const auto& entry : proxy.noProxy)
                    if (auto problem = noProxyEntryProblem(entry))
                        throw CommandError("invalid_argument", *problem, {{"noProxy", entry}});
            }
        },
        [](const QuorvelConfigurationSnapshot& s) { return proxySummary(s.upstreamProxy.value_or(UpstreamProxySetting{})); });
}

} // namespace quorvel::ctl
