#include "quorvelctl/StoredServeConfiguration.hpp"

#include "Varnock/Host/SystemProxyController.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "quorvelctl/ServeConfiguration.hpp"

#include <cstdio>

namespace quorvel::ctl {

namespace {

QuorvelConfigurationRepository makeRepository() {
    return QuorvelConfigurationRepository(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
}

/// The stored rules, normalised, with the given listen port; throws the validator's errors.
ProxyConfiguration loadNormalized(std::uint16_t listenPort) {
    auto snapshot = QuorvelConfigurationValidator::normalizedSnapshot(makeRepository().loadSnapshot());
    auto configuration = snapshot.configuration(listenPort);
    configuration.previousSystemProxy = previousManualProxy(*QuorvelDefaults::appDefaults());
    return configuration;
}

} // namespace

ProxyConfiguration storedServeConfiguration() {
    try {
        return loadNormalized(0);
    } catch (const std::runtime_error& error) {
        throw ServeConfigurationError("invalid_configuration", error.what());
    }
}

std::unique_ptr<QuorvelNotificationObserver> followStoredConfiguration(
    ProxyConfigurationStore& store, std::function<void(const std::string& message)> reportFailure,
    std::function<void(ProxyConfiguration&)> adjust, std::function<void()> applied) {
    auto center = QuorvelNotificationCenter::distributedCenter();
    // Runs on the observer's own thread; the store takes whole-value updates from any thread.
    auto reload = [&store, reportFailure, adjust, applied] {
        try {
            auto configuration = loadNormalized(store.snapshot().listenPort);
            if (adjust) adjust(configuration);
            store.update(std::move(configuration));
            if (applied) applied();
        } catch (const std::exception& error) {
            reportFailure(std::string("重新加载配置失败：") + error.what());
        }
    };
    auto observer = center->observe(QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier,
                                    [reload](const QuorvelNotification&) { reload(); });
    if (!observer->isObserving()) {
        // Standard output carries only engine events; serving goes on without live reload.
        std::fprintf(stderr, "无法接收配置变更通知，配置修改后需要重启：%s\n", observer->problem().c_str());
        return observer;
    }
    // A change saved between the first load and the subscription would otherwise be missed.
    reload();
    return observer;
}

} // namespace quorvel::ctl
