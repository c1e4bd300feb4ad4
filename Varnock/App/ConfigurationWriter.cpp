/*
 * Runs one background thread that saves the newest submitted edit once a burst of submits pauses.
 * submit replaces the pending edit and wakes the thread. run waits for the pause, takes the edit
 * under the lock and saves it unlocked. save normalises the edit, merges it onto a changed store
 * inside saveLocked and reports through onSaved.
 */
#include "Varnock/App/ConfigurationWriter.hpp"

#include <cstdio>
#include <exception>

#include "VarnockCore/QuorvelConfigurationMerge.hpp"

namespace quorvel {

ConfigurationWriter::ConfigurationWriter(std::shared_ptr<ConfigurationHandle> configuration,
                                         std::function<void(Saved)> onSaved)
    : configuration_(std::move(configuration)), onSaved_(std::move(onSaved)) {
    thread_ = std::thread([this] { run(); });
}

ConfigurationWriter::~ConfigurationWriter() {
    {
        std::lock_guard lock(lock_);
        // run sees this, skips the pause, saves anything still pending and only then returns, so
        // join keeps the last edit.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ConfigurationWriter::submit(ProxyConfiguration base, ProxyConfiguration mine) {
    {
        std::lock_guard lock(lock_);
        const auto now = std::chrono::steady_clock::now();
        // Only the first submit of a burst sets this, so maximumDelay counts from the start of the
        // burst.
        if (!pending_) firstSubmit_ = now;
        lastSubmit_ = now;
        pending_ = Pending{std::move(base), std::move(mine)};
    }
    wake_.notify_all();
}

void ConfigurationWriter::flush() {
    std::unique_lock lock(lock_);
    if (!pending_ && !saving_) return;
    flushRequested_ = true;
    wake_.notify_all();
    idle_.wait(lock, [this] { return !pending_ && !saving_; });
}

void ConfigurationWriter::run() {
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_; });
        if (!pending_) return;  // stopping with nothing left
        // Wait for the burst to pause, unless someone is waiting for the save.
        while (!stopping_ && !flushRequested_) {
            // Example: submits at 0, 100, 200, 300 and 400 ms give due = min(400 + 150, 0 + 500) =
            // 500 ms, so steady typing still saves every half second.
            const auto due = std::min(lastSubmit_ + quietTime, firstSubmit_ + maximumDelay);
            if (std::chrono::steady_clock::now() >= due) break;
            wake_.wait_until(lock, due);
        }
        Pending pending = std::move(*pending_);
        pending_.reset();
        saving_ = true;
        lock.unlock();
        save(pending);
        lock.lock();
        saving_ = false;
        // A submit that arrives during the save keeps a flush waiting until that edit is saved
        // too.
        if (!pending_) {
            flushRequested_ = false;
            idle_.notify_all();
        }
    }
}

void ConfigurationWriter::save(const Pending& pending) {
    Saved saved;
    try {
        saved.submitted = configuration_->normalized(pending.mine);
    } catch (...) {
        return;  // shown but not saved; the next valid edit saves everything
    }
    try {
        saved.stored = configuration_->saveLocked([&](const ProxyConfiguration& stored) -> std::optional<ProxyConfiguration> {
            if (stored == pending.base) return saved.submitted;
            // quorvelctl changed the store since the panel loaded it (its announcement may be
            // late or lost): keep its change and lay this edit on top.
            saved.merged = true;
            return configuration_->normalized(mergeConfigurationEdits(pending.base, saved.submitted, stored));
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel: 配置未能保存：%s\n", error.what());
        return;
    } catch (...) {
        return;
    }
    // Runs on this thread with lock_ released; a failed save reports nothing.
    if (onSaved_) onSaved_(std::move(saved));
}

} // namespace quorvel
