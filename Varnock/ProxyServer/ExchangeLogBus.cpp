/*
 * Offers the traffic log on the user's session D-Bus and gives command-line tools a client for it.
 * On the service side, `start` opens a session bus connection with sd-bus's access checks in
 * force, registers the object and takes a per-process name while queueing for the well-known one.
 * It then subscribes to the log, so engine threads only queue text and poke an eventfd, and starts
 * two threads. The bus thread (`run`) serves method calls, emits the ExchangeFinished and
 * WebSocketMessage signals and answers SendRequest calls. The sender thread injects the queued
 * requests one at a time. The destructor unsubscribes, stops and joins the bus thread, then
 * cancels and joins the sender. The client checks that the name has an owner, wraps each method
 * call, pages long lists, hands the proxy a memfd for HAR export, and follows signals by matching
 * the sender's unique name.
 */
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/BreakpointBus.hpp"
#include "Varnock/ProxyServer/ExchangeWorkbench.hpp"
#include "Varnock/ProxyServer/HARExport.hpp"
#include "Varnock/ProxyServer/HARImport.hpp"
#include "Varnock/ProxyServer/RequestInjection.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "VarnockCore/SessionBus.hpp"

namespace quorvel {

// Appends ".p" and the decimal pid to the well-known name, e.g. pid 4242 gives
// "<wellKnownName>.p4242". `connect` takes this name for the running process, and the client
// addresses it when given a pid.
std::string ExchangeLogBusNames::processName(long pid) {
    std::string name = wellKnownName;
    name += ".p";
    name += std::to_string(pid);
    return name;
}

// MARK: Service

namespace {

/// The eventfd that wakes the bus thread. Shared with the log's observer, which engine threads
/// may still be running when the service goes: the descriptor closes only after the last of them.
struct WakeSignal {
    // Stays -1 when eventfd fails; `start` checks for that while errno still holds the cause.
    int fd = -1;
    // Folds many `raise` calls into one wake-up. Producers raise only when `exchange(true)`
    // returned false, and the bus thread clears the flag after draining the counter.
    std::atomic<bool> pending{false};

    // Non-blocking, so neither `raise` nor the read in `run` can stall a thread. Close-on-exec
    // keeps the descriptor out of child processes.
    WakeSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeSignal() {
        if (fd >= 0) ::close(fd);
    }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Adds 1 to the eventfd counter, which makes the descriptor readable for the poll in `run`.
    // The result is ignored because any nonzero counter already wakes the thread.
    void raise() {
        uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
    }
};

/// A reply past this many bytes of JSON is cut into pages (the bus refuses large messages
/// and drops the connection of whoever sends one).
constexpr size_t listPageBytes = 4u << 20;

/// How long the bus thread waits between attempts to reach a bus that went away.
constexpr int reconnectMilliseconds = 1000;

/// The session bus with sd-bus's access checks in force. A bus opened as the user's own
/// (sd_bus_open_user) is trusted, which lets every client of it call every method whatever the
/// vtable says; untrusted, only callers of our own user (or root) are answered.
SessionBusPtr openCheckedSessionBus(std::string& problem) {
    // Takes DBUS_SESSION_BUS_ADDRESS when it is set and non-empty. Otherwise it builds a unix
    // socket address from the "bus" file in XDG_RUNTIME_DIR.
    std::string address;
    if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given) {
        address = given;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        address = "unix:path=" + std::string(runtime) + "/bus";
    } else {
        problem = "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set";
        return nullptr;
    }
    sd_bus* raw = nullptr;
    // Each step runs only while the previous ones succeeded, so `r` holds the first failure.
    int r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    // Makes this a bus client connection rather than a direct peer-to-peer one.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_set_trusted(raw, 0);
    if (r >= 0) r = sd_bus_start(raw);
    if (r < 0) {
        // `raw` is set as soon as `sd_bus_new` succeeds, so a later failure must release the
        // half-built connection here.
        if (raw) sd_bus_unref(raw);
        problem = "no session bus: " + busErrorText(r);
        return nullptr;
    }
    // From here the connection is owned by `SessionBusPtr`.
    return SessionBusPtr(raw);
}

} // namespace

// The state both service threads share, owned by the service object. Only the bus thread touches
// `bus` and the slots; the send queues are guarded by `sendLock`.
struct ExchangeLogBusService::State {
    std::shared_ptr<ExchangeLog> log;
    std::string version;
    // Points at `ExchangeLogBusService::port_`, set in `start` after the service object exists. It
    // is read atomically by Status and by the sender.
    const std::atomic<uint16_t>* port = nullptr;
    SessionBusPtr bus;
    // Keeps the vtable registered. Releasing it in `disconnect` removes the object from the bus.
    sd_bus_slot* slot = nullptr;
    std::shared_ptr<BreakpointRegistry> breakpoints;
    sd_bus_slot* breakpointSlot = nullptr;
    // Shared with the log observers, which capture this pointer and not the State, so the eventfd
    // stays open for an observer still running on an engine thread.
    std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
    std::atomic<bool> stopping{false};
    uint64_t observerToken = 0;
    uint64_t messageToken = 0;
    // The highest id already signalled. `start` sets it to the log's last id, so exchanges
    // finished before the service started are never signalled.
    uint64_t lastSignalled = 0;
    /// WebSocket messages waiting for the bus thread; shared with the log's observer, which a
    /// loop thread may still be running while the service goes away.
    struct PendingMessages {
        std::mutex lock;
        std::deque<std::string> texts;
    };
    // The observer lambda holds its own reference, so queued texts stay valid even if the State
    // goes first.
    std::shared_ptr<PendingMessages> pendingMessages = std::make_shared<PendingMessages>();
    std::thread thread;

