/*
 * Posts and observes notifications as D-Bus session-bus signals through sd-bus. A post opens its
 * own connection, emits the signal and makes a synchronous call so the daemon has routed it before
 * the connection goes away. Observing builds a State shared by the observer and a background
 * thread: observe opens a connection, adds a match, creates an eventfd and starts the thread,
 * which processes and polls the bus until the connection fails or the destructor writes the
 * eventfd.
 */
#include "VarnockCore/QuorvelNotifications.hpp"
#include "VarnockCore/SessionBus.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace quorvel {

namespace {

/// A synchronous call to the bus daemon. The daemon handles one connection's messages in
/// order, so once this returns everything sent before it has been routed.
int roundTrip(sd_bus* bus, std::string& problem) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                               &error, &reply, "");
    if (r < 0) problem = error.message ? error.message : busErrorText(r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r;
}

/// Quotes a value for a D-Bus match rule: inside quotes nothing is special but the quote itself.
std::string matchValue(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        // Each embedded quote closes the quoted run, adds an escaped quote and reopens it, so a'b
        // becomes 'a'\''b'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

} // namespace

// Shared by the observer and the bus thread, whose lambda keeps its own reference, so the state
// survives a detached thread finishing after the observer is gone.
struct QuorvelNotificationObserver::State {
    std::string name, sender;
    QuorvelNotificationCenter::Callback callback;
    QuorvelNotificationCenter::Executor executor;
    SessionBusPtr bus;
    sd_bus_slot* slot = nullptr;
    int wakeFd = -1;
    std::thread thread;
    // Kept in its own shared_ptr so tasks queued on an executor can still check it after the State
    // is destroyed.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> observing{false};
    mutable std::mutex problemLock;
    std::string problem;

    // The match slot is released before the connection it belongs to.
    ~State() {
        if (slot) sd_bus_slot_unref(slot);
        bus.reset();
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void setProblem(std::string text) {
        std::lock_guard guard(problemLock);
        problem = std::move(text);
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* state = static_cast<State*>(userdata);
        const char* name = nullptr;
        const char* sender = nullptr;
        if (sd_bus_message_read(message, "ss", &name, &sender) < 0) return 0;
        // The match rule filters already; checking again costs nothing and guards odd daemons.
        if (state->name != name || state->sender != sender) return 0;
        QuorvelNotification notification{name, sender};
        // Without an executor the callback runs on the bus thread, inside sd_bus_process.
        if (!state->executor) {
            if (state->alive->load()) state->callback(notification);
            return 0;
        }
        // The task captures copies of alive and the callback rather than the state, so it stays
        // valid after the observer is destroyed and then does nothing.
        state->executor([alive = state->alive, callback = state->callback, notification] {
            if (alive->load()) callback(notification);
        });
        return 0;
    }

    void run() {
        sd_bus* raw = bus.get();
        for (;;) {
            int r = sd_bus_process(raw, nullptr);
            if (r < 0) {
                setProblem("bus connection lost: " + busErrorText(r));
                break;
            }
            // A positive result means a message was handled and more may be pending, so it
            // processes again before polling.
            if (r > 0) continue;
            const int timeoutMs = busPollTimeout(raw);
            int events = sd_bus_get_events(raw);
            // The bus descriptor is watched for the events sd-bus asks for, or POLLIN when it
            // cannot say, and the eventfd for the destructor's wake-up.
            pollfd fds[2] = {{sd_bus_get_fd(raw), short(events < 0 ? POLLIN : events), 0}, {wakeFd, POLLIN, 0}};
            // EINTR just loops again; any other poll failure ends observation without recording a
            // problem.
            if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
        }
        // isObserving turns false whichever way the loop ends.
        observing = false;
    }
};

std::shared_ptr<QuorvelNotificationCenter> QuorvelNotificationCenter::distributedCenter() {
    return std::make_shared<QuorvelNotificationCenter>();
}

QuorvelPostResult QuorvelNotificationCenter::post(const std::string& name, const std::string& sender) const {
    QuorvelPostResult result;
    SessionBusPtr bus = openSessionBus(busAddress_, result.problem);
    if (!bus) return result;
    int r = sd_bus_emit_signal(bus.get(), objectPath, interfaceName, signalName, "ss", name.c_str(), sender.c_str());
    if (r < 0) {
        result.problem = "cannot post: " + busErrorText(r);
        return result;
    }
    // Emitting only queues the signal; the round trip makes sure it was routed before this
    // connection is closed.
    if (roundTrip(bus.get(), result.problem) < 0) return result;
    result.posted = true;
    return result;
}

std::unique_ptr<QuorvelNotificationObserver> QuorvelNotificationCenter::observe(const std::string& name,
                                                                                 const std::string& sender,
                                                                                 Callback callback,
                                                                                 Executor executor) const {
    auto state = std::make_shared<QuorvelNotificationObserver::State>();
    state->name = name;
    state->sender = sender;
    state->callback = std::move(callback);
    state->executor = std::move(executor);
    // The observer is returned even when a later step fails, then carrying the problem text with
    // isObserving false.
    std::unique_ptr<QuorvelNotificationObserver> observer(new QuorvelNotificationObserver(state));

    std::string problem;
    state->bus = openSessionBus(busAddress_, problem);
    if (!state->bus) {
        state->setProblem(problem);
        return observer;
    }
    std::string rule = std::string("type='signal',path='") + objectPath + "',interface='" + interfaceName +
                       "',member='" + signalName + "',arg0=" + matchValue(name) + ",arg1=" + matchValue(sender);
    // Synchronous: the daemon has the match once this returns, so no later post is missed.
    int r = sd_bus_add_match(state->bus.get(), &state->slot, rule.c_str(), &QuorvelNotificationObserver::State::onSignal,
                             state.get());
    if (r < 0) {
        state->setProblem("cannot subscribe: " + busErrorText(r));
        state->bus.reset();
        return observer;
    }
    // Non-blocking, so the destructor's write cannot stall.
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0) {
        state->setProblem(std::string("cannot create eventfd: ") + std::strerror(errno));
        return observer;
    }
    state->observing = true;
    state->thread = std::thread([state] { state->run(); });
    return observer;
}

QuorvelNotificationObserver::QuorvelNotificationObserver(std::shared_ptr<State> state) : state_(std::move(state)) {}

QuorvelNotificationObserver::~QuorvelNotificationObserver() {
    // Cleared first, so callbacks checking it from now on do nothing.
    state_->alive->store(false);
    // No thread exists when observe failed early, so there is nothing to wake or join.
    if (!state_->thread.joinable()) return;
    uint64_t one = 1;
    (void)!::write(state_->wakeFd, &one, sizeof one);
    // Destroyed from inside its own callback: the thread finishes on its own and owns the state.
    if (state_->thread.get_id() == std::this_thread::get_id()) state_->thread.detach();
    else state_->thread.join();
}

bool QuorvelNotificationObserver::isObserving() const { return state_->observing.load(); }

std::string QuorvelNotificationObserver::problem() const {
    std::lock_guard guard(state_->problemLock);
    return state_->problem;
}

} // namespace quorvel
