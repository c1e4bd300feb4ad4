#include "Varnock/ProxyServer/ProxyServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>

#include "Varnock/Certificates/ToolTrustBundle.hpp"
#include "Varnock/Host/SourceAppResolver.hpp"
#include "Varnock/ProxyServer/LoopbackTuning.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"
#include "Varnock/ProxyServer/ServerContext.hpp"

namespace quorvel {

ProxyServer::Error ProxyServer::Error::localServiceNotReachable(uint16_t port, const std::string& reason) {
    return Error(Kind::localServiceNotReachable, port, reason,
                 "本地代理服务未能在 127.0.0.1:" + std::to_string(port) + " 正常运行：" + reason);
}

ProxyServer::Error ProxyServer::Error::missingBoundPort() {
    return Error(Kind::missingBoundPort, 0, {}, "无法读取系统自动分配的代理监听端口。");
}

ProxyServer::Error ProxyServer::Error::devicePortUnavailable(uint16_t port, const std::string& reason) {
    return Error(Kind::devicePortUnavailable, port, reason,
                 "设备监听端口 " + std::to_string(port) + " 无法使用：" + reason);
}

struct ProxyServer::Impl {
    /// One acceptor per loop, all on the same listening socket: a connection is served on the
    /// loop that accepted it, with no hand-over between threads.
    struct Listener {
        Impl* owner = nullptr;
        asio::io_context* loop = nullptr;
        std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
        std::unique_ptr<asio::steady_timer> retryTimer;
        asio::ip::tcp::endpoint peer;
        /// The device listener: clients are checked against the allow-list and are devices.
        bool devices = false;

        void doAccept();
    };

    std::shared_ptr<ServerContext> context;
    std::vector<std::unique_ptr<Listener>> listeners;
    asio::ip::tcp::endpoint localEndpoint;
    std::optional<uint16_t> listenPort;
    mutable std::mutex stateLock; // guards listenPort against readers on other threads
    bool stopped = false;
    /// The device listener while open; closed ones are kept (their aborted accept may still be
    /// queued on the loop) until the loops end.
    std::unique_ptr<Listener> deviceListener;
    std::vector<std::unique_ptr<Listener>> closedDeviceListeners;
    std::optional<DeviceAccess> appliedDevices; ///< the setting the open listener follows
    std::mutex deviceLock;                      ///< guards the three above against concurrent owners

