#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VarnockCore/DeviceAccess.hpp"
#include "VarnockCore/LocalNetworks.hpp"

namespace quorvel {

/// Whether an address is this machine itself or next to nothing: loopback, unspecified
/// (0.0.0.0 and :: reach this machine), link-local (169.254.0.0/16, fe80::/10), or one of its
/// own interface addresses. IPv4-mapped IPv6 counts as the IPv4 address.
bool isThisMachine(const asio::ip::address& address);
/// The same for a host as written in a request: a literal address, or a loopback name
/// ("localhost", "*.localhost"). Other names are checked once resolved (`isThisMachine`).
bool namesThisMachine(std::string_view host);
/// The one-line reason of the 403 for a device's request that would reach this machine.
std::string noDoorMessage(const std::string& target);

/// Who the device listener admits and what it has seen. Shared by the listener and the
/// connections it accepts; thread-safe.
class DeviceGate {
public:
    using Clock = std::chrono::steady_clock;

    /// A device seen (admitted at least once).
    struct Device {
        std::string address;
        Clock::time_point lastSeen;
        uint64_t connections = 0;
    };
    /// Addresses remembered for the once-a-minute log line and for the device list.
    static constexpr size_t maximumRemembered = 256;
    static constexpr std::chrono::seconds refusalLogInterval{60};

    /// The allow-list in force from now on.
    void setAllowed(std::vector<NetworkRange> networks);
    std::vector<NetworkRange> allowed() const;

    /// The accept-time check. Admitted: noted as seen. Refused: counted; returns true in `logNow`
    /// when this address was not logged in the last minute.
    bool admit(const asio::ip::address& peer, bool& logNow, Clock::time_point now = Clock::now());
    uint64_t refusedCount() const;
    /// Devices seen since `since`, most recent first.
    std::vector<Device> seenSince(Clock::time_point since) const;

private:
    mutable std::mutex lock_;
    std::vector<NetworkRange> allowed_;
    uint64_t refused_ = 0;
    std::map<std::string, Clock::time_point> lastRefusalLogged_;
    std::map<std::string, Device> seen_;
};

/// The 16-byte form of an address (IPv4 as mapped IPv6).
std::array<uint8_t, 16> addressBytes(const asio::ip::address& address);
/// An address as people type it: IPv4-mapped IPv6 shown as IPv4.
std::string addressText(const asio::ip::address& address);

} // namespace quorvel
