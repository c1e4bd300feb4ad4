/*
 * Tests notifications between processes over a session bus, using a private bus per test, posts
 * from forked children, and observers filtered by name and sender. TestLoop is a queue that the
 * test thread drains, standing in for an event loop, so the test can check that the callback runs
 * on the draining thread. Other tests cover an observer without an executor, whose callback runs
 * on another thread, and a missing bus, where post and observe report a problem instead of
 * throwing.
 */
#include "VarnockCore/QuorvelNotifications.hpp"
#include "support/PrivateSessionBus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

constexpr const char* name = QuorvelNotificationNames::configurationChanged;
constexpr const char* sender = "com.ostrevane.quorvel";

/// A work queue drained by the test's own thread: stands in for a UI thread or event loop.
class TestLoop {
public:
    // The executor only queues the work and wakes the waiter; the work itself runs later inside
    // runUntil, on whichever thread calls it.
    QuorvelNotificationCenter::Executor executor() {
        return [this](std::function<void()> work) {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(work));
            ready_.notify_all();
        };
    }
    /// Runs queued work until `done` holds or the deadline passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock guard(lock_);
        while (!done()) {
            // It waits only when the queue is empty and returns false on timeout. The lock is
            // released while work runs, so the work can queue more without deadlock.
            if (queue_.empty() && !ready_.wait_until(guard, deadline, [&] { return !queue_.empty(); })) return false;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            work();
            guard.lock();
        }
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

/// Posts the given notifications from a separate process and returns its exit status.
int postFromChildProcess(const std::vector<std::pair<std::string, std::string>>& posts) {
    // The child builds its own center and exits with 1 on the first failed post. _exit keeps the
    // child from running the parent's test-state destructors.
    pid_t child = ::fork();
    if (child == 0) {
        QuorvelNotificationCenter center;
        for (const auto& [n, s] : posts)
            if (!center.post(n, s)) ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // A child that did not exit normally is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(QuorvelNotifications, CrossProcessPostReachesTheObserverOnTheCallersLoopFilteredByNameAndSender) {
    test::PrivateSessionBus bus;
    // A default-constructed center takes its bus from this scoped address, so it reaches the
    // private bus.
    test::ScopedSessionBusAddress address(bus.address());
    QuorvelNotificationCenter center;

    TestLoop loop;
    std::vector<QuorvelNotification> received;
    std::vector<std::thread::id> threads;
    auto observer = center.observe(
        name, sender,
        [&](const QuorvelNotification& notification) {
            received.push_back(notification);
            threads.push_back(std::this_thread::get_id());
        },
        loop.executor());
    ASSERT_TRUE(observer->isObserving()) << observer->problem();

    // The first post has the wrong name and the second the wrong sender; only the third may reach
    // the callback.
    ASSERT_EQ(postFromChildProcess({{"com.ostrevane.quorvel.other", sender},
                                    {name, "com.example.intruder"},
                                    {name, sender}}),
              0);
    ASSERT_TRUE(loop.runUntil([&] { return received.size() >= 1; }));
    // Every post is routed before the next one starts, so the filtered ones would be here by now.
    loop.runUntil([] { return false; }, 0s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, name);
    EXPECT_EQ(received[0].sender, sender);
    // The callback ran on the test thread because the executor queued it and runUntil ran it
    // there.
    EXPECT_EQ(threads[0], std::this_thread::get_id());

    ASSERT_EQ(postFromChildProcess({{name, sender}}), 0);
    EXPECT_TRUE(loop.runUntil([&] { return received.size() == 2; }));
}

TEST(QuorvelNotifications, WithoutExecutorTheCallbackRunsOnTheObserversThread) {
    test::PrivateSessionBus bus;
    // Here the bus address goes straight to the constructor instead of through the environment.
    QuorvelNotificationCenter center(bus.address());
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<std::thread::id> thread;
    // With no executor the callback runs off the test thread, so it guards shared state with its
    // own mutex and condition variable.
    auto observer = center.observe(name, sender, [&](const QuorvelNotification&) {
        std::lock_guard guard(lock);
        thread = std::this_thread::get_id();
        arrived.notify_all();
    });
    ASSERT_TRUE(observer->isObserving()) << observer->problem();
    EXPECT_TRUE(center.post(name, sender));
    std::unique_lock guard(lock);
    ASSERT_TRUE(arrived.wait_for(guard, 10s, [&] { return thread.has_value(); }));
    EXPECT_NE(*thread, std::this_thread::get_id());
}

TEST(QuorvelNotifications, WithoutSessionBusPostingReportsItAndObservingIsInactive) {
    test::TempDir runtime;
    // An empty bus address and an empty runtime folder leave no bus to find.
    test::ScopedSessionBusAddress noBus("");
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = oldRuntime ? oldRuntime : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

    QuorvelNotificationCenter center;
    // post returns a result with posted false and a problem text instead of throwing; observe
    // returns an observer that is not observing.
    auto result = center.post(name, sender);
    EXPECT_FALSE(result.posted);
    EXPECT_FALSE(result.problem.empty());
    auto observer = center.observe(name, sender, [](const QuorvelNotification&) {});
    EXPECT_FALSE(observer->isObserving());
    EXPECT_FALSE(observer->problem().empty());

    // An explicit address naming a socket path that does not exist also fails to post.
    QuorvelNotificationCenter explicitMissing("unix:path=" + (runtime.path() / "no-such-bus").string());
    EXPECT_FALSE(explicitMissing.post(name, sender).posted);

    // Restores the runtime folder variable so later tests see the earlier environment.
    if (oldRuntime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}