    void shutDown(bool emitEvents);
    void openDeviceListener(const DeviceAccess& setting);
    void closeDeviceListener();
};

namespace {
/// Raises the soft descriptor limit to the hard one (every proxied request takes two sockets,
/// a tunnel four descriptors more) and returns the soft limit now in force.
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

/// How long the listener rests when it may not (or cannot) take a connection: short enough that
/// a freed slot is used soon, long enough not to spin on a full backlog.
constexpr std::chrono::milliseconds acceptPause{50};

/// Runs `work` on `loop` and waits for it; false when the loop no longer runs it in time.
/// The posted handler owns the work and the promise: after a timed-out wait it may still run
/// (or be destroyed with the loop) long after this frame is gone.
bool runOnLoopAndWait(asio::io_context& loop, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(loop, [work = std::move(work), done] {
        try {
            work();
        } catch (...) {
        }
        done->set_value();
    });
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}
} // namespace

ProxyServer::ProxyServer(ProxyConfiguration configuration, ProxyEventHandler onEvent, unsigned loopThreads)
    : impl_(std::make_unique<Impl>()) {
    // Tunnels splice into sockets, which raises SIGPIPE when the peer is gone; the error
    // return is handled, the signal must not end the process.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    impl_->context = std::make_shared<ServerContext>(std::move(configuration), std::move(onEvent), loopThreads);
}

ProxyServer::~ProxyServer() {
    if (!impl_->stopped) impl_->shutDown(false);
}

std::shared_ptr<ExchangeLog> ProxyServer::exchangeLog() const { return impl_->context->exchangeLog; }

void ProxyServer::setExchangeLog(std::shared_ptr<ExchangeLog> log) {
    if (log) impl_->context->exchangeLog = std::move(log);
}

void ProxyServer::start() {
    auto& context = *impl_->context;
    auto configuration = context.configurationStore.snapshot();

    // Intercepted CONNECTs need a root to sign with: make sure it exists before anything is
    // bound (its error is thrown unchanged).
    if (configuration.interceptHTTPS) {
        auto& authority = context.certificateAuthority();
        authority.ensureRootCA();
        // Tools pointed at the bundle follow a new root; a bundle that cannot be written
        // costs them trust in our leaves, never the proxy its start.
        try {
            ToolTrustBundle::refresh(authority.caCertificatePath());
        } catch (const std::exception&) {
        }
    }
    // Rules limited to applications, and the traffic log, resolve every connection's owner:
    // index the processes now, in the background, so that the first connections skip the full
    // /proc scan.
    if (configuration.requiresSourceAppMatching() || context.exchangeLog->enabled()) SourceAppResolver::shared().prewarm();

    const rlim_t descriptors = raiseDescriptorLimit();
    context.descriptors.setProcessLimit(size_t(std::min<rlim_t>(descriptors, 1u << 20)), context.group.size());

    auto& group = context.group;
    asio::ip::tcp::acceptor listening(group.loop(0));
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), configuration.listenPort);
    listening.open(endpoint.protocol());
    listening.set_option(asio::socket_base::reuse_address(true));
    // Every client is on this machine; accepted sockets inherit the listener's choice.
    useLoopbackCongestionControl(listening.native_handle());
    listening.bind(endpoint);
    listening.listen(asio::socket_base::max_listen_connections);

    std::error_code error;
    auto local = listening.local_endpoint(error);
    if (error || local.port() == 0) throw Error::missingBoundPort();
    const uint16_t port = local.port();
    impl_->localEndpoint = local;

    // One listening socket, one descriptor of it per loop. Each is handed to Asio as a possible
    // duplicate, so that closing it also takes it out of its loop's epoll set: the socket itself
    // stays open while another loop still holds a descriptor.
    const int listenDescriptor = listening.release();
    for (size_t i = 0; i < group.size(); ++i) {
        const int descriptor = i == 0 ? listenDescriptor : ::dup(listenDescriptor);
        if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "dup");
        auto listener = std::make_unique<Impl::Listener>();
        listener->owner = impl_.get();
        listener->loop = &group.loop(i);
        listener->acceptor = std::make_unique<asio::ip::tcp::acceptor>(*listener->loop);
        listener->acceptor->assign(local.protocol(), descriptor, error);
        if (error) {
            ::close(descriptor);
            throw std::system_error(error);
        }
        listener->retryTimer = std::make_unique<asio::steady_timer>(*listener->loop);
        impl_->listeners.push_back(std::move(listener));
    }

    configuration.listenPort = port;
    context.configurationStore.update(std::move(configuration));
    {
        std::lock_guard lock(impl_->stateLock);
        impl_->listenPort = port;
    }
    context.emit(ProxyEvent::listening(port));
    for (auto& listener : impl_->listeners)
        asio::post(*listener->loop, [listener = listener.get()] { listener->doAccept(); });
    if (configuration.devices.enabled) {
        try {
            applyDeviceSetting();
        } catch (const std::exception&) {
            // Reported as a failure event; the loopback listener serves on.
        }
    }
}

void ProxyServer::applyDeviceSetting() {
    const DeviceAccess setting = impl_->context->configurationStore.snapshot().devices;
    std::lock_guard lock(impl_->deviceLock);
    if (impl_->stopped) return;
    if (!setting.enabled) return impl_->closeDeviceListener();
    if (impl_->deviceListener && impl_->appliedDevices && impl_->appliedDevices->port == setting.port) {
        if (impl_->appliedDevices->allowedNetworks != setting.allowedNetworks) {
            auto networks = networkRanges(setting.allowedNetworks);
            if (setting.allowedNetworks.empty())
                for (const auto& local : localInterfaceNetworks()) networks.push_back(local.network);
            impl_->context->deviceGate.setAllowed(std::move(networks));
        }
        impl_->appliedDevices = setting;
        return;
    }
    impl_->closeDeviceListener();
    try {
        impl_->openDeviceListener(setting);
    } catch (const std::exception& error) {
        impl_->context->emit(ProxyEvent::failure(error.what()));
        throw;
    }
}

void ProxyServer::closeDeviceListener() {
    std::lock_guard lock(impl_->deviceLock);
    if (impl_->stopped) return; // closed with everything else
    impl_->closeDeviceListener();
}

