#pragma once

#include <chrono>
#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Varnock/ProxyServer/BreakpointRegistry.hpp"
#include "Varnock/ProxyServer/ProxyEvent.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

class CertificateAuthority;
class ExchangeLog;

/// The listening side of the proxy: owns the event loops (one per core), binds 127.0.0.1,
/// serves every accepted connection, keeps the registry that `stop` closes, and reports
/// through one `ProxyEvent` callback. One instance serves one run; start, verify and stop
/// block and must not be called from an event-loop thread.
class ProxyServer {
public:
    /// Failures of the server itself (bind errors are thrown as std::system_error).
    class Error : public std::runtime_error {
    public:
        enum class Kind { localServiceNotReachable, missingBoundPort, devicePortUnavailable };
        /// "本地代理服务未能在 127.0.0.1:<port> 正常运行：<reason>"
        static Error localServiceNotReachable(uint16_t port, const std::string& reason);
        /// "无法读取系统自动分配的代理监听端口。"
        static Error missingBoundPort();
        /// "设备监听端口 <port> 无法使用：<reason>" (taken by another program, say).
        static Error devicePortUnavailable(uint16_t port, const std::string& reason);
        Kind kind() const { return kind_; }
        uint16_t port() const { return port_; }
        const std::string& reason() const { return reason_; }

    private:
        Error(Kind kind, uint16_t port, std::string reason, const std::string& description)
            : std::runtime_error(description), kind_(kind), port_(port), reason_(std::move(reason)) {}
        Kind kind_;
        uint16_t port_;
        std::string reason_;
    };

    /// Creates the event loops (their threads start at once) and the store; opens no socket.
    /// `loopThreads` 0 means one per processor core.
    ProxyServer(ProxyConfiguration configuration, ProxyEventHandler onEvent, unsigned loopThreads = 0);
    /// Stops first if still running.
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    /// Binds 127.0.0.1 on the configuration's port (0: any) and starts accepting; emits
    /// `listening`. Throws the bind error or Error::missingBoundPort.
    void start();
    /// Makes one plain TCP connection to the bound port; throws Error::localServiceNotReachable.
    void verifyLocalServiceReachable();
    /// Closes the listener, every client connection and tunnel, ends the loop threads, and
    /// ends by emitting `stopped` (a failure while closing is reported before it). Never throws.
    void stop();

    /// The bound port; absent before `start` succeeds and after `stop`.
    std::optional<uint16_t> listenPort() const;

    /// The device listener: every address (IPv6 and IPv4) at the configuration's device port,
    /// served by the same loops and rules, admitting only clients of the allow-list's networks
    /// (this machine's own networks, taken now, when the list is empty). `start` opens it when
    /// the setting is on (a failure is reported as a `failure` event; the loopback listener
    /// stays). Opens, re-opens (another port) or closes it, and takes a changed allow-list, to
    /// match the configuration; when the port cannot be bound, reports a `failure` event and
    /// throws Error::devicePortUnavailable.
    void applyDeviceSetting();
    /// Closes the device listener and every connection it accepted (also at `stop`).
    void closeDeviceListener();
    /// The device listener's port while it is open.
    std::optional<uint16_t> devicePort() const;
    /// Who it admits, how many were refused, the devices seen.
    struct DeviceListenerStatus {
        std::optional<uint16_t> port;              ///< while open
        std::vector<std::string> allowedNetworks;  ///< the allow-list in force (CIDR texts)
        uint64_t refusedConnections = 0;
        struct Device {
            std::string address;
            std::chrono::steady_clock::time_point lastSeen;
            uint64_t connections = 0;
        };
        std::vector<Device> devicesLastHour;       ///< most recent first
    };
    DeviceListenerStatus deviceStatus() const;
    /// The live configuration every request reads; owners push rule edits with `update`.
    ProxyConfigurationStore& configurationStore();
    /// Issues interception leaves from `authority` instead of CertificateAuthority::shared()
    /// (tests; call before `start`).
    void setCertificateAuthority(std::shared_ptr<CertificateAuthority> authority);

    /// The traffic log every exchange of this server goes to (its own unless one was set).
    std::shared_ptr<ExchangeLog> exchangeLog() const;
    /// Records into `log` instead, e.g. one the owner keeps across restarts (call before `start`).
    void setExchangeLog(std::shared_ptr<ExchangeLog> log);

    /// The exchanges breakpoints hold on this server.
    BreakpointRegistry& breakpoints();
    /// The same registry, kept alive for a bus service that may outlive the server.
    std::shared_ptr<BreakpointRegistry> sharedBreakpoints() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

using ProxyServerError = ProxyServer::Error;

} // namespace quorvel
