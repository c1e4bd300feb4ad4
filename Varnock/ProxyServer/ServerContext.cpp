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
    const size_t idle = idleUpstreamConnections->load(std::memory_order_relaxed);
    return perConnection * openConnections + perTunnel * tunnels + idle + (perConnection + perTunnel) * acceptors_ <=
           limit_;
}

bool DescriptorBudget::takeTunnel(size_t openConnections) {
    const size_t tunnels = tunnels_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (perConnection * openConnections + perTunnel * tunnels <= limit_) return true;
    tunnels_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

ServerContext::ServerContext(ProxyConfiguration configuration, ProxyEventHandler onEvent, unsigned loopThreads)
    : configurationStore(std::move(configuration)), group(loopThreads), onEvent_(std::move(onEvent)) {
    // One pool per loop: a connection and the upstream connections it uses share a loop.
    UpstreamConnectionPool::Limits limits;
    for (size_t i = 0; i < group.size(); ++i)
        upstreamPools_.emplace_back(&group.loop(i), std::make_shared<UpstreamConnectionPool>(
                                                        group.loop(i), descriptors.idleUpstreamConnections, limits));
}

UpstreamConnectionPool* ServerContext::upstreamPool(const asio::io_context& loop) {
    for (auto& [owner, pool] : upstreamPools_)
        if (owner == &loop) return pool.get();
    return nullptr;
}

// MARK: TLS sessions

namespace {
/// Where a connection's sessions go: the cache and the key, kept with the SSL object.
struct SessionTag {
    UpstreamTLSSessionCache* cache;
    std::string key;
};

void freeSessionTag(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionTag*>(pointer); }

int sessionTagIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionTag);
    return index;
}
} // namespace

UpstreamTLSSessionCache::~UpstreamTLSSessionCache() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

void UpstreamTLSSessionCache::attach(SSL_CTX* context) {
    // Sessions are kept here, not in OpenSSL's own cache (which a client never looks up).
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &UpstreamTLSSessionCache::onNewSession);
}

void UpstreamTLSSessionCache::prepare(SSL* ssl, const std::string& key) {
    SSL_set_ex_data(ssl, sessionTagIndex(), new SessionTag{this, key});
    std::lock_guard lock(lock_);
    auto found = sessions_.find(key);
    if (found == sessions_.end() || !SSL_SESSION_is_resumable(found->second)) return;
    // A copy: OpenSSL marks a connection's session not resumable when the connection ends
    // without close_notify, as upstream connections here do; the cached one must stay usable.
    if (SSL_SESSION* copy = SSL_SESSION_dup(found->second)) {
        SSL_set_session(ssl, copy);
        SSL_SESSION_free(copy);
    }
}

size_t UpstreamTLSSessionCache::count() const {
    std::lock_guard lock(lock_);
    return sessions_.size();
}

int UpstreamTLSSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* tag = static_cast<SessionTag*>(SSL_get_ex_data(ssl, sessionTagIndex()));
    if (!tag) return 0;
    // Kept as a copy for the same reason as above; the connection keeps its own.
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) tag->cache->store(tag->key, copy);
    return 0;
}

void UpstreamTLSSessionCache::store(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(lock_);
    auto [it, inserted] = sessions_.try_emplace(key, session);
    if (!inserted) {
        SSL_SESSION_free(it->second);
        it->second = session;
        return;
    }
    order_.push_back(key);
    if (order_.size() > maximumEntries) {
        auto oldest = sessions_.find(order_.front());
        SSL_SESSION_free(oldest->second);
        sessions_.erase(oldest);
        order_.pop_front();
    }
}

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
    built->sessions.attach(context.native_handle());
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
