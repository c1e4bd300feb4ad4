// log list / show / follow / clear / export / replay / diff / wait / import, and request: the running
// proxy's traffic log, over the session bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "Varnock/ProxyServer/ExchangeWorkbench.hpp"
#include "Varnock/ProxyServer/RequestInjection.hpp"
#include "Varnock/ProxyServer/SecretRedaction.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

// noBus and notRunning both become proxy_not_running; failed, or any kind the switch does not
// return for, falls through to bus_error.
CommandError exchangeLogBusFailure(const ExchangeLogBusError& error) {
    switch (error.kind) {
    case ExchangeLogBusError::Kind::noBus:
    case ExchangeLogBusError::Kind::notRunning:
        return CommandError("proxy_not_running", error.what());
    case ExchangeLogBusError::Kind::notFound: return CommandError("not_found", error.what());
    case ExchangeLogBusError::Kind::timeout: return CommandError("timeout", error.what());
    case ExchangeLogBusError::Kind::bodyCut: return CommandError("body_cut", error.what());
    case ExchangeLogBusError::Kind::invalid: return CommandError("invalid_argument", error.what());
    case ExchangeLogBusError::Kind::failed: break;
    }
    return CommandError("bus_error", error.what());
}

namespace {

/// Runs `work` against the chosen proxy, turning bus failures into the tool's errors.
template <class Work>
CommandOutcome withProxy(const Invocation& inv, Work work) {
    // Constructing the client sits inside the try, so an ExchangeLogBusError raised while reaching
    // the proxy is mapped the same way as one thrown by work.
    try {
        std::optional<long> pid;
        // --pid picks one proxy process; without it the client is given an empty optional.
        if (inv.isGiven("pid")) pid = long(inv.integer("pid"));
        ExchangeLogBusClient client(pid);
        return work(client);
    } catch (const ExchangeLogBusError& error) {
        throw exchangeLogBusFailure(error);
    }
}

// Missing --filter and --app become empty strings; a --status that does not parse as a class fails
// here, before any bus call is made.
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
    // Fetches from since, with 0 as the list call's second argument, and filters on this side, so
    // the limit counts matches rather than raw summaries.
    json all = client.list(since, 0);
    json kept = json::array();
    for (auto& summary : all)
        if (filter.matches(summary)) kept.push_back(std::move(summary));
    // Keeps the tail: with 250 matches and a limit of 100, the first 150 are erased and the last
    // 100 remain.
    if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(limit));
    return kept;
}

CommandOutcome list(const Invocation& inv) {
    auto filter = filterOf(inv);
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        // since defaults to 0 and limit to 100.
        uint64_t since = inv.isGiven("since") ? uint64_t(inv.integer("since")) : 0;
        size_t limit = inv.isGiven("limit") ? size_t(inv.integer("limit")) : 100;
        json summaries;
        // An empty --search string falls back to the plain listing below.
        if (auto text = inv.optional("search"); text && !text->empty()) {
            // The proxy searches headers and bodies it holds; the filters then apply here.
            summaries = json::array();
            for (auto& summary : client.search(*text, inv.optional("in").value_or("all"), since, 0))
                if (filter.matches(summary)) summaries.push_back(std::move(summary));
            // Same tail trim as filteredSummaries, applied after the local filter.
            if (summaries.size() > limit) summaries.erase(summaries.begin(), summaries.end() - std::ptrdiff_t(limit));
        } else {
            summaries = filteredSummaries(client, since, filter, limit);
        }
        // Redaction runs after filtering and trimming, so the filters see the unredacted values.
        if (inv.flag("redact")) redactCredentials(summaries);
        return CommandOutcome{std::move(summaries), std::nullopt};
    });
}

