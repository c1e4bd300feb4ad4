#include "Varnock/ProxyServer/EventLoopGroup.hpp"

namespace quorvel {

EventLoopGroup::EventLoopGroup(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        // Each loop runs on exactly one thread, so Asio may skip its internal locking.
        loop->context = std::make_unique<asio::io_context>(1);
        loop->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            loop->context->get_executor());
        auto* context = loop->context.get();
        loop->gate = std::make_shared<Gate>(*context);
        loop->thread = std::thread([context] {
            // Connection handlers catch their own exceptions and close the connection; anything
            // else that slips through must not kill the loop and every connection on it.
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (...) {
                }
            }
        });
        loops_.push_back(std::move(loop));
    }
}

EventLoopGroup::~EventLoopGroup() {
    shutdownAndWait();
    destroyLoops();
}

bool EventLoopGroup::Gate::post(std::function<void()> work) {
    std::lock_guard lock(lock_);
    if (!loop_) return false;
    asio::post(*loop_, std::move(work));
    return true;
}

void EventLoopGroup::Gate::close() {
    std::lock_guard lock(lock_);
    loop_ = nullptr;
}

std::shared_ptr<EventLoopGroup::Gate> EventLoopGroup::gate(const asio::io_context& loop) const {
    for (const auto& entry : loops_)
        if (entry->context.get() == &loop) return entry->gate;
    return nullptr;
}

bool EventLoopGroup::isLoopThread() const {
    for (const auto& loop : loops_)
        if (loop->thread.get_id() == std::this_thread::get_id()) return true;
    return false;
}

void EventLoopGroup::shutdownAndWait() {
    if (shutDown_) return;
    shutDown_ = true;
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context->stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

void EventLoopGroup::destroyLoops() {
    // Work still running elsewhere must not post into a context being destroyed.
    for (auto& loop : loops_) loop->gate->close();
    // Destroying a context destroys its pending handlers and the objects they keep alive.
    for (auto& loop : loops_) loop->context.reset();
}

} // namespace quorvel
