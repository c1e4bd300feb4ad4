#include "Varnock/ProxyServer/ExchangeLogBus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/HARExport.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "VarnockCore/SessionBus.hpp"

namespace quorvel {

std::string ExchangeLogBusNames::processName(long pid) {
    std::string name = wellKnownName;
    name += ".p";
    name += std::to_string(pid);
    return name;
}

// MARK: Service

struct ExchangeLogBusService::State {
    std::shared_ptr<ExchangeLog> log;
    std::string version;
    const std::atomic<uint16_t>* port = nullptr;
    SessionBusPtr bus;
    sd_bus_slot* slot = nullptr;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> wakePending{false};
    uint64_t observerToken = 0;
    uint64_t messageToken = 0;
    uint64_t lastSignalled = 0;
    std::mutex messageLock;
    std::deque<std::string> pendingMessages; ///< WebSocket messages waiting for the bus thread
    std::thread thread;

    ~State() {
        if (slot) sd_bus_slot_unref(slot);
        bus.reset();
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
    }

    static State* of(void* userdata) { return static_cast<State*>(userdata); }

    static int reply(sd_bus_message* call, const std::string& text) { return sd_bus_reply_method_return(call, "s", text.c_str()); }

    static int onStatus(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* state = of(userdata);
        nlohmann::json status = {{"running", true},
                                 {"port", state->port->load()},
                                 {"pid", long(::getpid())},
                                 {"version", state->version},
                                 {"logging", state->log->enabled()},
                                 {"exchanges", state->log->count()},
                                 {"lastId", state->log->lastId()}};
        return reply(call, QuorvelJSONOutput::encode(status, false));
    }

    static int onList(sd_bus_message* call, void* userdata, sd_bus_error*) {
        uint64_t afterId = 0;
        uint32_t limit = 0;
        int r = sd_bus_message_read(call, "tu", &afterId, &limit);
        if (r < 0) return r;
        auto list = nlohmann::json::array();
        for (const auto& record : of(userdata)->log->since(afterId, limit == 0 ? SIZE_MAX : limit))
            list.push_back(exchangeSummaryJSON(*record));
        return reply(call, QuorvelJSONOutput::encode(list, false));
    }

    static int onGet(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        uint64_t id = 0;
        int bodies = 0;
        int r = sd_bus_message_read(call, "tb", &id, &bodies);
        if (r < 0) return r;
        auto record = of(userdata)->log->find(id);
        if (!record)
            return sd_bus_error_setf(error, ExchangeLogBusNames::notFoundError, "exchange %llu is not in the log",
                                     static_cast<unsigned long long>(id));
        return reply(call, QuorvelJSONOutput::encode(exchangeRecordJSON(*record, bodies != 0), false));
    }

    static int onMessages(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        uint64_t id = 0;
        uint32_t limit = 0;
        int r = sd_bus_message_read(call, "tu", &id, &limit);
        if (r < 0) return r;
        auto record = of(userdata)->log->find(id);
        if (!record)
            return sd_bus_error_setf(error, ExchangeLogBusNames::notFoundError, "exchange %llu is not in the log",
                                     static_cast<unsigned long long>(id));
        auto json = exchangeWebSocketJSON(*record, limit == 0 ? SIZE_MAX : limit);
        json["id"] = record->id;
        json["kind"] = exchangeKindName(record->kind);
        json["url"] = record->url;
        return reply(call, QuorvelJSONOutput::encode(json, false));
    }

    static int onClear(sd_bus_message* call, void* userdata, sd_bus_error*) {
        of(userdata)->log->clear();
        return sd_bus_reply_method_return(call, "");
    }

    static int onExport(sd_bus_message* call, void* userdata, sd_bus_error*) {
        const void* data = nullptr;
        size_t size = 0;
        int r = sd_bus_message_read_array(call, 't', &data, &size);
        if (r < 0) return r;
        auto* state = of(userdata);
        std::vector<ExchangeRecordPtr> records;
        if (size == 0) {
            records = state->log->since(0);
        } else {
            const auto* ids = static_cast<const uint64_t*>(data);
            for (size_t i = 0; i < size / sizeof(uint64_t); ++i)
                if (auto record = state->log->find(ids[i])) records.push_back(std::move(record));
        }
        return reply(call, QuorvelJSONOutput::encode(harDocument(records, state->version), false));
    }