    /// Requests to send through the proxy, taken one at a time by the sender thread (a repeat
    /// is not a load generator); their calls are answered by the bus thread once done.
    struct SendJob {
        sd_bus_message* call = nullptr;
        nlohmann::json request;
        std::string reply;     ///< the new exchange, when it worked
        std::string errorName; ///< else the bus error
        std::string errorText;
    };
    // `onSend` refuses a new job once this many are queued. The job being sent counts too, because
    // it stays at the front of `sendQueue` until it is done.
    static constexpr size_t maximumQueuedSends = 16;
    std::mutex sendLock;
    std::condition_variable sendChanged;
    // `sendQueue` holds waiting jobs, with the one in progress at the front. `sendDone` holds
    // finished jobs until `answerSends` replies. Every job in either queue holds a reference on
    // its call.
    std::deque<SendJob> sendQueue, sendDone;
    // Also handed to `injectRequest`, so a request in flight can stop early when the service shuts
    // down.
    std::atomic<bool> cancelSends{false};
    std::thread sender;

    // Runs after the service destructor has joined both threads. Calls still queued here get no
    // reply; only their references are released.
    ~State() {
        for (auto* queue : {&sendQueue, &sendDone})
            for (auto& job : *queue) sd_bus_message_unref(job.call);
        disconnect();
    }

    // Releases the slots before the bus, while the connection still exists. Nulling the pointers
    // lets it be called again, as `connect` and the destructor both do.
    void disconnect() {
        if (slot) sd_bus_slot_unref(slot);
        slot = nullptr;
        if (breakpointSlot) sd_bus_slot_unref(breakpointSlot);
        breakpointSlot = nullptr;
        bus.reset();
    }

    /// Opens the bus, offers the object and takes the names; false with `problem` set.
    bool connect(std::string& problem);

    // `userdata` is the State that `connect` registered with the vtable.
    static State* of(void* userdata) { return static_cast<State*>(userdata); }

    // Every data-returning method answers one JSON string with signature "s".
    static int reply(sd_bus_message* call, const std::string& text) { return sd_bus_reply_method_return(call, "s", text.c_str()); }

    // Reports the live port, pid, version, logging switch, record count and last id as one JSON
    // object.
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

    // A limit of 0 means no limit. The page holds summaries oldest first, so the caller continues
    // after the last id it received.
    static int onList(sd_bus_message* call, void* userdata, sd_bus_error*) {
        uint64_t afterId = 0;
        uint32_t limit = 0;
        int r = sd_bus_message_read(call, "tu", &afterId, &limit);
        if (r < 0) return r;
        // Oldest first, cut at the page size: the caller asks again after the last id it got.
        std::string text = "[";
        // `since` returns records above `afterId` oldest first, at most `limit` of the newest
        // among them.
        for (const auto& record : of(userdata)->log->since(afterId, limit == 0 ? SIZE_MAX : limit)) {
            // Never breaks before the first summary, so a page always carries at least one even if
            // that one alone exceeds `listPageBytes`. Once the text reaches the page size, the
            // remaining records are left for the next call.
            if (text.size() > 1 && text.size() >= listPageBytes) break;
            if (text.size() > 1) text += ',';
            text += QuorvelJSONOutput::encode(exchangeSummaryJSON(*record), false);
        }
        text += ']';
        return reply(call, text);
    }

    // sd-bus reads a D-Bus boolean into an int, hence `bodies` is an int.
    static int onGet(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        uint64_t id = 0;
        int bodies = 0;
        int r = sd_bus_message_read(call, "tb", &id, &bodies);
        if (r < 0) return r;
        // Null once the record was dropped by the log's caps or by Clear, which becomes the
        // notFound bus error.
        auto record = of(userdata)->log->find(id);
        if (!record)
            return sd_bus_error_setf(error, ExchangeLogBusNames::notFoundError, "exchange %llu is not in the log",
                                     static_cast<unsigned long long>(id));
        return reply(call, QuorvelJSONOutput::encode(exchangeRecordJSON(*record, bodies != 0), false));
    }

    // Returns the newest `limit` WebSocket messages (0: all) of any held record, tagged with its
    // id, kind and url.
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

    // Empties the log. Ids keep increasing, so followers and pagers keep working afterwards.
    static int onClear(sd_bus_message* call, void* userdata, sd_bus_error*) {
        of(userdata)->log->clear();
        return sd_bus_reply_method_return(call, "");
    }

