#pragma once

#include <functional>
#include <memory>
#include <string>

#include "VarnockCore/ProxyConfiguration.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

namespace quorvel::ctl {

/// The configuration stored in the shared defaults domain, normalised, as `serve` runs it
/// (the caller sets the listen port). Throws ServeConfigurationError ("invalid_configuration")
/// when the stored rules do not validate.
ProxyConfiguration storedServeConfiguration();

/// Reloads the stored configuration into `store` whenever the configuration-changed
/// notification arrives, keeping the store's listen port (the bound one). A stored
/// configuration that does not validate leaves the running one in place and is reported
/// through `reportFailure`. `adjust`, when given, changes each reloaded configuration before it
/// is used (options of the command line that win over the stored settings). Following stops
/// when the returned observer is destroyed; without a session bus it says so on standard error
/// and follows nothing. `applied`, when given, runs after each reload is in the store.
std::unique_ptr<QuorvelNotificationObserver> followStoredConfiguration(
    ProxyConfigurationStore& store, std::function<void(const std::string& message)> reportFailure,
    std::function<void(ProxyConfiguration&)> adjust = {}, std::function<void()> applied = {});

} // namespace quorvel::ctl