    /// Signals every exchange finished since the last round (on the bus thread: sd-bus is not
    /// thread-safe). Under a burst the newest are kept, as the log itself does; ids keep
    /// increasing across a clear, so nothing after it is missed.
    void signalFinished() {
        for (const auto& record : log->since(lastSignalled, 1000)) {
            lastSignalled = record->id;
            auto text = QuorvelJSONOutput::encode(exchangeSummaryJSON(*record), false);
            sd_bus_emit_signal(bus.get(), ExchangeLogBusNames::objectPath, ExchangeLogBusNames::interfaceName,
                               ExchangeLogBusNames::signalName, "s", text.c_str());
        }
    }

    /// Signals the WebSocket messages queued since the last round (on the bus thread).
    void signalMessages() {
        std::deque<std::string> messages;
        {
            std::lock_guard lock(messageLock);
            messages.swap(pendingMessages);
        }
        for (const auto& text : messages)
            sd_bus_emit_signal(bus.get(), ExchangeLogBusNames::objectPath, ExchangeLogBusNames::interfaceName,
                               ExchangeLogBusNames::messageSignalName, "s", text.c_str());
    }

    void run() {
        sd_bus* raw = bus.get();
        while (!stopping) {
            int r;
            while ((r = sd_bus_process(raw, nullptr)) > 0) {}
            if (r < 0) break;
            sd_bus_flush(raw);
            int events = sd_bus_get_events(raw);
            pollfd fds[2] = {{sd_bus_get_fd(raw), short(events < 0 ? POLLIN : events), 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, busPollTimeout(raw)) < 0 && errno != EINTR) break;
            if (fds[1].revents) {
                uint64_t count;
                [[maybe_unused]] auto ignored = ::read(wakeFd, &count, sizeof count);
                wakePending = false;
                if (stopping) break;
                signalMessages();
                signalFinished();
            }
        }
    }
};

namespace {
const sd_bus_vtable serviceVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Status", "", "s", ExchangeLogBusService::State::onStatus, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListExchanges", "tu", "s", ExchangeLogBusService::State::onList, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetExchange", "tb", "s", ExchangeLogBusService::State::onGet, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Clear", "", "", ExchangeLogBusService::State::onClear, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ExportHAR", "at", "s", ExchangeLogBusService::State::onExport, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetWebSocketMessages", "tu", "s", ExchangeLogBusService::State::onMessages, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ExchangeFinished", "s", 0),
    SD_BUS_SIGNAL("WebSocketMessage", "s", 0),
    SD_BUS_VTABLE_END,
};
} // namespace