    // Arguments are search text, scope name, afterId and limit (0: no limit).
    static int onSearch(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        const char* text = nullptr;
        const char* scopeName = nullptr;
        uint64_t afterId = 0;
        uint32_t limit = 0;
        int r = sd_bus_message_read(call, "sstu", &text, &scopeName, &afterId, &limit);
        if (r < 0) return r;
        // An empty or unknown scope name yields nothing, which becomes InvalidArgs.
        auto scope = parseExchangeSearchScope(scopeName ? scopeName : "");
        if (!scope) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "search in headers, bodies or all");
        // Searches the held records, newest `limit` matches, oldest first, cut at the page size.
        std::vector<ExchangeRecordPtr> matches;
        // Takes a snapshot of every held record above `afterId`, oldest first, as shared pointers.
        auto held = of(userdata)->log->since(afterId);
        // Walks newest to oldest so a limit keeps the newest matches. For example, limit 2 with
        // matching ids 3, 7 and 9 collects 9 and 7; the page then lists 7 before 9.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            if (limit != 0 && matches.size() >= limit) break;
            if (exchangeMatchesSearch(**it, text ? text : "", *scope)) matches.push_back(*it);
        }
        std::string page = "[";
        // Reverses again so the page is oldest first, cut at the page size like ListExchanges.
        for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
            if (page.size() > 1 && page.size() >= listPageBytes) break;
            if (page.size() > 1) page += ',';
            page += QuorvelJSONOutput::encode(exchangeSummaryJSON(**it), false);
        }
        page += ']';
        return reply(call, page);
    }

    // Queues the request and returns without replying. A non-negative return without a reply
    // leaves the call open for `answerSends`.
    static int onSend(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        const char* text = nullptr;
        int r = sd_bus_message_read(call, "s", &text);
        if (r < 0) return r;
        // Parses without exceptions. A malformed text becomes a discarded value, which is not an
        // object and is refused.
        auto request = nlohmann::json::parse(text ? text : "", nullptr, false);
        if (!request.is_object()) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "the request is a JSON object");
        auto* state = of(userdata);
        {
            std::lock_guard lock(state->sendLock);
            if (state->sendQueue.size() >= maximumQueuedSends)
                return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED, "too many requests are waiting to be sent");
            // The extra reference keeps the call alive after this handler returns, until
            // `answerSends` or the State destructor releases it.
            state->sendQueue.push_back({sd_bus_message_ref(call), std::move(request), {}, {}, {}});
        }
        // Notified after the lock is released so the woken sender can take it at once.
        state->sendChanged.notify_all();
        // Answered later, by answerSends.
        return 1;
    }

    /// The sender thread: each request through the proxy's own listener, one after another.
    void sendRequests() {
        // The lock is held except while a job is being sent, so `onSend` can queue during that
        // time.
        std::unique_lock lock(sendLock);
        for (;;) {
            // Cancellation is checked before the queue, so shutdown wins over waiting jobs.
            sendChanged.wait(lock, [&] { return cancelSends || !sendQueue.empty(); });
            if (cancelSends) return;
            // Leaves the job queued (its call stays referenced) while it is sent.
            SendJob job = {nullptr, sendQueue.front().request, {}, {}, {}};
            lock.unlock();
            try {
                // May throw. Each exception type below becomes a bus error name and text on the
                // job.
                auto edits = RequestEdits::fromJSON(job.request);
                InjectedRequest request;
                // `replayOf` must be an unsigned JSON number; a negative number or a string is
                // refused as invalid. Otherwise the recorded exchange, with the edits applied, is
                // sent again.
                if (auto id = job.request.find("replayOf"); id != job.request.end()) {
                    if (!id->is_number_unsigned()) throw RequestInjectionError(RequestInjectionError::Kind::invalid, "\"replayOf\" is an exchange id");
                    auto record = log->find(id->get<uint64_t>());
                    if (!record) throw ExchangeLogBusError(ExchangeLogBusError::Kind::notFound,
                                                           "exchange " + std::to_string(id->get<uint64_t>()) + " is not in the log");
                    request = requestFromRecord(*record, edits);
                } else {
                    request = requestFromEdits(edits);
                }
                // Sends the request through the proxy's own listener on the current port and waits
                // at most `injectedRequestTimeout`. The resulting record is returned to the caller
                // without bodies.
                auto record = injectRequest(*log, port->load(), request, injectedRequestTimeout, &cancelSends);
                job.reply = QuorvelJSONOutput::encode(exchangeRecordJSON(*record, false), false);
            } catch (const ExchangeLogBusError& failure) {
                job.errorName = ExchangeLogBusNames::notFoundError;
                job.errorText = failure.what();
            } catch (const RequestInjectionError& failure) {
                using Kind = RequestInjectionError::Kind;
                // Timeout, cut body and invalid request get their own error names; any other kind
                // falls back to the generic Failed.
                job.errorName = failure.kind == Kind::timeout     ? ExchangeLogBusNames::timeoutError
                                : failure.kind == Kind::bodyCut   ? ExchangeLogBusNames::bodyCutError
                                : failure.kind == Kind::invalid   ? ExchangeLogBusNames::invalidRequestError
                                                                  : SD_BUS_ERROR_FAILED;
                job.errorText = failure.what();
            } catch (const std::exception& failure) {
                job.errorName = SD_BUS_ERROR_FAILED;
                job.errorText = failure.what();
            }
            // The front is still this job, because only this thread pops `sendQueue` and `onSend`
            // only appends to it.
            lock.lock();
            job.call = sendQueue.front().call;
            sendQueue.pop_front();
            sendDone.push_back(std::move(job));
            // Wakes the bus thread to answer, raising the eventfd only if no wake-up is already
            // pending.
            if (!wake->pending.exchange(true)) wake->raise();
        }
    }

    /// Answers the calls whose requests were sent (on the bus thread).
    void answerSends() {
        std::deque<SendJob> done;
        {
            std::lock_guard lock(sendLock);
            done.swap(sendDone);
        }
        for (auto& job : done) {
            // While the bus is being reopened there is no connection to reply on; the job is
            // dropped and its reference released.
            if (bus) {
                if (job.errorName.empty()) {
                    sd_bus_reply_method_return(job.call, "s", job.reply.c_str());
                } else {
                    sd_bus_error error = SD_BUS_ERROR_NULL;
                    sd_bus_error_set(&error, job.errorName.c_str(), job.errorText.c_str());
                    sd_bus_reply_method_error(job.call, &error);
                    sd_bus_error_free(&error);
                }
            }
            sd_bus_message_unref(job.call);
        }
    }

    // The descriptor belongs to the message and is not closed here.
    static int onImport(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        int fd = -1;
        int r = sd_bus_message_read(call, "h", &fd);
        if (r < 0) return r;
        // A regular file (or a memfd) only: a pipe nobody writes would hold the bus thread.
        struct stat info {};
        // Anything but a regular file, such as a pipe or socket, is refused before any read.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "the HAR is read from a regular file");
        auto* state = of(userdata);
        // Import limits derived from the log, including the most bytes to read.
        const auto limits = HARImportLimits::of(*state->log);
        std::string text;
        char buffer[1 << 16];
        for (;;) {
            // `pread` at the bytes read so far reads the file from its start, whatever the
            // descriptor's current offset, and leaves that shared offset unmoved.
            ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(text.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return sd_bus_error_setf(error, SD_BUS_ERROR_IO_ERROR, "cannot read the HAR: %s", std::strerror(errno));
            if (n == 0) break;
            text.append(buffer, size_t(n));
            // Stops once past the limit, so at most one buffer beyond `maximumBytes` is held.
            // `readHAR` receives the limits as well.
            if (text.size() > limits.maximumBytes) break;
        }
        try {
            // Parses and imports the records. The answer lists the new ids; `HARImportError`
            // becomes the invalid-request bus error.
            auto ids = importHARRecords(*state->log, readHAR(text, limits));
            nlohmann::json answer = {{"imported", ids.size()}, {"ids", ids}};
            // Adds a problem note when the log is off, beside whatever ids came back.
            if (!state->log->enabled()) answer["problem"] = "the traffic log is off";
            return reply(call, QuorvelJSONOutput::encode(answer, false));
        } catch (const HARImportError& failure) {
            return sd_bus_error_set(error, ExchangeLogBusNames::invalidRequestError, failure.what());
        }
    }

    /// The held records among `ids` (each once, in the log's order); all held when empty.
    std::vector<ExchangeRecordPtr> exportedRecords(const uint64_t* ids, size_t count) const {
        auto held = log->since(0);
        if (count == 0) return held;
        std::vector<bool> wanted(held.size(), false);
        for (size_t i = 0; i < count; ++i) {
            auto it = std::partition_point(held.begin(), held.end(),
                                           [id = ids[i]](const ExchangeRecordPtr& record) { return record->id < id; });
            if (it != held.end() && (*it)->id == ids[i]) wanted[size_t(it - held.begin())] = true;
        }
        std::vector<ExchangeRecordPtr> records;
        for (size_t i = 0; i < held.size(); ++i)
            if (wanted[i]) records.push_back(std::move(held[i]));
        return records;
    }

    // Reads an array of uint64 ids and a file descriptor. An empty array exports every held
    // record.
    static int onExport(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        const void* data = nullptr;
        size_t size = 0;
        int fd = -1;
        int r = sd_bus_message_read_array(call, 't', &data, &size);
        if (r >= 0) r = sd_bus_message_read(call, "h", &fd);
        if (r < 0) return r;
        // A regular file (or a memfd) only: a pipe nobody reads would hold the bus thread.
        struct stat info {};
        // Rejects descriptors opened read-only; O_WRONLY and O_RDWR both pass.
        const int flags = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "the HAR is written into a regular file open for writing");
        auto* state = of(userdata);
        // The array size comes in bytes, so it is divided into a count of ids.
        auto records = state->exportedRecords(static_cast<const uint64_t*>(data), size / sizeof(uint64_t));
        int writeError = 0;
        // `writeHARDocument` streams the document in parts to this writer. Returning false aborts
        // it and makes it report failure.
        const bool written = writeHARDocument(records, state->version, [&](std::string_view part) {
            while (!part.empty()) {
                ssize_t n = ::write(fd, part.data(), part.size());
                if (n < 0 && errno == EINTR) continue;
                // A write of 0 bytes is treated as EIO so the loop cannot spin forever.
                if (n <= 0) {
                    writeError = n < 0 ? errno : EIO;
                    return false;
                }
                part.remove_prefix(size_t(n));
            }
            return true;
        });
        if (!written)
            return sd_bus_error_setf(error, SD_BUS_ERROR_IO_ERROR, "cannot write the HAR: %s", std::strerror(writeError));
        // Answers the number of records written.
        return sd_bus_reply_method_return(call, "t", uint64_t(records.size()));
    }

    /// Signals every exchange finished since the last round (on the bus thread: sd-bus is not
    /// thread-safe). Under a burst the newest are kept, as the log itself does; ids keep
    /// increasing across a clear, so nothing after it is missed. A signal that cannot be sent
    /// is dropped.
    void signalFinished() {
        // At most the newest 1000 since the last round, oldest first.
        for (const auto& record : log->since(lastSignalled, 1000)) {
            // Advances even when there is no bus, so exchanges finished while disconnected are
            // skipped rather than signalled late.
            lastSignalled = record->id;
            if (!bus) continue;
            auto text = QuorvelJSONOutput::encode(exchangeSummaryJSON(*record), false);
            sd_bus_emit_signal(bus.get(), ExchangeLogBusNames::objectPath, ExchangeLogBusNames::interfaceName,
                               ExchangeLogBusNames::signalName, "s", text.c_str());
        }
    }

    /// Signals the WebSocket messages queued since the last round (on the bus thread).
    void signalMessages() {
        std::deque<std::string> messages;
        {
            std::lock_guard lock(pendingMessages->lock);
            messages.swap(pendingMessages->texts);
        }
        if (!bus) return;  // dropped while the bus is being opened again
        for (const auto& text : messages)
            sd_bus_emit_signal(bus.get(), ExchangeLogBusNames::objectPath, ExchangeLogBusNames::interfaceName,
                               ExchangeLogBusNames::messageSignalName, "s", text.c_str());
    }

    /// Serves until stopped. A bus connection that breaks (the bus went away, or dropped us)
    /// is opened again, so that the log stays reachable while the proxy runs.
    void run() {
        // Each pass processes pending bus traffic, polls the bus fd and the wake eventfd, handles
        // wake-ups, and reconnects when needed.
        while (!stopping) {
            int timeout = reconnectMilliseconds;
            bool broken = false;
            // With no bus, the first entry keeps fd -1, which poll ignores. The loop then waits on
            // the eventfd for up to `reconnectMilliseconds` before trying to reconnect.
            pollfd fds[2] = {{-1, 0, 0}, {wake->fd, POLLIN, 0}};
            if (bus) {
                sd_bus* raw = bus.get();
                int r;
                // Handles queued messages until sd-bus reports nothing left (0); a negative result
                // means the connection broke.
                while ((r = sd_bus_process(raw, nullptr)) > 0) {}
                if (r >= 0) r = sd_bus_flush(raw);
                if (r < 0) {
                    broken = true;
                } else {
                    int events = sd_bus_get_events(raw);
                    // Falls back to POLLIN if sd-bus cannot tell which events it needs.
                    fds[0] = {sd_bus_get_fd(raw), short(events < 0 ? POLLIN : events), 0};
                    // Lets sd-bus bound the wait, for example for pending timeouts on its side.
                    timeout = busPollTimeout(raw);
                }
            }
            // Drops the broken connection; a later pass reopens it.
            if (broken) {
                disconnect();
                continue;
            }
            // Any poll failure other than EINTR ends the bus thread.
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
            if (fds[1].revents) {
                uint64_t count;
                // Reading a non-semaphore eventfd returns and zeroes its counter.
                [[maybe_unused]] auto ignored = ::read(wake->fd, &count, sizeof count);
                // Cleared after the read and before the work below. A producer that saw the flag
                // still set has already queued its data, which this round then picks up.
                wake->pending = false;
                // Checked after draining, since the destructor raises the eventfd to stop the
                // thread.
                if (stopping) break;
                signalMessages();
                signalFinished();
                answerSends();
            }
            // One attempt per pass. A failure is ignored and retried on the next pass, about a
            // second later.
            if (!bus && !stopping) {
                std::string problem;
                connect(problem);
            }
        }
    }
};

