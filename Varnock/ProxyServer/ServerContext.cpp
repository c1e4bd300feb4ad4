#include "Varnock/ProxyServer/ServerContext.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <filesystem>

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

void DescriptorBudget::setProcessLimit(size_t softLimit, size_t acceptors) {
    acceptors_ = std::max<size_t>(1, acceptors);
    // Kept back for the rest of the process: loops, the bus, certificate and configuration
    // files, child processes' pipes, the resolver's sockets.
    const size_t reserve = std::max<size_t>(64, softLimit / 16);
    limit_ = softLimit > reserve ? softLimit - reserve : 0;
}

bool DescriptorBudget::admitsConnection(size_t openConnections) const {
    const size_t tunnels = tunnels_.load(std::memory_order_relaxed);
    return perConnection * openConnections + perTunnel * tunnels + (perConnection + perTunnel) * acceptors_ <= limit_;
}

bool DescriptorBudget::takeTunnel(size_t openConnections) {
    const size_t tunnels = tunnels_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (perConnection * openConnections + perTunnel * tunnels <= limit_) return true;
    tunnels_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

ServerContext::ServerContext(ProxyConfiguration configuration, ProxyEventHandler onEvent, unsigned loopThreads)
    : configurationStore(std::move(configuration)), group(loopThreads), onEvent_(std::move(onEvent)) {}

std::shared_ptr<UpstreamTLSContext> ServerContext::upstreamTLSContext(const std::vector<std::string>& caFiles) {
    std::unique_lock lock(tlsLock_);
    if (tlsContext_ && tlsContext_->caFiles == caFiles) return tlsContext_;
    auto built = std::make_shared<UpstreamTLSContext>();
    built->caFiles = caFiles;
    auto& context = built->context;
    std::error_code ignored;
    // The default verify paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    context.set_default_verify_paths(ignored);
    context.set_verify_mode(asio::ssl::verify_peer, ignored);
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    for (const auto& file : caFiles) {
        // Size-checked first: the store would read a file of any size.
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(file, sizeError);
        const bool loaded = !sizeError && size <= UpstreamTrust::maximumFileSize &&
                            X509_STORE_load_file(store, file.c_str()) == 1;
        ERR_clear_error();
        if (!loaded) built->loadProblems += (built->loadProblems.empty() ? "" : "、") + file;
    }
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context.native_handle(), alpn, sizeof alpn);
    tlsContext_ = built;
    lock.unlock();
    // Said once per change of the list, not on every request.
    if (!built->loadProblems.empty()) emit(ProxyEvent::failure("无法读取上游 CA 文件：" + built->loadProblems));
    return built;
}

std::shared_ptr<const ProxyConfiguration> ServerContext::configurationSnapshot() const {
    return configurationStore.sharedSnapshot();
}

} // namespace quorvel
