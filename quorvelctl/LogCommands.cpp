// log list / show / follow / clear / export: the running proxy's traffic log, over the session bus.
#include <signal.h>

#include <atomic>
#include <cstdio>

#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "Varnock/ProxyServer/SecretRedaction.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

CommandError busFailure(const ExchangeLogBusError& error) {
    switch (error.kind) {
    case ExchangeLogBusError::Kind::noBus:
    case ExchangeLogBusError::Kind::notRunning:
        return CommandError("proxy_not_running", error.what());
    case ExchangeLogBusError::Kind::notFound: return CommandError("not_found", error.what());
    case ExchangeLogBusError::Kind::failed: break;
    }
    return CommandError("bus_error", error.what());
}

/// Runs `work` against the chosen proxy, turning bus failures into the tool's errors.
template <class Work>
CommandOutcome withProxy(const Invocation& inv, Work work) {
    try {
        std::optional<long> pid;
        if (inv.isGiven("pid")) pid = long(inv.integer("pid"));
        ExchangeLogBusClient client(pid);
        return work(client);
    } catch (const ExchangeLogBusError& error) {
        throw busFailure(error);
    }
}

ExchangeFilter filterOf(const Invocation& inv) {
    ExchangeFilter filter;
    filter.text = inv.optional("filter").value_or("");
    filter.app = inv.optional("app").value_or("");
    if (auto status = inv.optional("status")) {
        filter.statusClass = ExchangeFilter::parseStatusClass(*status);
        if (!filter.statusClass)
            throw CommandError("invalid_argument", "--status takes a class such as 2xx, 4xx or 5xx (0xx: no answer)",
                               {{"status", *status}});
    }
    return filter;
}

/// The summaries after `since` that pass the filter, the newest `limit` of them.
json filteredSummaries(ExchangeLogBusClient& client, uint64_t since, const ExchangeFilter& filter, size_t limit) {
    json all = client.list(since, 0);
    json kept = json::array();
    for (auto& summary : all)
        if (filter.matches(summary)) kept.push_back(std::move(summary));
    if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(limit));
    return kept;
}

CommandOutcome list(const Invocation& inv) {
    auto filter = filterOf(inv);
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        uint64_t since = inv.isGiven("since") ? uint64_t(inv.integer("since")) : 0;
        size_t limit = inv.isGiven("limit") ? size_t(inv.integer("limit")) : 100;
        json summaries = filteredSummaries(client, since, filter, limit);
        if (inv.flag("redact")) redactCredentials(summaries);
        return CommandOutcome{std::move(summaries), std::nullopt};
    });
}

CommandOutcome show(const Invocation& inv) {
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        const uint64_t id = uint64_t(inv.integer("id"));
        json record = client.show(id, inv.flag("bodies"));
        if (inv.flag("messages")) {
            if (record.value("kind", std::string()) != "websocket")
                throw CommandError("invalid_argument", "exchange " + std::to_string(id) + " is not a WebSocket",
                                   {{"id", std::to_string(id)}, {"kind", record.value("kind", std::string())}});
            const uint32_t limit = inv.isGiven("limit") ? uint32_t(inv.integer("limit")) : 0;
            json messages = client.messages(id, limit);
            messages.erase("id");
            messages.erase("kind");
            messages.erase("url");
            record["webSocket"] = std::move(messages);
        }
        if (inv.flag("redact")) redactCredentials(record);
        return CommandOutcome{std::move(record), std::nullopt};
    });
}

CommandOutcome clear(const Invocation& inv) {
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        client.clear();
        return CommandOutcome{{{"cleared", true}}, "请求记录已清空。"};
    });
}

CommandOutcome exportHAR(const Invocation& inv) {
    auto filter = filterOf(inv);
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        std::vector<uint64_t> ids;
        for (const auto& summary : filteredSummaries(client, 0, filter, SIZE_MAX)) ids.push_back(summary["id"]);
        if (ids.empty()) {
            // An empty id list means "everything" to the proxy; nothing matched here.
            ids.push_back(0);
        }
        std::string har = client.exportHAR(ids);
        auto path = inv.optional("har");
        if (inv.flag("redact")) {
            json document = json::parse(har);
            redactCredentials(document);
            if (!path) return CommandOutcome{std::move(document), std::nullopt};
            har = document.dump(2, ' ', false, json::error_handler_t::replace);
        }
        if (!path) return CommandOutcome{json::parse(har), std::nullopt};
        // The file holds cookies and tokens unless redacted: only its owner may read it.
        writePrivateFile(*path, har);
        size_t entries = ids.size() == 1 && ids[0] == 0 ? 0 : ids.size();
        return CommandOutcome{{{"path", *path}, {"entries", entries}}, "已导出 " + std::to_string(entries) + " 条请求记录。"};
    });
}

std::atomic<bool> followStop{false};

CommandOutcome follow(const Invocation& inv) {
    auto filter = filterOf(inv);
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        // Interrupting ends the follow cleanly; the closing envelope still prints.
        struct sigaction action {};
        action.sa_handler = [](int) { followStop = true; };
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        size_t printed = 0;
        auto printLine = [&](const json& value) {
            auto line = QuorvelJSONOutput::encode(value, false);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            ++printed;
        };
        // With --messages: one line per WebSocket message as it passes, instead of the summaries.
        const bool messages = inv.flag("messages");
        try {
            client.follow(
                [&](const json& line) {
                    if (filter.matches(line)) printLine(line);
                },
                followStop, messages ? ExchangeLogBusNames::messageSignalName : ExchangeLogBusNames::signalName);
        } catch (const ExchangeLogBusError& error) {
            if (error.kind != ExchangeLogBusError::Kind::notRunning) throw;
            return CommandOutcome{{{"followed", printed}, {"proxyStopped", true}}, std::nullopt};
        }
        return CommandOutcome{{{"followed", printed}, {"proxyStopped", false}}, std::nullopt};
    });
}

} // namespace

json runningProxyState() {
    try {
        ExchangeLogBusClient client;
        auto status = client.status();
        return {{"running", true}, {"port", status.value("port", 0)}, {"pid", status.value("pid", 0L)},
                {"exchanges", status.value("exchanges", 0)}};
    } catch (const std::exception&) {
        return {{"running", false}};
    }
}

void registerLogCommands(HandlerTable& table) {
    table["log.list"] = list;
    table["log.show"] = show;
    table["log.follow"] = follow;
    table["log.clear"] = clear;
    table["log.export"] = exportHAR;
}

} // namespace quorvel::ctl
