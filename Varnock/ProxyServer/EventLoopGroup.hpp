#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

/// A fixed pool of event loops, one `io_context` per processor core, each run by its own
/// thread from construction until `shutdownAndWait`. Each loop accepts and serves its own
/// connections.
class EventLoopGroup {
public:
    /// The way work finishing on another thread (a certificate mint, an application lookup)
    /// gets back onto a loop. Such work may outlive the loop itself: once the group has
    /// stopped, `post` drops the handler on the calling thread instead of touching a loop that
    /// is gone, so handlers sent through a gate must hold connections only weakly.
    class Gate {
    public:
        explicit Gate(asio::io_context& loop) : loop_(&loop) {}
        /// Queues `work` on the loop; false (and `work` dropped) once the group has stopped.
        bool post(std::function<void()> work);
        /// Refuses every later post; waits for a post in progress.
        void close();

    private:
        std::mutex lock_;
        asio::io_context* loop_;
    };

    /// `threads` 0 means one per processor core (at least one).
    explicit EventLoopGroup(unsigned threads = 0);
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    /// Every loop, in order.
    size_t size() const { return loops_.size(); }
    asio::io_context& loop(size_t index) { return *loops_[index]->context; }
    /// The gate of the loop `loop` (one of this group's).
    std::shared_ptr<Gate> gate(const asio::io_context& loop) const;
    /// Whether the calling thread runs one of this group's loops.
    bool isLoopThread() const;
    /// Stops every loop and joins the threads; pending handlers are destroyed. Idempotent.
    void shutdownAndWait();
    /// Closes the gates, then destroys the loops' pending handlers (call after `shutdownAndWait`).
    void destroyLoops();

private:
    struct Loop {
        std::unique_ptr<asio::io_context> context;
        std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
        std::thread thread;
        std::shared_ptr<Gate> gate;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    bool shutDown_ = false;
};

} // namespace quorvel
