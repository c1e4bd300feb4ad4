#include "Varnock/ProxyServer/ServerContext.hpp"

#include <openssl/ssl.h>

#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel {

bool ActiveChannelRegistry::insert(const std::shared_ptr<ProxyHTTPHandler>& connection) {
    std::lock_guard lock(lock_);
    channels_[connection.get()] = connection;
    return !isShuttingDown_;
}

void ActiveChannelRegistry::remove(const ProxyHTTPHandler* connection) {
    std::lock_guard lock(lock_);
    channels_.erase(connection);
}

std::vector<std::weak_ptr<ProxyHTTPHandler>> ActiveChannelRegistry::beginShutdown() {
    std::lock_guard lock(lock_);
    isShuttingDown_ = true;
    std::vector<std::weak_ptr<ProxyHTTPHandler>> result;
    result.reserve(channels_.size());
    for (auto& [key, connection] : channels_) result.push_back(connection);
    return result;
}

std::vector<std::weak_ptr<ProxyHTTPHandler>> ActiveChannelRegistry::copy() const {
    std::lock_guard lock(lock_);
    std::vector<std::weak_ptr<ProxyHTTPHandler>> result;
    result.reserve(channels_.size());
    for (auto& [key, connection] : channels_) result.push_back(connection);
    return result;
}

size_t ActiveChannelRegistry::count() const {
    std::lock_guard lock(lock_);
    return channels_.size();
}

ServerContext::ServerContext(ProxyConfiguration configuration, ProxyEventHandler onEvent, unsigned loopThreads)
    : configurationStore(std::move(configuration)), group(loopThreads), onEvent_(std::move(onEvent)) {}

asio::ssl::context& ServerContext::upstreamTLSContext() {
    std::call_once(tlsOnce_, [this] {
        auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        std::error_code ignored;
        // The default verify paths honour SSL_CERT_FILE and SSL_CERT_DIR.
        context->set_default_verify_paths(ignored);
        context->set_verify_mode(asio::ssl::verify_peer, ignored);
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(context->native_handle(), alpn, sizeof alpn);
        tlsContext_ = std::move(context);
    });
    return *tlsContext_;
}

std::shared_ptr<const ProxyConfiguration> ServerContext::configurationSnapshot() const {
    return configurationStore.sharedSnapshot();
}

} // namespace quorvel