namespace {
// Without SD_BUS_VTABLE_UNPRIVILEGED sd-bus answers only callers of the service's own user (or
// root): the log holds cookies and credentials.
const sd_bus_vtable serviceVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Status", "", "s", ExchangeLogBusService::State::onStatus, 0),
    SD_BUS_METHOD("ListExchanges", "tu", "s", ExchangeLogBusService::State::onList, 0),
    SD_BUS_METHOD("GetExchange", "tb", "s", ExchangeLogBusService::State::onGet, 0),
    SD_BUS_METHOD("Clear", "", "", ExchangeLogBusService::State::onClear, 0),
    SD_BUS_METHOD("ExportHAR", "ath", "t", ExchangeLogBusService::State::onExport, 0),
    SD_BUS_METHOD("GetWebSocketMessages", "tu", "s", ExchangeLogBusService::State::onMessages, 0),
    SD_BUS_METHOD("SearchExchanges", "sstu", "s", ExchangeLogBusService::State::onSearch, 0),
    SD_BUS_METHOD("SendRequest", "s", "s", ExchangeLogBusService::State::onSend, 0),
    SD_BUS_METHOD("ImportHAR", "h", "s", ExchangeLogBusService::State::onImport, 0),
    SD_BUS_SIGNAL("ExchangeFinished", "s", 0),
    SD_BUS_SIGNAL("WebSocketMessage", "s", 0),
    SD_BUS_VTABLE_END,
};
} // namespace