std::unique_ptr<ExchangeLogBusService> ExchangeLogBusService::start(std::shared_ptr<ExchangeLog> log, uint16_t port,
                                                                    std::string version, std::string& problem) {
    auto state = std::make_unique<State>();
    state->log = std::move(log);
    state->version = std::move(version);
    state->bus = openSessionBus(std::nullopt, problem);
    if (!state->bus) return nullptr;
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int r = sd_bus_add_object_vtable(state->bus.get(), &state->slot, ExchangeLogBusNames::objectPath,
                                     ExchangeLogBusNames::interfaceName, serviceVTable, state.get());
    if (r >= 0) r = sd_bus_request_name(state->bus.get(), ExchangeLogBusNames::processName(::getpid()).c_str(), 0);
    // Queued: a second proxy takes the well-known name over when the first one exits.
    if (r >= 0) r = sd_bus_request_name(state->bus.get(), ExchangeLogBusNames::wellKnownName, SD_BUS_NAME_QUEUE);
    if (r < 0 || state->wakeFd < 0) {
        problem = "cannot offer the traffic log on the session bus: " + busErrorText(r < 0 ? r : -errno);
        return nullptr;
    }
    state->lastSignalled = state->log->lastId();
    std::unique_ptr<ExchangeLogBusService> service(new ExchangeLogBusService(std::move(state)));
    service->port_ = port;
    service->state_->port = &service->port_;
    State* raw = service->state_.get();
    raw->observerToken = raw->log->subscribe([raw](const ExchangeRecord&) {
        // One wake-up covers every exchange finished until the bus thread runs.
        if (!raw->wakePending.exchange(true)) raw->wake();
    });
    raw->messageToken = raw->log->subscribeMessages([raw](const ExchangeRecord& record, const WebSocketMessage& message) {
        // On the connection's loop: made into text here, sent by the bus thread. Under a burst
        // the newest are kept.
        auto json = webSocketMessageJSON(message);
        json["kind"] = exchangeKindName(record.kind);
        json["url"] = record.url;
        json["startedAt"] = record.startedAt;
        json["app"] = record.app ? nlohmann::json(*record.app) : nlohmann::json(nullptr);
        json["status"] = record.status;
        auto text = QuorvelJSONOutput::encode(json, false);
        {
            std::lock_guard lock(raw->messageLock);
            if (raw->pendingMessages.size() >= 1000) raw->pendingMessages.pop_front();
            raw->pendingMessages.push_back(std::move(text));
        }
        if (!raw->wakePending.exchange(true)) raw->wake();
    });
    raw->thread = std::thread([raw] { raw->run(); });
    return service;
}

ExchangeLogBusService::ExchangeLogBusService(std::unique_ptr<State> state) : state_(std::move(state)) {}

ExchangeLogBusService::~ExchangeLogBusService() {
    state_->log->unsubscribe(state_->observerToken);
    state_->log->unsubscribe(state_->messageToken);
    state_->stopping = true;
    state_->wake();
    if (state_->thread.joinable()) state_->thread.join();
}

// MARK: Client

struct ExchangeLogBusClient::Bus {
    SessionBusPtr bus;
};

namespace {

ExchangeLogBusError callError(const sd_bus_error& error, int r, const std::string& destination) {
    using Kind = ExchangeLogBusError::Kind;
    if (sd_bus_error_has_name(&error, ExchangeLogBusNames::notFoundError))
        return {Kind::notFound, error.message ? error.message : "not found"};
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        return {Kind::notRunning, "no Quorvel proxy is running (" + destination + ")"};
    return {Kind::failed, error.message ? std::string(error.message) : "bus call failed: " + busErrorText(r)};
}

/// Calls a method that answers one string (or nothing) and returns it.
std::string callForText(sd_bus* bus, const std::string& destination, const char* method, sd_bus_message* call) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus, call, 30 * 1000000ULL, &error, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        auto failure = callError(error, r, destination);
        sd_bus_error_free(&error);
        throw failure;
    }
    std::string text;
    const char* value = nullptr;
    if (std::strcmp(method, "Clear") != 0 && sd_bus_message_read(reply, "s", &value) >= 0 && value) text = value;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return text;
}

sd_bus_message* newCall(sd_bus* bus, const std::string& destination, const char* method) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, destination.c_str(), ExchangeLogBusNames::objectPath,
                                           ExchangeLogBusNames::interfaceName, method);
    if (r < 0) throw ExchangeLogBusError(ExchangeLogBusError::Kind::failed, "cannot build a bus call: " + busErrorText(r));
    return call;
}

} // namespace

ExchangeLogBusClient::ExchangeLogBusClient(std::optional<long> pid) : bus_(std::make_unique<Bus>()) {
    std::string problem;
    bus_->bus = openSessionBus(std::nullopt, problem);
    if (!bus_->bus) throw ExchangeLogBusError(ExchangeLogBusError::Kind::noBus, problem);
    destination_ = pid ? ExchangeLogBusNames::processName(*pid) : std::string(ExchangeLogBusNames::wellKnownName);
    // Ask the bus, so that "not running" is said before any command runs.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", destination_.c_str());
    int hasOwner = 0;
    if (r >= 0) sd_bus_message_read(reply, "b", &hasOwner);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (!hasOwner)
        throw ExchangeLogBusError(ExchangeLogBusError::Kind::notRunning,
                                  pid ? "no Quorvel proxy with process id " + std::to_string(*pid) + " is running"
                                      : std::string("no Quorvel proxy is running (start the app or `quorvelctl serve`)"));
}

