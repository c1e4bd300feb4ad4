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
        loop->thread = std::thread([context] {
            // Handlers never throw by design; a stray exception must not kill the loop.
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
    // Destroying a context destroys its pending handlers and the objects they keep alive.
    for (auto& loop : loops_) loop->context.reset();
}

} // namespace quorvel
