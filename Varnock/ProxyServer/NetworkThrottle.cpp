/*
 * Limits reads with one token bucket per direction, shared by the server, and schedules the waits
 * on a connection's loop. `NetworkThrottle::take` refills the bucket by elapsed time under its
 * mutex, then either grants bytes or names a wait. `ThrottleGate` reads the current profile at
 * each call, passes its rate to the shared throttle, and parks a refused reader on a per-direction
 * timer that retries through `read`. `close` marks the gate closed and cancels its four timers.
 */
#include "Varnock/ProxyServer/NetworkThrottle.hpp"

#include <algorithm>
#include <cmath>

#include "Varnock/ProxyServer/ServerContext.hpp"

namespace quorvel {

namespace {
// Maps a direction to its slot in the two-element arrays: down is 0, up is 1.
int index(ThrottleDirection direction) { return direction == ThrottleDirection::down ? 0 : 1; }
} // namespace

size_t NetworkThrottle::take(ThrottleDirection direction, uint32_t kbps, size_t wanted, Clock::duration& wait) {
    // A zero rate means unlimited: the bucket is left untouched and everything asked for is
    // granted.
    if (kbps == 0 || wanted == 0) return wanted;
    // kbps is kilobits per second, so 1600 kbps gives 1600*1000/8 = 200000 bytes per second.
    const double rate = double(kbps) * 1000.0 / 8.0;
    const auto now = Clock::now();
    std::lock_guard guard(lock_);
    Bucket& bucket = buckets_[index(direction)];
    if (bucket.rate != rate) {
        // A new profile: the bucket keeps what it holds, within the new burst.
        const bool fresh = bucket.rate == 0;
        bucket.rate = rate;
        // Burst is 100 ms of the rate, clamped: 200000 B/s gives 20000, capped to 16384; 8000 B/s
        // gives 800, raised to 1024.
        bucket.burst = std::clamp(rate / 10, minimumBurst, maximumBurst);
        // A bucket that never had a rate starts full, so the first read need not wait.
        bucket.tokens = fresh ? bucket.burst : std::min(bucket.tokens, bucket.burst);
        bucket.last = now;
    }
    const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
    // Refill is capped at the burst, so idle time beyond burst/rate adds nothing.
    bucket.tokens = std::min(bucket.burst, bucket.tokens + elapsed * bucket.rate);
    bucket.last = now;
    // Nothing below half the burst is handed out: reads stay large enough to be worth a wake-up.
    const double enough = std::min(bucket.burst / 2, double(wanted));
    if (bucket.tokens < enough) {
        // The wait covers only the shortfall at this rate; readers that take tokens first can make
        // the retry refused again.
        wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((enough - bucket.tokens) / rate));
        // At least 1 ms, so a tiny shortfall does not re-arm the timer at zero.
        wait = std::max<Clock::duration>(wait, std::chrono::milliseconds(1));
        return 0;
    }
    // Tokens are fractional; only whole bytes are granted, and the fraction stays in the bucket.
    const size_t granted = std::min(wanted, size_t(std::floor(bucket.tokens)));
    bucket.tokens -= double(granted);
    return granted;
}

void NetworkThrottle::giveBack(ThrottleDirection direction, size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard guard(lock_);
    Bucket& bucket = buckets_[index(direction)];
    // Returns are capped at the burst, and a bucket that never had a rate takes nothing back.
    if (bucket.rate > 0) bucket.tokens = std::min(bucket.burst, bucket.tokens + double(bytes));
}

ThrottleGate::ThrottleGate(ServerContext& server, asio::io_context& loop, std::string profile)
    : server_(server), profile_(std::move(profile)), refill_{asio::steady_timer(loop), asio::steady_timer(loop)},
      latency_{asio::steady_timer(loop), asio::steady_timer(loop)} {}

NetworkProfile ThrottleGate::currentProfile(bool& enabled) const {
    // A fresh snapshot at every call, so a change of profile or switch applies to exchanges
    // already running.
    const auto configuration = server_.configurationSnapshot();
    enabled = configuration->networkConditions.enabled;
    return configuration->networkConditions.effectiveProfile();
}

size_t ThrottleGate::take(ThrottleDirection direction, size_t wanted) {
    bool enabled = false;
    const NetworkProfile profile = currentProfile(enabled);
    if (!enabled) return wanted; // turned off meanwhile: full speed
    const uint32_t kbps = direction == ThrottleDirection::down ? profile.downloadKbps : profile.uploadKbps;
    NetworkThrottle::Clock::duration wait{};
    const size_t granted = server_.throttle.take(direction, kbps, wanted, wait);
    // Kept for `whenRefilled`, which sets the refill timer from it.
    if (granted == 0) nextWait_[index(direction)] = wait;
    return granted;
}

void ThrottleGate::giveBack(ThrottleDirection direction, size_t bytes) { server_.throttle.giveBack(direction, bytes); }

void ThrottleGate::whenRefilled(ThrottleDirection direction, std::function<void()> next) {
    wait(refill_[index(direction)], nextWait_[index(direction)], std::move(next));
}

void ThrottleGate::read(ThrottleDirection direction, size_t wanted, std::function<void(size_t)> read) {
    // A grant runs `read` on this call stack; otherwise the retry calls `read` again with the same
    // size, which may be refused and re-armed.
    if (const size_t granted = take(direction, wanted)) return read(granted);
    whenRefilled(direction, [weak = weak_from_this(), direction, wanted, read = std::move(read)]() mutable {
        if (auto self = weak.lock()) self->read(direction, wanted, std::move(read));
    });
}

void ThrottleGate::delay(ThrottleDirection direction, std::function<void()> next) {
    bool enabled = false;
    const NetworkProfile profile = currentProfile(enabled);
    if (!enabled || profile.latencyMilliseconds == 0) return next();
    wait(latency_[index(direction)], std::chrono::milliseconds(profile.latencyMilliseconds), std::move(next));
}

void ThrottleGate::wait(asio::steady_timer& timer, std::chrono::steady_clock::duration duration,
                        std::function<void()> next) {
    // A closed gate arms nothing, and `next` is dropped.
    if (closed_) return;
    const auto began = std::chrono::steady_clock::now();
    timer.expires_after(duration);
    timer.async_wait([weak = weak_from_this(), began, next = std::move(next)](std::error_code error) {
        // operation_aborted: the gate closed (or went) with its connection.
        auto self = weak.lock();
        if (error || !self || self->closed_) return;
        // Adds the time actually waited, not the duration asked for.
        self->waited_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
        next();
    });
}

void ThrottleGate::close() {
    // Set before cancelling, so an expiry already queued also returns without running `next`.
    closed_ = true;
    for (auto* timers : {refill_, latency_})
        for (int i = 0; i < 2; ++i) timers[i].cancel();
}

ThrottleGatePtr admitThrottled(ServerContext& server, asio::io_context& loop, const ProxyConfiguration& configuration,
                               std::string_view host, bool sourceAppAllowed) {
    const NetworkConditions& conditions = configuration.networkConditions;
    // No gate when the client application is left out or the conditions do not cover the host; the
    // caller then reads at full speed.
    if (!sourceAppAllowed || !conditions.throttles(host)) return nullptr;
    return std::make_shared<ThrottleGate>(server, loop, conditions.effectiveProfile().name);
}

} // namespace quorvel