CommandOutcome show(const Invocation& inv) {
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        const uint64_t id = uint64_t(inv.integer("id"));
        json record = client.show(id, inv.flag("bodies"));
        // --messages needs a WebSocket record; the kind is read from the record the proxy just
        // returned, and an absent kind counts as not a WebSocket.
        if (inv.flag("messages")) {
            if (record.value("kind", std::string()) != "websocket")
                throw CommandError("invalid_argument", "exchange " + std::to_string(id) + " is not a WebSocket",
                                   {{"id", std::to_string(id)}, {"kind", record.value("kind", std::string())}});
            // Without --limit, 0 is passed to messages as is.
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
        // since 0 and a SIZE_MAX limit keep every matching summary, so the export covers all
        // matches.
        for (const auto& summary : filteredSummaries(client, 0, filter, SIZE_MAX)) ids.push_back(summary["id"]);
        if (ids.empty()) {
            // An empty id list means "everything" to the proxy; nothing matched here.
            ids.push_back(0);
        }
        std::string har = client.exportHAR(ids);
        auto path = inv.optional("har");
        // With --redact the HAR is parsed and redacted, then either returned as JSON or serialized
        // again with two-space indentation, replacing invalid UTF-8 instead of throwing.
        if (inv.flag("redact")) {
            json document = json::parse(har);
            redactCredentials(document);
            if (!path) return CommandOutcome{std::move(document), std::nullopt};
            har = document.dump(2, ' ', false, json::error_handler_t::replace);
        }
        // Without a --har path the HAR is printed as JSON instead of written to a file.
        if (!path) return CommandOutcome{json::parse(har), std::nullopt};
        // The file holds cookies and tokens unless redacted: only its owner may read it.
        writePrivateFile(*path, har);
        // The placeholder id counts as no entries: ids {0} reports 0, ids {4, 7, 9} reports 3.
        size_t entries = ids.size() == 1 && ids[0] == 0 ? 0 : ids.size();
        return CommandOutcome{{{"path", *path}, {"entries", entries}}, "已导出 " + std::to_string(entries) + " 条请求记录。"};
    });
}

// Lives at file scope so the captureless signal handler can reach it; it is only ever set to true.
std::atomic<bool> followStop{false};

CommandOutcome follow(const Invocation& inv) {
    auto filter = filterOf(inv);
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        // Interrupting ends the follow cleanly; the closing envelope still prints.
        struct sigaction action {};
        // A captureless lambda converts to the plain function pointer that sa_handler needs.
        action.sa_handler = [](int) { followStop = true; };
        // SIGINT and SIGTERM both set the stop flag, so follow returns with its count instead of
        // the process ending mid-stream.
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        size_t printed = 0;
        // Each value is written with its newline and flushed at once, so a reader on a pipe sees
        // every line as it happens.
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
            // Blocks until followStop is set or the bus fails, calling the lambda for each
            // incoming line; the last argument chooses whether summaries or WebSocket messages are
            // listened to.
            client.follow(
                [&](const json& line) {
                    if (filter.matches(line)) printLine(line);
                },
                followStop, messages ? ExchangeLogBusNames::messageSignalName : ExchangeLogBusNames::signalName);
        } catch (const ExchangeLogBusError& error) {
            // A proxy that stops mid-follow is an ordinary end and is reported with the count so
            // far; every other bus error goes on to withProxy for mapping.
            if (error.kind != ExchangeLogBusError::Kind::notRunning) throw;
            return CommandOutcome{{{"followed", printed}, {"proxyStopped", true}}, std::nullopt};
        }
        return CommandOutcome{{{"followed", printed}, {"proxyStopped", false}}, std::nullopt};
    });
}

// MARK: Sending requests

std::string base64Of(const std::string& bytes) { return base64Encode(DefaultsData(bytes.begin(), bytes.end())); }

/// The request body given by --body or --body-file (at most the log's 1 MiB cap).
std::optional<std::string> givenBody(const Invocation& inv) {
    if (inv.isGiven("body") && inv.isGiven("bodyFile"))
        throw CommandError("invalid_argument", "give --body or --body-file, not both");
    // Requires isGiven as well as a value, so only a --body given on the command line counts.
    if (auto text = inv.optional("body"); text && inv.isGiven("body")) return *text;
    auto path = inv.optional("bodyFile");
    if (!path || !inv.isGiven("bodyFile")) return std::nullopt;
    // The buffer holds one byte past the cap, so an oversize file is caught without reading all of
    // it: a 2 MiB file fills 1048577 bytes and fails, a file of exactly 1048576 bytes passes.
    constexpr size_t cap = 1u << 20;
    std::ifstream file(*path, std::ios::binary);
    if (!file) throw CommandError("read_failed", "cannot read " + *path, {{"path", *path}});
    std::string body(cap + 1, '\0');
    file.read(body.data(), std::streamsize(body.size()));
    // gcount is the number of bytes actually read, so shorter files shrink the buffer to their
    // length; an empty file yields an empty body that is still sent.
    body.resize(size_t(file.gcount()));
    if (body.size() > cap)
        throw CommandError("invalid_argument", "the body file is larger than the traffic log's 1 MiB cap", {{"path", *path}});
    return body;
}

