#pragma once

#include <asio.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace quorvel {

/// A fixed pool of event loops, one `io_context` per processor core, each run by its own
/// thread from construction until `shutdownAndWait`. Each loop accepts and serves its own
/// connections.
class EventLoopGroup {
public:
    /// `threads` 0 means one per processor core (at least one).
    explicit EventLoopGroup(unsigned threads = 0);
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    /// Every loop, in order.
    size_t size() const { return loops_.size(); }
    asio::io_context& loop(size_t index) { return *loops_[index]->context; }
    /// Whether the calling thread runs one of this group's loops.
    bool isLoopThread() const;
    /// Stops every loop and joins the threads; pending handlers are destroyed. Idempotent.
    void shutdownAndWait();
    /// Destroys the loops' pending handlers (call after `shutdownAndWait`).
    void destroyLoops();

private:
    struct Loop {
        std::unique_ptr<asio::io_context> context;
        std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    bool shutDown_ = false;
};

} // namespace quorvel