ExchangeLogBusClient::~ExchangeLogBusClient() = default;

nlohmann::json ExchangeLogBusClient::status() {
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "Status", newCall(bus_->bus.get(), destination_, "Status")));
}

nlohmann::json ExchangeLogBusClient::list(uint64_t afterId, uint32_t limit) {
    auto* call = newCall(bus_->bus.get(), destination_, "ListExchanges");
    sd_bus_message_append(call, "tu", afterId, limit);
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "ListExchanges", call));
}

nlohmann::json ExchangeLogBusClient::show(uint64_t id, bool bodies) {
    auto* call = newCall(bus_->bus.get(), destination_, "GetExchange");
    sd_bus_message_append(call, "tb", id, int(bodies));
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "GetExchange", call));
}

void ExchangeLogBusClient::clear() {
    callForText(bus_->bus.get(), destination_, "Clear", newCall(bus_->bus.get(), destination_, "Clear"));
}

std::string ExchangeLogBusClient::exportHAR(const std::vector<uint64_t>& ids) {
    auto* call = newCall(bus_->bus.get(), destination_, "ExportHAR");
    sd_bus_message_append_array(call, 't', ids.data(), ids.size() * sizeof(uint64_t));
    return callForText(bus_->bus.get(), destination_, "ExportHAR", call);
}

nlohmann::json ExchangeLogBusClient::messages(uint64_t id, uint32_t limit) {
    auto* call = newCall(bus_->bus.get(), destination_, "GetWebSocketMessages");
    sd_bus_message_append(call, "tu", id, limit);
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "GetWebSocketMessages", call));
}

void ExchangeLogBusClient::follow(const std::function<void(const nlohmann::json&)>& onSummary,
                                  const std::atomic<bool>& stop, const char* signal) {
    sd_bus* raw = bus_->bus.get();
    // Signals carry the unique name of their sender: match on it, so only this proxy's reach us.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", destination_.c_str());
    const char* owner = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
    std::string uniqueName = r >= 0 && owner ? owner : "";
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (uniqueName.empty()) throw ExchangeLogBusError(ExchangeLogBusError::Kind::notRunning, "no Quorvel proxy is running");

    struct Context {
        const std::function<void(const nlohmann::json&)>* onSummary;
    } context{&onSummary};
    std::string match = "type='signal',sender='" + uniqueName + "',path='" + ExchangeLogBusNames::objectPath +
                        "',interface='" + ExchangeLogBusNames::interfaceName + "',member='" + signal + "'";
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_match(raw, &slot, match.c_str(),
        [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
            const char* text = nullptr;
            if (sd_bus_message_read(message, "s", &text) < 0 || !text) return 0;
            auto summary = nlohmann::json::parse(text, nullptr, false);
            if (!summary.is_discarded()) (*static_cast<Context*>(userdata)->onSummary)(summary);
            return 0;
        },
        &context);
    if (r < 0) throw ExchangeLogBusError(ExchangeLogBusError::Kind::failed, "cannot subscribe: " + busErrorText(r));
    // The owner going away ends the follow.
    std::string ownerMatch = "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                             uniqueName + "'";
    bool gone = false;
    sd_bus_slot* ownerSlot = nullptr;
    sd_bus_add_match(raw, &ownerSlot, ownerMatch.c_str(),
        [](sd_bus_message*, void* userdata, sd_bus_error*) -> int {
            *static_cast<bool*>(userdata) = true;
            return 0;
        },
        &gone);
    while (!stop && !gone) {
        while ((r = sd_bus_process(raw, nullptr)) > 0) {}
        if (r < 0) break;
        sd_bus_wait(raw, 200 * 1000);
    }
    sd_bus_slot_unref(ownerSlot);
    sd_bus_slot_unref(slot);
    if (gone || r < 0) throw ExchangeLogBusError(ExchangeLogBusError::Kind::notRunning, "the Quorvel proxy stopped");
}

} // namespace quorvel