/// The edits (or the request from nothing) as the proxy's SendRequest takes them.
json requestOf(const Invocation& inv) {
    json request = json::object();
    // Only explicitly given options enter the request, so the proxy receives just the fields to
    // set.
    if (auto method = inv.optional("method"); method && inv.isGiven("method")) request["method"] = *method;
    if (auto url = inv.optional("url"); url && inv.isGiven("url")) request["url"] = *url;
    if (auto app = inv.optional("asApp"); app && inv.isGiven("asApp")) request["app"] = *app;
    auto set = json::array();
    for (const auto& line : inv.all("setHeader")) {
        // "X-Key:  abc" becomes name "X-Key" and value "abc": leading spaces and tabs go, trailing
        // ones stay, and a value of only blanks becomes empty; a missing colon or one at position
        // 0 is rejected.
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            throw CommandError("invalid_argument", "--set-header takes \"Name: value\", got \"" + line + "\"", {{"header", line}});
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        set.push_back({{"name", line.substr(0, colon)}, {"value", value}});
    }
    if (!set.empty()) request["setHeaders"] = std::move(set);
    auto removed = inv.all("removeHeader");
    if (!removed.empty()) request["removeHeaders"] = removed;
    // The body travels base64-encoded so arbitrary bytes fit in the JSON request.
    if (auto body = givenBody(inv)) request["bodyBase64"] = base64Of(*body);
    return request;
}

/// Sends `request` `count` times, one after another, and lists the new exchanges.
CommandOutcome sendRepeatedly(const Invocation& inv, const json& request) {
    // count defaults to 1; zero or a negative count sends nothing and reports sent 0.
    const int64_t count = inv.isGiven("count") ? inv.integer("count") : 1;
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        json exchanges = json::array();
        for (int64_t i = 0; i < count; ++i) {
            try {
                // Sends one at a time, each after the previous answer has arrived.
                exchanges.push_back(client.sendRequest(request));
            } catch (const ExchangeLogBusError& error) {
                auto failure = exchangeLogBusFailure(error);
                // The error records how many sends succeeded before the failing one, so a failure
                // on the third send carries sent "2"; the exchanges already made are not returned.
                failure.details["sent"] = std::to_string(i);
                throw failure;
            }
        }
        const std::string message = "已发送 " + std::to_string(exchanges.size()) + " 个请求。";
        return CommandOutcome{{{"sent", exchanges.size()}, {"exchanges", std::move(exchanges)}}, message};
    });
}

CommandOutcome replay(const Invocation& inv) {
    json request = requestOf(inv);
    // replayOf carries the logged exchange's id alongside the edits built by requestOf.
    request["replayOf"] = uint64_t(inv.integer("id"));
    return sendRepeatedly(inv, request);
}

// The same request without replayOf, built only from the given options.
CommandOutcome compose(const Invocation& inv) { return sendRepeatedly(inv, requestOf(inv)); }

CommandOutcome diff(const Invocation& inv) {
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        // Both exchanges are fetched with bodies, so the comparison covers them too.
        json a = client.show(uint64_t(inv.integer("a")), true);
        json b = client.show(uint64_t(inv.integer("b")), true);
        // Redaction happens before comparing, so the result holds no raw credentials from either
        // side.
        if (inv.flag("redact")) {
            redactCredentials(a);
            redactCredentials(b);
        }
        return CommandOutcome{compareExchangeJSON(a, b), std::nullopt};
    });
}