void ProxyServer::Impl::openDeviceListener(const DeviceAccess& setting) {
    auto& loop = context->group.loop(0);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(loop);
    std::error_code error;
    // Both families on one socket where the system has IPv6; IPv4 alone otherwise.
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v6::any(), setting.port);
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(asio::ip::v6_only(false), error);
    if (error) {
        std::error_code ignored;
        acceptor->close(ignored);
        endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), setting.port);
        error.clear();
        acceptor->open(endpoint.protocol(), error);
    }
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        std::error_code ignored;
        acceptor->close(ignored);
        std::string reason = error.message();
        if (error == asio::error::address_in_use) reason = "已被其他程序占用，请换一个端口";
        throw Error::devicePortUnavailable(setting.port, reason);
    }
    // This machine's networks at the moment it is switched on, when no list was given.
    auto networks = networkRanges(setting.allowedNetworks);
    if (setting.allowedNetworks.empty())
        for (const auto& local : localInterfaceNetworks()) networks.push_back(local.network);
    context->deviceGate.setAllowed(std::move(networks));

    auto listener = std::make_unique<Listener>();
    listener->owner = this;
    listener->loop = &loop;
    listener->acceptor = std::move(acceptor);
    listener->retryTimer = std::make_unique<asio::steady_timer>(loop);
    listener->devices = true;
    asio::post(loop, [listener = listener.get()] { listener->doAccept(); });
    deviceListener = std::move(listener);
    appliedDevices = setting;
}

void ProxyServer::Impl::closeDeviceListener() {
    appliedDevices.reset();
    if (!deviceListener) return;
    auto* listener = deviceListener.get();
    runOnLoopAndWait(*listener->loop, [listener] {
        std::error_code ignored;
        listener->acceptor->close(ignored);
        listener->retryTimer->cancel();
    });
    closedDeviceListeners.push_back(std::move(deviceListener));
    // Every connection a device opened goes with it (tunnels and intercepted ones included).
    for (auto& weak : context->activeChannels.copy()) {
        auto connection = weak.lock();
        if (!connection || !connection->isDevice()) continue;
        runOnLoopAndWait(connection->loop(), [connection] { connection->close(); });
    }
}

std::optional<uint16_t> ProxyServer::devicePort() const {
    std::lock_guard lock(impl_->deviceLock);
    if (!impl_->deviceListener || !impl_->appliedDevices) return std::nullopt;
    return impl_->appliedDevices->port;
}

ProxyServer::DeviceListenerStatus ProxyServer::deviceStatus() const {
    DeviceListenerStatus status;
    status.port = devicePort();
    const auto& gate = impl_->context->deviceGate;
    if (status.port)
        for (const auto& network : gate.allowed()) status.allowedNetworks.push_back(network.text());
    status.refusedConnections = gate.refusedCount();
    for (const auto& device : gate.seenSince(std::chrono::steady_clock::now() - std::chrono::hours(1)))
        status.devicesLastHour.push_back({device.address, device.lastSeen, device.connections});
    return status;
}

void ProxyServer::Impl::Listener::doAccept() {
    if (!acceptor || !acceptor->is_open()) return;
    if (!owner->context->descriptors.admitsConnection(owner->context->activeChannels.count())) {
        // At the bound: new clients wait in the backlog until one of the open ones closes.
        retryTimer->expires_after(acceptPause);
        retryTimer->async_wait([this](std::error_code timerError) {
            if (!timerError) doAccept();
        });
        return;
    }
    acceptor->async_accept(peer, [this](std::error_code error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor->is_open()) return; // closed by stop
        if (error == asio::error::would_block || error == asio::error::try_again) return doAccept(); // another loop took it
        if (error) {
            // Out of descriptors (EMFILE, ENFILE) and the like: the listener must keep serving
            // without spinning on the pending connection, so it rests until some close.
            retryTimer->expires_after(acceptPause);
            retryTimer->async_wait([this](std::error_code timerError) {
                if (!timerError) doAccept();
            });
            return;
        }
        if (devices) {
            // Checked per connection, at accept: a refused client never gets a byte read.
            bool logNow = false;
            if (!owner->context->deviceGate.admit(peer.address(), logNow)) {
                std::error_code ignored;
                socket.close(ignored);
                if (logNow)
                    owner->context->emit(ProxyEvent::failure("已拒绝来自 " + addressText(peer.address()) +
                                                             " 的设备连接：不在允许的网段内"));
                return doAccept();
            }
            auto connection = std::make_shared<ProxyHTTPHandler>(owner->context, std::move(socket), peer);
            connection->markAsDevice();
            connection->start();
            return doAccept();
        }
        auto connection = std::make_shared<ProxyHTTPHandler>(owner->context, std::move(socket), peer, owner->localEndpoint);
        connection->start();
        doAccept();
    });
}

