#pragma once

#include <stdexcept>
#include <string>

#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel::ctl {

/// A configuration that cannot be served; `code` goes into the error envelope.
class ServeConfigurationError : public std::runtime_error {
public:
    ServeConfigurationError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

/// Reads a configuration snapshot file and turns it into the configuration `serve` runs with
/// (listen port set by the caller). Throws ServeConfigurationError.
ProxyConfiguration loadServeConfiguration(const std::string& path);

/// The configuration `serve` runs with when no file is given.
ProxyConfiguration defaultServeConfiguration();

} // namespace quorvel::ctl
