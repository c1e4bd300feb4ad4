#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

class ServerContext;

/// Which way bytes go: `down` towards the client (read from upstreams), `up` towards upstreams
/// (read from clients).
enum class ThrottleDirection { down, up };

/// The slow link every throttled connection of a server shares: one token bucket per direction
/// (as one slow link would be), safe to use from every loop.
///
/// A reader asks for an allowance before it reads and gives back what the read did not use, so
/// a bucket never lends more than it holds. The bucket holds at most `burst` bytes: 100 ms of
/// the rate, between 1 KiB and 16 KiB. A reader that gets nothing waits until half the burst has
/// come back; waiters that wake together share what there is, and the rest wait again.
class NetworkThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double maximumBurst = 16 * 1024;
    static constexpr double minimumBurst = 1024;

    /// Up to `wanted` bytes for a read now at `kbps` (0: unlimited, all of it), taken from the
    /// bucket; 0 when the reader must wait, for `wait`.
    size_t take(ThrottleDirection direction, uint32_t kbps, size_t wanted, Clock::duration& wait);
    /// Gives back bytes taken and not read.
    void giveBack(ThrottleDirection direction, size_t bytes);

private:
    struct Bucket {
        double rate = 0;   ///< bytes per second
        double burst = 0;
        double tokens = 0;
        Clock::time_point last{};
    };
    std::mutex lock_;
    Bucket buckets_[2];
};

/// One throttled exchange's use of its server's throttle, on its connection's loop: reads wait
/// for the bucket, heads and a tunnel's first bytes wait for the latency. The figures come from
/// the server's configuration at each step, so turning throttling off (or choosing another
/// profile) takes effect on running exchanges too. Timers run on the connection's loop; closing
/// the gate cancels them, and their callbacks then never run.
class ThrottleGate : public std::enable_shared_from_this<ThrottleGate> {
public:
    ThrottleGate(ServerContext& server, asio::io_context& loop, std::string profile);
    ThrottleGate(const ThrottleGate&) = delete;
    ThrottleGate& operator=(const ThrottleGate&) = delete;

    /// The profile's name when the exchange was admitted ("3G", "custom").
    const std::string& profile() const { return profile_; }
    /// Microseconds spent waiting: latency and buckets, each direction counted.
    int64_t waitedMicroseconds() const { return waited_; }

    /// Up to `wanted` bytes a read may take now (given back with `giveBack` when unused); 0 when
    /// it must wait: then call `whenRefilled`.
    size_t take(ThrottleDirection direction, size_t wanted);
    void giveBack(ThrottleDirection direction, size_t bytes);
    /// Runs `next` on the loop once the bucket has refilled.
    void whenRefilled(ThrottleDirection direction, std::function<void()> next);
    /// Runs `read(size)` with an allowance (at once, or once the bucket refills); `read` gives
    /// back what it did not use.
    void read(ThrottleDirection direction, size_t wanted, std::function<void(size_t)> read);
    /// Runs `next` after the added latency (at once when there is none).
    void delay(ThrottleDirection direction, std::function<void()> next);
    /// Cancels every wait; their callbacks do not run.
    void close();

private:
    void wait(asio::steady_timer& timer, std::chrono::steady_clock::duration duration, std::function<void()> next);
    NetworkProfile currentProfile(bool& enabled) const;

    ServerContext& server_;
    std::string profile_;
    asio::steady_timer refill_[2];
    asio::steady_timer latency_[2];
    std::chrono::steady_clock::duration nextWait_[2]{}; ///< what the last refused `take` said to wait
    int64_t waited_ = 0;
    bool closed_ = false;
};

using ThrottleGatePtr = std::shared_ptr<ThrottleGate>;

/// A gate for an exchange to `host` when the configuration slows it down (on, the host matched,
/// the client application selected); null otherwise.
ThrottleGatePtr admitThrottled(ServerContext& server, asio::io_context& loop, const ProxyConfiguration& configuration,
                               std::string_view host, bool sourceAppAllowed);

} // namespace quorvel