void ProxyServer::verifyLocalServiceReachable() {
    const uint16_t port = impl_->context->configurationStore.snapshot().listenPort;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error::localServiceNotReachable(port, std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) {
        ::close(fd);
        throw Error::localServiceNotReachable(port, "无法解析 127.0.0.1");
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        throw Error::localServiceNotReachable(port, reason);
    }
    ::close(fd);
}

void ProxyServer::stop() {
    if (impl_->stopped) {
        impl_->context->emit(ProxyEvent::stopped());
        return;
    }
    impl_->shutDown(true);
}

void ProxyServer::Impl::shutDown(bool emitEvents) {
    auto& group = context->group;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(deviceLock);
        stopped = true;
        if (deviceListener) {
            auto* listener = deviceListener.get();
            runOnLoopAndWait(*listener->loop, [listener] {
                std::error_code ignored;
                listener->acceptor->close(ignored);
                listener->retryTimer->cancel();
            });
            closedDeviceListeners.push_back(std::move(deviceListener));
        }
        appliedDevices.reset();
    }

    // 1. Nobody new survives, and everyone open starts closing now.
    for (auto& weak : context->activeChannels.beginShutdown())
        if (auto connection = weak.lock()) asio::post(connection->loop(), [connection] { connection->close(); });

    // 2. The listener, closed on each loop that accepts from it.
    bool listenerClosed = true;
    for (auto& listener : listeners) {
        if (!listener->acceptor) continue;
        bool closed = runOnLoopAndWait(*listener->loop, [listener = listener.get()] {
            std::error_code ignored;
            listener->acceptor->close(ignored);
            listener->retryTimer->cancel();
        });
        if (!closed) listenerClosed = false;
    }
    if (!listenerClosed) failure = "关闭代理监听端口超时";

    // 3. Every connection, waiting for each close (a single wait's failure is ignored).
    if (listenerClosed) {
        for (auto& weak : context->activeChannels.copy()) {
            auto connection = weak.lock();
            if (!connection) continue;
            runOnLoopAndWait(connection->loop(), [connection] { connection->close(); });
        }
        // The idle upstream connections kept for reuse.
        for (size_t i = 0; i < group.size(); ++i)
            if (auto* pool = context->upstreamPool(group.loop(i)))
                runOnLoopAndWait(group.loop(i), [pool] { pool->closeAll(); });
        // 4. The loops: their threads end and every pending handler is released.
        group.shutdownAndWait();
    }

    for (auto& listener : listeners) {
        listener->acceptor.reset();
        listener->retryTimer.reset();
    }
    // After the loops: no aborted accept of theirs is left to run.
    if (listenerClosed) closedDeviceListeners.clear();
    // Closing the connections ended every pause; anything still registered is dropped before
    // the loops its timers belong to go.
    context->breakpoints.shutDown();
    if (listenerClosed) {
        context->dropUpstreamPools();
        group.destroyLoops();
    }
    {
        std::lock_guard lock(stateLock);
        listenPort.reset();
    }
    if (emitEvents) {
        if (failure) context->emit(ProxyEvent::failure(*failure));
        context->emit(ProxyEvent::stopped());
    }
}

std::optional<uint16_t> ProxyServer::listenPort() const {
    std::lock_guard lock(impl_->stateLock);
    return impl_->listenPort;
}

ProxyConfigurationStore& ProxyServer::configurationStore() { return impl_->context->configurationStore; }

BreakpointRegistry& ProxyServer::breakpoints() { return impl_->context->breakpoints; }

std::shared_ptr<BreakpointRegistry> ProxyServer::sharedBreakpoints() const {
    return std::shared_ptr<BreakpointRegistry>(impl_->context, &impl_->context->breakpoints);
}

void ProxyServer::setCertificateAuthority(std::shared_ptr<CertificateAuthority> authority) {
    impl_->context->setCertificateAuthority(std::move(authority));
}

} // namespace quorvel