// Starts from a clean slate, so a reconnect never leaves old slots behind.
bool ExchangeLogBusService::State::connect(std::string& problem) {
    disconnect();
    bus = openCheckedSessionBus(problem);
    if (!bus) return false;
    // Registers this State as userdata for every method handler.
    int r = sd_bus_add_object_vtable(bus.get(), &slot, ExchangeLogBusNames::objectPath,
                                     ExchangeLogBusNames::interfaceName, serviceVTable, this);
    // The breakpoint object is offered only when a registry was given.
    if (r >= 0 && breakpoints) r = addBreakpointBusObject(bus.get(), &breakpointSlot, breakpoints.get());
    // Flag 0: if the per-process name is already owned, the request fails and the whole connection
    // is undone.
    if (r >= 0) r = sd_bus_request_name(bus.get(), ExchangeLogBusNames::processName(::getpid()).c_str(), 0);
    // Queued: a second proxy takes the well-known name over when the first one exits.
    if (r >= 0) r = sd_bus_request_name(bus.get(), ExchangeLogBusNames::wellKnownName, SD_BUS_NAME_QUEUE);
    // Any failure tears down the partial registration and reports why.
    if (r < 0) {
        problem = "cannot offer the traffic log on the session bus: " + busErrorText(r);
        disconnect();
        return false;
    }
    return true;
}

