/*
 * Keeps the idle upstream connections of one loop, per key, bounded per key and across the server
 * by a shared atomic count. `put` checks that the connection is quiet, reserves room under both
 * bounds, appends it with a timestamp and a serial, starts a readability wait and arms the sweep
 * timer. `take` pops from the back, so the most recently returned connection comes first, then
 * cancels its wait and peeks again. A readability wakeup drops the entry by serial, and `sweep`
 * closes entries from the front once idle too long. Every removal lowers both `count_` and
 * `totalIdle_`.
 */
#include "Varnock/ProxyServer/UpstreamConnectionPool.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <openssl/ssl.h>

#include "Varnock/ProxyServer/ProxyTimeouts.hpp"

namespace quorvel {

namespace {
/// Whether an idle connection can carry a request: nothing to read and not closed. Any byte
/// waiting (an unasked answer, a TLS alert or close_notify) or an end of stream rules it out.
bool isQuiet(ProxyStream& stream) {
    if (!stream.isOpen()) return false;
    // Bytes the TLS layer already read past the last response count as well.
    if (stream.tls() && SSL_has_pending(stream.tls()->native_handle())) return false;
    // A non-blocking one-byte peek consumes nothing: a result of 0 is end of stream and above 0 is
    // data waiting, and both mean not quiet.
    char byte;
    const ssize_t got = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Only "would block" counts as quiet; any other recv error also rules the connection out.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
} // namespace

UpstreamConnectionPool::UpstreamConnectionPool(asio::io_context& loop, std::shared_ptr<std::atomic<size_t>> totalIdle,
                                               Limits limits)
    : totalIdle_(std::move(totalIdle)), limits_(limits), sweepTimer_(loop) {}

UpstreamConnectionPool::~UpstreamConnectionPool() { closeAll(); }

std::optional<PooledUpstreamConnection> UpstreamConnectionPool::take(const std::string& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return std::nullopt;
    auto& entries = found->second;
    std::optional<PooledUpstreamConnection> result;
    // Stale entries are closed and discarded until a quiet one turns up, so one call may close
    // several connections for the key.
    while (!entries.empty() && !result) {
        Entry entry = std::move(entries.back());
        entries.pop_back();
        --count_;
        totalIdle_->fetch_sub(1, std::memory_order_relaxed);
        std::error_code ignored;
        // Ends the readability wait (operation_aborted); its handler finds the serial gone.
        entry.connection.stream->socket().cancel(ignored);
        if (isQuiet(*entry.connection.stream)) result = std::move(entry.connection);
        else entry.connection.stream->close();
    }
    // An empty deque is erased so that `idle_` never holds keys without entries.
    if (entries.empty()) idle_.erase(found);
    return result;
}

bool UpstreamConnectionPool::put(const std::string& key, PooledUpstreamConnection connection) {
    if (!connection.stream || !isQuiet(*connection.stream)) {
        if (connection.stream) connection.stream->close();
        return false;
    }
    auto& entries = idle_[key];
    const bool roomHere = entries.size() < limits_.perOrigin;
    // `fetch_add` runs only when there is room for this key and returns the count before the
    // increment, which reserves the slot atomically. With `total` 256, a previous count of 255 is
    // accepted, while 256 is refused and undone below.
    const bool roomInAll = roomHere && totalIdle_->fetch_add(1, std::memory_order_relaxed) < limits_.total;
    if (!roomInAll) {
        if (roomHere) totalIdle_->fetch_sub(1, std::memory_order_relaxed);
        // `idle_[key]` above creates the deque when the key is new, so it is removed again if this
        // refusal left it empty.
        if (entries.empty()) idle_.erase(key);
        connection.stream->close();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // Serials are never reused within the pool, so a late wait handler cannot drop a newer entry.
    // Since `now` only grows, appending at the back keeps each deque oldest first.
    entries.push_back({std::move(connection), now, nextSerial_++});
    ++count_;
    watch(key, entries.back());
    // This only ever moves the sweep earlier; a later deadline is picked up by the sweep that runs
    // first.
    armSweep(now + ProxyTimeouts::current().upstreamIdle);
    return true;
}

size_t UpstreamConnectionPool::idleCount(const std::string& key) const {
    auto found = idle_.find(key);
    return found == idle_.end() ? 0 : found->second.size();
}

void UpstreamConnectionPool::watch(const std::string& key, Entry& entry) {
    entry.connection.stream->socket().async_wait(
        asio::socket_base::wait_read,
        [weakSelf = weak_from_this(), key, serial = entry.serial](std::error_code error) {
            // operation_aborted: taken for a request, or the pool closed it.
            if (error == asio::error::operation_aborted) return;
            // A wakeup for an entry already taken finds no matching serial and leaves the deque
            // unchanged.
            if (auto self = weakSelf.lock()) self->drop(key, serial);
        });
}

void UpstreamConnectionPool::drop(const std::string& key, uint64_t serial) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return;
    auto& entries = found->second;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->serial != serial) continue;
        closeEntry(*it);
        entries.erase(it);
        break;
    }
    if (entries.empty()) idle_.erase(found);
}

void UpstreamConnectionPool::closeEntry(Entry& entry) {
    entry.connection.stream->close();
    --count_;
    totalIdle_->fetch_sub(1, std::memory_order_relaxed);
}

void UpstreamConnectionPool::armSweep(std::chrono::steady_clock::time_point at) {
    // A timer already due at or before `at` is kept.
    if (sweepAt_ && *sweepAt_ <= at) return;
    sweepAt_ = at;
    // Resetting the expiry aborts the previous wait, whose handler then returns on the error.
    sweepTimer_.expires_at(at);
    sweepTimer_.async_wait([weakSelf = weak_from_this()](std::error_code error) {
        // operation_aborted: re-armed earlier, or the pool closed.
        if (error) return;
        if (auto self = weakSelf.lock()) self->sweep();
    });
}

void UpstreamConnectionPool::sweep() {
    // Cleared first so that the `armSweep` call at the end is not skipped by the check on the old
    // time.
    sweepAt_.reset();
    const auto now = std::chrono::steady_clock::now();
    const auto idleLimit = ProxyTimeouts::current().upstreamIdle;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& entries = it->second;
        // Since entries are oldest first, the scan stops at the first one still in time. With a 30
        // s limit, entries since 0 s and 10 s, and now at 35 s: the first is closed and the next
        // sweep is due at 40 s.
        while (!entries.empty() && entries.front().since + idleLimit <= now) {
            closeEntry(entries.front());
            entries.pop_front();
        }
        if (entries.empty()) {
            it = idle_.erase(it);
            continue;
        }
        const auto due = entries.front().since + idleLimit;
        if (!next || due < *next) next = due;
        ++it;
    }
    // With no idle entries left the timer stays unarmed until the next `put`.
    if (next) armSweep(*next);
}

void UpstreamConnectionPool::closeAll() {
    // Each entry goes through `closeEntry` so the count shared with the other pools drops by
    // exactly this pool's share.
    for (auto& [key, entries] : idle_)
        for (auto& entry : entries) closeEntry(entry);
    idle_.clear();
    sweepAt_.reset();
    sweepTimer_.cancel();
}

} // namespace quorvel
