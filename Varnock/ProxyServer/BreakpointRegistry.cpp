/*
 * Keeps the exchanges that breakpoints hold, keyed by ids given on admission, behind one mutex. A
 * connection's loop admits its exchange with a poster, an actor and a keep-alive, updates the view
 * as the body grows, and leaves when the exchange goes on or ends; other threads list, find, wait
 * or act. Acting only claims the entry and posts the actor to the exchange's own loop, and the
 * entry stays in the map until that loop calls leave.
 */
#include "Varnock/ProxyServer/BreakpointRegistry.hpp"

namespace quorvel {

namespace {
// Bounds the history of ended ids that act's not-found reason quotes; past 256 the oldest is
// dropped.
constexpr size_t maximumEndedKept = 256;
}

std::optional<uint64_t> BreakpointRegistry::admit(PausedExchangeView view, Poster post, Actor act,
                                                  std::shared_ptr<void> keepAlive) {
    uint64_t id = 0;
    {
        std::lock_guard lock(lock_);
        // A full registry, or one shutting down, refuses the exchange; the caller gets nullopt and
        // the refusal is counted.
        if (stopping_ || entries_.size() >= capacity) {
            ++refused_;
            return std::nullopt;
        }
        // Ids start at 1 and only increase, so the map's order is admission order and 0 is never a
        // held id.
        id = nextId_++;
        view.id = id;
        entries_.emplace(id, Entry{std::move(view), std::move(post), std::move(act), std::move(keepAlive)});
    }
    changed_.notify_all();
    notify();
    return id;
}

void BreakpointRegistry::update(const PausedExchangeView& view) {
    {
        std::lock_guard lock(lock_);
        auto found = entries_.find(view.id);
        if (found == entries_.end()) return;
        found->second.view = view;
    }
    notify();
}

void BreakpointRegistry::leave(uint64_t id, std::string how) {
    std::shared_ptr<void> released;
    {
        std::lock_guard lock(lock_);
        auto found = entries_.find(id);
        if (found == entries_.end()) return;
        released = std::move(found->second.keepAlive);
        entries_.erase(found);
        ended_.emplace_back(id, std::move(how));
        if (ended_.size() > maximumEndedKept) ended_.pop_front();
    }
    notify();
    // `released` may be the exchange's last owner: it goes outside the lock.
}

BreakpointRegistry::ActResult BreakpointRegistry::act(uint64_t id, BreakpointAction action, BreakpointEdits edits,
                                                      std::string* reason) {
    Poster post;
    Actor actor;
    {
        std::lock_guard lock(lock_);
        auto found = entries_.find(id);
        // A claimed entry stays in the map until its loop calls leave, so a second act on it is
        // refused as not found, noting it is already being handled.
        if (found == entries_.end() || found->second.claimed) {
            if (reason) {
                *reason = "没有暂停中的交换 " + std::to_string(id);
                if (found != entries_.end()) *reason += "：已在处理";
                for (const auto& [endedId, how] : ended_)
                    if (endedId == id) *reason += "：" + how;
            }
            return ActResult::notFound;
        }
        if (action == BreakpointAction::resume) {
            if (auto problem = breakpointEditProblem(edits, found->second.view.stage); !problem.empty()) {
                if (reason) *reason = std::move(problem);
                return ActResult::invalidEdits;
            }
            // Replacing the body needs the whole body; when it is not complete, the reason says
            // either that it is too large or that it is still arriving.
            if (edits.body && !found->second.view.bodyComplete) {
                if (reason) *reason = found->second.view.bodyTooLarge ? "正文超过 16 MiB，只能修改头部" : "正文还没有收完";
                return ActResult::invalidEdits;
            }
        }
        // Claiming under the lock gives each exchange at most one action; the poster and actor are
        // copied so they can be called after the lock is dropped.
        found->second.claimed = true;
        post = found->second.post;
        actor = found->second.act;
    }
    // The actor runs on the exchange's loop, not this thread, so accepted means posted, not done.
    post([actor = std::move(actor), action, edits = std::move(edits)]() mutable { actor(action, std::move(edits)); });
    return ActResult::accepted;
}

std::vector<PausedExchangeView> BreakpointRegistry::list() const {
    std::lock_guard lock(lock_);
    std::vector<PausedExchangeView> views;
    views.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) views.push_back(entry.view);
    return views;
}

std::optional<PausedExchangeView> BreakpointRegistry::find(uint64_t id) const {
    std::lock_guard lock(lock_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    return found->second.view;
}

size_t BreakpointRegistry::count() const {
    std::lock_guard lock(lock_);
    return entries_.size();
}

uint64_t BreakpointRegistry::refusedCount() const {
    std::lock_guard lock(lock_);
    return refused_;
}

std::optional<PausedExchangeView> BreakpointRegistry::waitForPause(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    // The map iterates in id order, so this finds the earliest admitted entry still awaiting an
    // action.
    auto unclaimed = [this]() -> const Entry* {
        for (const auto& [id, entry] : entries_)
            if (!entry.claimed) return &entry;
        return nullptr;
    };
    changed_.wait_for(lock, timeout, [&] { return stopping_ || unclaimed() != nullptr; });
    if (const Entry* entry = unclaimed()) return entry->view;
    return std::nullopt;
}

void BreakpointRegistry::setObserver(std::function<void()> observer) {
    std::lock_guard lock(lock_);
    observer_ = std::move(observer);
}

void BreakpointRegistry::notify() {
    std::function<void()> observer;
    {
        std::lock_guard lock(lock_);
        observer = observer_;
    }
    changed_.notify_all();
    if (observer) observer();
}

void BreakpointRegistry::shutDown() {
    // The swapped-out entries, with their keep-alives and closures, are destroyed when this
    // returns, outside the lock.
    std::map<uint64_t, Entry> dropped;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        dropped.swap(entries_);
    }
    changed_.notify_all();
}

} // namespace quorvel