// Builds the State, connects, subscribes to the log and starts both threads. It returns null with
// `problem` set when the eventfd or the bus cannot be had.
std::unique_ptr<ExchangeLogBusService> ExchangeLogBusService::start(std::shared_ptr<ExchangeLog> log, uint16_t port,
                                                                    std::string version, std::string& problem,
                                                                    std::shared_ptr<BreakpointRegistry> breakpoints) {
    auto state = std::make_unique<State>();
    state->breakpoints = std::move(breakpoints);
    state->log = std::move(log);
    state->version = std::move(version);
    // `eventfd` failed in the State constructor, so errno still names the cause.
    if (state->wake->fd < 0) {
        problem = "cannot offer the traffic log on the session bus: " + busErrorText(-errno);
        return nullptr;
    }
    if (!state->connect(problem)) return nullptr;
    // Set after connecting, so only exchanges finished from here on are signalled.
    state->lastSignalled = state->log->lastId();
    std::unique_ptr<ExchangeLogBusService> service(new ExchangeLogBusService(std::move(state)));
    service->port_ = port;
    // Points into the service object that owns the State. The threads reading it are joined in the
    // destructor before it goes away.
    service->state_->port = &service->port_;
    State* raw = service->state_.get();
    // Captures only the shared eventfd, never the raw State, so an engine thread that is still
    // inside this observer after shutdown touches nothing freed.
    raw->observerToken = raw->log->subscribe([wake = raw->wake](const ExchangeRecord&) {
        // One wake-up covers every exchange finished until the bus thread runs.
        if (!wake->pending.exchange(true)) wake->raise();
    });
    raw->messageToken = raw->log->subscribeMessages([wake = raw->wake, pending = raw->pendingMessages](
                                                        const ExchangeRecord& record, const WebSocketMessage& message) {
        // On the connection's loop: made into text here, sent by the bus thread. Under a burst
        // the newest are kept.
        auto json = webSocketMessageJSON(message);
        // Adds the exchange's context to the message. Per the log's contract, these are fields the
        // connection's loop does not change while it runs.
        json["kind"] = exchangeKindName(record.kind);
        json["url"] = record.url;
        json["startedAt"] = record.startedAt;
        json["app"] = record.app ? nlohmann::json(*record.app) : nlohmann::json(nullptr);
        json["status"] = record.status;
        auto text = QuorvelJSONOutput::encode(json, false);
        {
            std::lock_guard lock(pending->lock);
            // Holds at most 1000 texts, dropping the oldest when the bus thread falls behind.
            if (pending->texts.size() >= 1000) pending->texts.pop_front();
            pending->texts.push_back(std::move(text));
        }
        if (!wake->pending.exchange(true)) wake->raise();
    });
    // Both threads start last, after every field they read is set.
    raw->thread = std::thread([raw] { raw->run(); });
    raw->sender = std::thread([raw] { raw->sendRequests(); });
    return service;
}

