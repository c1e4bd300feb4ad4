#pragma once

// Saves the panel's edits off the user-interface thread. Keystrokes come in bursts and each save
// is a whole-file write with two fsyncs, so the writer waits for a short pause (or a bounded
// time) and then saves only the latest state of the burst.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Varnock/App/ControllerServices.hpp"

namespace quorvel {

class ConfigurationWriter {
public:
    /// The outcome of one save, reported on the writer's thread.
    struct Saved {
        /// The normalised form of the submitted lists.
        ProxyConfiguration submitted;
        /// What the store holds now.
        ProxyConfiguration stored;
        /// The store had changed since `base`: the edit was merged onto the newer content.
        bool merged = false;
    };

    ConfigurationWriter(std::shared_ptr<ConfigurationHandle> configuration, std::function<void(Saved)> onSaved);
    /// Saves what is pending, then stops the thread.
    ~ConfigurationWriter();
    ConfigurationWriter(const ConfigurationWriter&) = delete;
    ConfigurationWriter& operator=(const ConfigurationWriter&) = delete;

    /// Queues `mine` for saving; `base` is the stored configuration that `mine` was edited from.
    /// A later submit replaces an earlier one that has not been saved yet.
    void submit(ProxyConfiguration base, ProxyConfiguration mine);
    /// Saves what is pending now and returns when nothing is pending or being saved.
    void flush();

    /// The pause that ends a burst, and the longest a burst delays its save.
    static constexpr std::chrono::milliseconds quietTime{150};
    static constexpr std::chrono::milliseconds maximumDelay{500};

private:
    struct Pending {
        ProxyConfiguration base;
        ProxyConfiguration mine;
    };
    void run();
    void save(const Pending& pending);

    std::shared_ptr<ConfigurationHandle> configuration_;
    std::function<void(Saved)> onSaved_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<Pending> pending_;
    std::chrono::steady_clock::time_point firstSubmit_;
    std::chrono::steady_clock::time_point lastSubmit_;
    bool saving_ = false;
    bool flushRequested_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quorvel
