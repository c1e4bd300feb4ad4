#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/Certificates/CertificateAuthorityError.hpp"
#include "Varnock/Host/SystemProxyController.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "VarnockCore/QuorvelAIManifest.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "Varnock/ProxyServer/ProxyServer.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ServeConfiguration.hpp"
#include "quorvelctl/StoredServeConfiguration.hpp"

namespace quorvel::ctl {

namespace {

int printError(const std::string& code, const std::string& message, int status) {
    nlohmann::json envelope = {{"ok", false},
                               {"error", {{"code", code}, {"message", message}, {"details", nlohmann::json::object()}}}};
    std::printf("%s\n", envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return status;
}

/// Writes event lines to standard output on a thread of its own, so a slow reader of the
/// output never stalls the event loops. A line posted to an idle writer goes out at once;
/// while lines keep coming the writer gathers them for a few milliseconds per write instead
/// of being woken for each one (under load a wake-up per request costs more than the request).
class EventLineWriter {
public:
    EventLineWriter() : thread_([this] { run(); }) {}
    ~EventLineWriter() { finish(); }

    void post(std::string line) {
        bool wake = false;
        {
            std::lock_guard lock(lock_);
            if (lines_.size() >= maximumQueued) return; // a reader this far behind loses lines
            lines_.push_back(std::move(line));
            // Only an idle writer needs waking; a gathering one picks the line up on its own.
            wake = idle_;
            idle_ = false;
        }
        if (wake) ready_.notify_one();
    }

    /// Writes what is queued and ends the thread.
    void finish() {
        {
            std::lock_guard lock(lock_);
            if (done_) return;
            done_ = true;
            idle_ = false;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr size_t maximumQueued = 100000;
    static constexpr std::chrono::milliseconds gatherInterval{5};

    void run() {
        std::unique_lock lock(lock_);
        for (;;) {
            if (!done_ && lines_.empty()) {
                idle_ = true;
                ready_.wait(lock, [this] { return done_ || !lines_.empty(); });
            }
            idle_ = false;
            auto batch = std::move(lines_);
            lines_.clear();
            const bool last = done_;
            lock.unlock();
            for (const auto& line : batch) {
                std::fwrite(line.data(), 1, line.size(), stdout);
                std::fputc('\n', stdout);
            }
            std::fflush(stdout);
            lock.lock();
            if (last && lines_.empty()) return;
            // More lines are likely right behind this batch: gather them without being woken.
            ready_.wait_for(lock, gatherInterval, [this] { return done_; });
        }
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool done_ = false;
    bool idle_ = false;
    std::thread thread_;
};

struct ServeOptions {
    std::optional<std::string> configPath;
    uint16_t port = 9090;
    bool exchangeLines = false; ///< one "exchange" line per finished exchange
    bool trafficLog = true;     ///< keep the log of exchanges at all
    bool keepAlive = false;     ///< keep client connections alive whatever the configuration says
    bool devices = false;       ///< open the device listener whatever the configuration says
    std::optional<uint16_t> devicesPort;
};

/// The options through the manifest's own parser, so `--port=0`, `--` and the strict number
/// rules work here as in every other command. Throws UsageError.
ServeOptions parseOptions(const Arguments& arguments) {
    Arguments words{"serve"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    Invocation invocation = parseCommandLine(builtInManifest(), words);
    if (invocation.command->id != "serve") throw UsageError("unknown argument for serve", {{"command", "serve"}});
    ServeOptions options;
    options.configPath = invocation.optional("config");
    options.port = static_cast<uint16_t>(invocation.integer("port"));
    options.exchangeLines = invocation.flag("exchanges");
    options.trafficLog = !invocation.flag("noLog");
    options.keepAlive = invocation.flag("keepAlive");
    options.devices = invocation.flag("devices");
    if (invocation.isGiven("devicesPort")) {
        if (!options.devices) throw UsageError("--devices-port needs --devices", {{"command", "serve"}});
        options.devicesPort = static_cast<uint16_t>(invocation.integer("devicesPort"));
    }
    return options;
}

} // namespace

int serveCommand(const Arguments& arguments) {
    ServeOptions options;
    try {
        options = parseOptions(arguments);
    } catch (const UsageError& error) {
        return printError("usage", error.what(), 2);
    }

    ProxyConfiguration configuration;
    try {
        configuration = options.configPath ? loadServeConfiguration(*options.configPath) : storedServeConfiguration();
        // The user's own proxy recorded when ours was applied, for the "previous proxy" setting.
        if (options.configPath) configuration.previousSystemProxy = previousManualProxy(*QuorvelDefaults::appDefaults());
    } catch (const ServeConfigurationError& error) {
        return printError(error.code(), error.what(), 1);
    }
    configuration.listenPort = options.port;
    // --keep-alive wins over the configuration, on every reload too.
    std::function<void(ProxyConfiguration&)> adjust;
    if (options.keepAlive || options.devices)
        adjust = [options](ProxyConfiguration& c) {
            if (options.keepAlive) c.keepClientConnectionsAlive = true;
            if (options.devices) c.devices.enabled = true;
            if (options.devicesPort) c.devices.port = *options.devicesPort;
        };
    if (adjust) adjust(configuration);

    // SIGINT/SIGTERM are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The root certificate authority first, so that its failure (a certificate folder that
    // cannot be created, openssl failing) is not reported as a bind failure.
    if (configuration.interceptHTTPS) {
        try {
            CertificateAuthority::shared().ensureRootCA();
        } catch (const std::exception& error) {
            return printError("ca_failed", error.what(), 1);
        }
    }

    EventLineWriter writer;
    ProxyServer server(std::move(configuration), [&writer](const ProxyEvent& event) { writer.post(event.toJSONLine()); });
    auto log = server.exchangeLog();
    log->setEnabled(options.trafficLog);
    if (options.exchangeLines && options.trafficLog)
        log->subscribe([&writer](const ExchangeRecord& record) {
            auto line = exchangeSummaryJSON(record);
            line["event"] = "exchange";
            writer.post(QuorvelJSONOutput::encode(line, false));
        });
    // `quorvelctl log` and other tools reach the traffic log over the session bus; serving
    // goes on without it when there is no bus. Opened before listening, so that what serve
    // holds once it says "listening" stays what it holds.
    std::string busProblem;
    auto logService =
        ExchangeLogBusService::start(log, 0, QuorvelAIManifest::toolVersion(), busProblem, server.sharedBreakpoints());
    if (!logService) std::fprintf(stderr, "quorvelctl serve: %s\n", busProblem.c_str());
    try {
        server.start();
    } catch (const CertificateAuthorityError& error) {
        return printError("ca_failed", error.what(), 1);
    } catch (const std::exception& error) {
        // The server's destructor releases it without reporting; nothing was listening.
        return printError("bind_failed", error.what(), 1);
    }
    if (logService) logService->setPort(*server.listenPort());
    // --devices asks for the device listener: not getting it ends the run (the failure line
    // says why), rather than serving without it.
    if (options.devices && !server.devicePort()) {
        server.stop();
        writer.finish();
        return 1;
    }
    // Without a file, serve what the app and `quorvelctl config` store, and follow their changes.
    std::unique_ptr<QuorvelNotificationObserver> follower;
    if (!options.configPath)
        follower = followStoredConfiguration(server.configurationStore(), [&writer](const std::string& message) {
            writer.post(ProxyEvent::failure(message).toJSONLine());
        }, adjust, [&server] {
            try {
                server.applyDeviceSetting();
            } catch (const std::exception&) {
                // Reported as a failure line; the loopback listener serves on.
            }
        });

    int signal = 0;
    sigwait(&signals, &signal);
    // The server first: once it has stopped, no loop thread can still be telling the services
    // about an exchange.
    server.stop();
    logService.reset();
    follower.reset();
    writer.finish();
    return 0;
}

} // namespace quorvel::ctl