ExchangeLogBusService::ExchangeLogBusService(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Unsubscribes first so no new work is queued, then stops and joins the bus thread. Cancellation
// is set under `sendLock` so the sender's wait cannot miss it. A job finished after the bus thread
// stopped stays in `sendDone`, and the State destructor releases it.
ExchangeLogBusService::~ExchangeLogBusService() {
    state_->log->unsubscribe(state_->observerToken);
    state_->log->unsubscribe(state_->messageToken);
    state_->stopping = true;
    state_->wake->raise();
    if (state_->thread.joinable()) state_->thread.join();
    {
        std::lock_guard lock(state_->sendLock);
        state_->cancelSends = true;
    }
    state_->sendChanged.notify_all();
    if (state_->sender.joinable()) state_->sender.join();
}

// MARK: Client

struct ExchangeLogBusClient::Bus {
    SessionBusPtr bus;
};

namespace {

// Turns the proxy's own error names into matching kinds, and a missing service or owner into
// notRunning naming the destination. Anything else becomes failed, with the bus message or the
// errno text.
ExchangeLogBusError callError(const sd_bus_error& error, int r, const std::string& destination) {
    using Kind = ExchangeLogBusError::Kind;
    if (sd_bus_error_has_name(&error, ExchangeLogBusNames::notFoundError))
        return {Kind::notFound, error.message ? error.message : "not found"};
    if (sd_bus_error_has_name(&error, ExchangeLogBusNames::timeoutError))
        return {Kind::timeout, error.message ? error.message : "timeout"};
    if (sd_bus_error_has_name(&error, ExchangeLogBusNames::bodyCutError))
        return {Kind::bodyCut, error.message ? error.message : "body cut"};
    if (sd_bus_error_has_name(&error, ExchangeLogBusNames::invalidRequestError))
        return {Kind::invalid, error.message ? error.message : "invalid"};
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        return {Kind::notRunning, "no Quorvel proxy is running (" + destination + ")"};
    return {Kind::failed, error.message ? std::string(error.message) : "bus call failed: " + busErrorText(r)};
}

/// Calls a method that answers one string (or nothing) and returns it.
std::string callForText(sd_bus* bus, const std::string& destination, const char* method, sd_bus_message* call,
                        uint64_t timeoutMicroseconds = 30 * 1000000ULL) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus, call, timeoutMicroseconds, &error, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        auto failure = callError(error, r, destination);
        sd_bus_error_free(&error);
        throw failure;
    }
    std::string text;
    const char* value = nullptr;
    // Clear answers with no body, so no string is read for it. For other methods a failed read
    // leaves the text empty.
    if (std::strcmp(method, "Clear") != 0 && sd_bus_message_read(reply, "s", &value) >= 0 && value) text = value;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return text;
}

// Builds a call to the service object and interface at `destination`. The caller appends arguments
// and passes it to `callForText`, which releases it.
sd_bus_message* newCall(sd_bus* bus, const std::string& destination, const char* method) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, destination.c_str(), ExchangeLogBusNames::objectPath,
                                           ExchangeLogBusNames::interfaceName, method);
    if (r < 0) throw ExchangeLogBusError(ExchangeLogBusError::Kind::failed, "cannot build a bus call: " + busErrorText(r));
    return call;
}

} // namespace

// The destination is the per-process name when a pid is given, else the well-known name.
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
    // If the NameHasOwner call or its read fails, `hasOwner` stays 0 and the proxy counts as not
    // running.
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

// A limit of 0 fetches everything.
nlohmann::json ExchangeLogBusClient::list(uint64_t afterId, uint32_t limit) {
    // The proxy answers in pages of a few MB: ask again after the last id until nothing is left.
    auto all = nlohmann::json::array();
    for (;;) {
        auto* call = newCall(bus_->bus.get(), destination_, "ListExchanges");
        // Asks only for what is still missing; for example, limit 10 with 4 received asks for 6. 0
        // stays 0, meaning no limit.
        const uint32_t left = limit == 0 ? 0 : uint32_t(limit - all.size());
        sd_bus_message_append(call, "tu", afterId, left);
        auto page = nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "ListExchanges", call));
        // An empty page means nothing is left above `afterId`.
        if (!page.is_array() || page.empty()) break;
        // The next page starts after the last id received; without an id field the previous
        // `afterId` is kept.
        afterId = page.back().value("id", afterId);
        for (auto& summary : page) all.push_back(std::move(summary));
        if (limit != 0 && all.size() >= limit) break;
    }
    return all;
}

nlohmann::json ExchangeLogBusClient::show(uint64_t id, bool bodies) {
    auto* call = newCall(bus_->bus.get(), destination_, "GetExchange");
    // D-Bus booleans are appended as int.
    sd_bus_message_append(call, "tb", id, int(bodies));
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "GetExchange", call));
}

void ExchangeLogBusClient::clear() {
    callForText(bus_->bus.get(), destination_, "Clear", newCall(bus_->bus.get(), destination_, "Clear"));
}

// The proxy writes the HAR straight into `fd`. The timeout is 120 s because a large log takes a
// while to write.
uint64_t ExchangeLogBusClient::exportHAR(const std::vector<uint64_t>& ids, int fd) {
    auto* call = newCall(bus_->bus.get(), destination_, "ExportHAR");
    sd_bus_message_append_array(call, 't', ids.data(), ids.size() * sizeof(uint64_t));
    sd_bus_message_append(call, "h", fd);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A large log takes a while to write.
    int r = sd_bus_call(bus_->bus.get(), call, 120 * 1000000ULL, &error, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        auto failure = callError(error, r, destination_);
        sd_bus_error_free(&error);
        throw failure;
    }
    uint64_t entries = 0;
    // If the reply cannot be read, 0 entries is returned.
    sd_bus_message_read(reply, "t", &entries);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return entries;
}