CommandOutcome wait(const Invocation& inv) {
    auto filter = filterOf(inv);
    const auto method = inv.optional("method");
    // The deadline defaults to 60 seconds.
    const int64_t seconds = inv.isGiven("timeout") ? inv.integer("timeout") : 60;
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::condition_variable changed;
        std::optional<json> found;
        // The deadline ends the follow from beside it; a match ends it at once.
        std::thread timer([&] {
            std::unique_lock held(lock);
            changed.wait_for(held, std::chrono::seconds(seconds), [&] { return found.has_value() || stop.load(); });
            stop = true;
        });
        // On every way out, exceptions included, the destructor sets stop, wakes the timer and
        // joins it; destroying a still-joinable std::thread would call std::terminate.
        struct Joiner {
            std::thread& thread;
            std::atomic<bool>& stop;
            std::mutex& lock;
            std::condition_variable& changed;
            ~Joiner() {
                {
                    std::lock_guard held(lock);
                    stop = true;
                }
                changed.notify_all();
                thread.join();
            }
        } joiner{timer, stop, lock, changed};
        bool proxyStopped = false;
        try {
            client.follow(
                [&](const json& summary) {
                    // Lines after the first match are ignored; the method is compared
                    // case-insensitively, so --method post matches "POST".
                    if (found || !filter.matches(summary)) return;
                    if (method && inv.isGiven("method") && asciiLowercased(summary.value("method", "")) != asciiLowercased(*method))
                        return;
                    // found and stop change under the lock, so the timer's predicate sees them
                    // together and the notify cannot be missed.
                    std::lock_guard held(lock);
                    found = summary;
                    stop = true;
                    changed.notify_all();
                },
                stop);
        } catch (const ExchangeLogBusError& error) {
            if (error.kind != ExchangeLogBusError::Kind::notRunning) throw;
            proxyStopped = true;
        }
        // found is read under the lock because the timer thread may still be running until the
        // joiner is destroyed.
        std::lock_guard held(lock);
        if (found) {
            json record = *found;
            if (inv.flag("redact")) redactCredentials(record);
            return CommandOutcome{std::move(record), std::nullopt};
        }
        // With no match, a stopped proxy is reported before the timeout.
        if (proxyStopped) throw CommandError("proxy_not_running", "the proxy stopped before a matching exchange finished");
        throw CommandError("timeout", "no matching exchange finished within " + std::to_string(seconds) + " s",
                           {{"timeout", std::to_string(seconds)}});
    });
}

CommandOutcome importHAR(const Invocation& inv) {
    const std::string path = inv.string("har");
    // O_CLOEXEC keeps the descriptor from leaking into any child process.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CommandError("read_failed", "cannot open " + path + ": " + std::strerror(errno), {{"path", path}});
    // Closes the descriptor on every return and throw from here on.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // fstat runs on the opened descriptor, so the checked file is the one that is read;
    // directories, FIFOs and other non-regular files are rejected before the proxy is contacted.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw CommandError("read_failed", path + " is not a regular file", {{"path", path}});
    return withProxy(inv, [&](ExchangeLogBusClient& client) {
        try {
            json answer = client.importHAR(fd);
            const std::string message = "已导入 " + std::to_string(answer.value("imported", 0)) + " 条请求记录（只读）。";
            return CommandOutcome{std::move(answer), message};
        } catch (const ExchangeLogBusError& error) {
            // invalid means the proxy rejected the HAR and becomes invalid_har with the path;
            // other bus errors are rethrown to withProxy's mapping.
            if (error.kind == ExchangeLogBusError::Kind::invalid)
                throw CommandError("invalid_har", error.what(), {{"path", path}});
            throw;
        }
    });
}

} // namespace

// Any exception, not only a bus error, yields running false; missing status fields default to 0.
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

// The handlers are keyed by command name; compose is registered as the top-level request command,
// outside log.
void registerLogCommands(HandlerTable& table) {
    table["log.list"] = list;
    table["log.show"] = show;
    table["log.follow"] = follow;
    table["log.clear"] = clear;
    table["log.export"] = exportHAR;
    table["log.replay"] = replay;
    table["log.diff"] = diff;
    table["log.wait"] = wait;
    table["log.import"] = importHAR;
    table["request"] = compose;
}

} // namespace quorvel::ctl