// Creates an anonymous memory file, has the proxy write the HAR into it, then reads it all back.
std::string ExchangeLogBusClient::exportHAR(const std::vector<uint64_t>& ids) {
    // The proxy writes into a file of ours, never into one large reply.
    int fd = ::memfd_create("quorvel-har", MFD_CLOEXEC);
    if (fd < 0) throw ExchangeLogBusError(ExchangeLogBusError::Kind::failed, std::string("memfd_create: ") + std::strerror(errno));
    // Closes the memfd on every path, throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    exportHAR(ids, fd);
    std::string har;
    // The proxy wrote through the same open file, so the shared offset sits at the end; it must go
    // back to 0 before reading.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw ExchangeLogBusError(ExchangeLogBusError::Kind::failed, std::string("lseek: ") + std::strerror(errno));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ExchangeLogBusError(ExchangeLogBusError::Kind::failed, std::string("read: ") + std::strerror(errno));
        if (n == 0) break;
        har.append(buffer, size_t(n));
    }
    return har;
}

// A limit of 0 returns every held message.
nlohmann::json ExchangeLogBusClient::messages(uint64_t id, uint32_t limit) {
    auto* call = newCall(bus_->bus.get(), destination_, "GetWebSocketMessages");
    sd_bus_message_append(call, "tu", id, limit);
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "GetWebSocketMessages", call));
}

nlohmann::json ExchangeLogBusClient::search(const std::string& text, const std::string& scope, uint64_t afterId,
                                           uint32_t limit) {
    auto* call = newCall(bus_->bus.get(), destination_, "SearchExchanges");
    sd_bus_message_append(call, "sstu", text.c_str(), scope.c_str(), afterId, limit);
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "SearchExchanges", call));
}

nlohmann::json ExchangeLogBusClient::sendRequest(const nlohmann::json& request) {
    auto* call = newCall(bus_->bus.get(), destination_, "SendRequest");
    sd_bus_message_append(call, "s", QuorvelJSONOutput::encode(request, false).c_str());
    // The proxy gives up on a request after injectedRequestTimeout; wait a little longer.
    const uint64_t timeout = uint64_t(std::chrono::microseconds(injectedRequestTimeout).count()) + 10 * 1000000ULL;
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "SendRequest", call, timeout));
}

// Allows 120 s, as HAR export does.
nlohmann::json ExchangeLogBusClient::importHAR(int fd) {
    auto* call = newCall(bus_->bus.get(), destination_, "ImportHAR");
    sd_bus_message_append(call, "h", fd);
    return nlohmann::json::parse(callForText(bus_->bus.get(), destination_, "ImportHAR", call, 120 * 1000000ULL));
}

// `signal` selects ExchangeFinished or WebSocketMessage. The call blocks until `stop` is set, or
// throws once the proxy goes away or the connection fails.
void ExchangeLogBusClient::follow(const std::function<void(const nlohmann::json&)>& onSummary,
                                  const std::atomic<bool>& stop, const char* signal) {
    sd_bus* raw = bus_->bus.get();
    // Signals carry the unique name of their sender: match on it, so only this proxy's reach us.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Resolves the well-known or per-process name to the current owner's unique name.
    int r = sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", destination_.c_str());
    const char* owner = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
    std::string uniqueName = r >= 0 && owner ? owner : "";
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (uniqueName.empty()) throw ExchangeLogBusError(ExchangeLogBusError::Kind::notRunning, "no Quorvel proxy is running");

    // Lives on this stack frame; the match that uses it is released before the function returns.
    struct Context {
        const std::function<void(const nlohmann::json&)>* onSummary;
    } context{&onSummary};
    std::string match = "type='signal',sender='" + uniqueName + "',path='" + ExchangeLogBusNames::objectPath +
                        "',interface='" + ExchangeLogBusNames::interfaceName + "',member='" + signal + "'";
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_match(raw, &slot, match.c_str(),
        [](sd_bus_message* message, void* userdata, sd_bus_error*) -> int {
            const char* text = nullptr;
            // Signals without a string, or with text that is not JSON, are skipped.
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
    // Handles all pending messages, then waits up to 200 ms, so `stop` is checked at least that
    // often.
    while (!stop && !gone) {
        while ((r = sd_bus_process(raw, nullptr)) > 0) {}
        if (r < 0) break;
        sd_bus_wait(raw, 200 * 1000);
    }
    sd_bus_slot_unref(ownerSlot);
    sd_bus_slot_unref(slot);
    // Returns normally only when `stop` ended the loop; the owner leaving or a processing error
    // throws notRunning.
    if (gone || r < 0) throw ExchangeLogBusError(ExchangeLogBusError::Kind::notRunning, "the Quorvel proxy stopped");
}

} // namespace quorvel
