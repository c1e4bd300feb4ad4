/*
 * Decides whether an address or host name is this machine, and admits or refuses devices by the
 * network ranges they connect from. Addresses are compared in one 16-byte form with IPv4-mapped
 * IPv6 unwrapped, and text keys drop the IPv6 zone. Under its lock the gate keeps a refusal count,
 * when each refused address was last logged, and each admitted address's last sighting and
 * connection count; both maps are capped by evicting their oldest entry.
 */
#include "Varnock/ProxyServer/DeviceGate.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "VarnockCore/UpstreamSettings.hpp"

namespace quorvel {

namespace {

/// Every address of every interface, loopback included (for the no-door check).
std::vector<asio::ip::address> ownAddresses() {
    std::vector<asio::ip::address> addresses;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed the list is empty, and isThisMachine rests on its fixed
    // ranges alone.
    if (::getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.emplace_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
            addresses.emplace_back(asio::ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

} // namespace

std::array<uint8_t, 16> addressBytes(const asio::ip::address& address) {
    const auto plain = unmapped(address);
    if (plain.is_v4()) return mappedIPv4(plain.to_v4().to_bytes());
    std::array<uint8_t, 16> bytes{};
    const auto v6 = plain.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
    return bytes;
}

std::string addressText(const asio::ip::address& address) {
    auto plain = unmapped(address);
    // Rebuilding from the bytes drops the scope id, so a scoped fe80::1 gives "fe80::1".
    if (plain.is_v6()) plain = asio::ip::address_v6(plain.to_v6().to_bytes()); // the zone is no part of it
    return plain.to_string();
}

bool isThisMachine(const asio::ip::address& candidate) {
    const auto address = unmapped(candidate);
    if (address.is_loopback() || address.is_unspecified()) return true;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        if (bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) || bytes[0] == 0) return true;
    } else {
        // Link-local, and the old IPv4-compatible form (::a.b.c.d) no one routes anywhere else.
        const auto v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        if (v6.is_link_local() || std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; }))
            return true;
    }
    // Otherwise every interface address is listed again on each call and compared byte for byte.
    const auto own = ownAddresses();
    const auto bytes = addressBytes(address);
    return std::any_of(own.begin(), own.end(), [&](const asio::ip::address& mine) { return addressBytes(mine) == bytes; });
}

bool namesThisMachine(std::string_view host) {
    if (isLoopbackHostName(host)) return true;
    std::string_view bare = host;
    // Brackets and trailing dots come off first, so "[::1]" and "localhost." both count.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    // A trailing dot names the same host.
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    if (bare == "localhost" || bare.ends_with(".localhost")) return true;
    std::error_code error;
    const auto address = asio::ip::make_address(std::string(bare), error);
    // Only literal addresses are checked further; any other name that is not a localhost name
    // gives false, without a lookup.
    return !error && isThisMachine(address);
}

std::string noDoorMessage(const std::string& target) {
    return "设备的请求不能访问本机的地址（回环、本机网卡、链路本地或 Quorvel 自身），除非有转发或本地文件规则指向那里：" + target;
}

void DeviceGate::setAllowed(std::vector<NetworkRange> networks) {
    std::lock_guard lock(lock_);
    allowed_ = std::move(networks);
}

std::vector<NetworkRange> DeviceGate::allowed() const {
    std::lock_guard lock(lock_);
    return allowed_;
}

bool DeviceGate::admit(const asio::ip::address& peer, bool& logNow, Clock::time_point now) {
    logNow = false;
    const auto bytes = addressBytes(peer);
    const std::string text = addressText(peer);
    std::lock_guard lock(lock_);
    // A peer is admitted only when some allowed range contains its 16-byte form; with no ranges
    // set, every peer is refused.
    const bool allowed =
        std::any_of(allowed_.begin(), allowed_.end(), [&](const NetworkRange& range) { return range.contains(bytes); });
    // The oldest entry makes room: a flood of addresses costs a bounded map.
    auto makeRoom = [](auto& map, auto timeOf) {
        // Below maximumRemembered nothing is evicted; at the cap one linear scan drops the entry
        // with the earliest time.
        if (map.size() < maximumRemembered) return;
        auto oldest = std::min_element(map.begin(), map.end(),
                                       [&](const auto& a, const auto& b) { return timeOf(a.second) < timeOf(b.second); });
        map.erase(oldest);
    };
    if (!allowed) {
        ++refused_;
        // Each refused address is logged the first time, then at most once per refusalLogInterval;
        // logNow tells the caller which.
        auto found = lastRefusalLogged_.find(text);
        if (found == lastRefusalLogged_.end()) {
            makeRoom(lastRefusalLogged_, [](Clock::time_point t) { return t; });
            lastRefusalLogged_.emplace(text, now);
            logNow = true;
        } else if (now - found->second >= refusalLogInterval) {
            found->second = now;
            logNow = true;
        }
        return false;
    }
    auto found = seen_.find(text);
    if (found == seen_.end()) {
        makeRoom(seen_, [](const Device& device) { return device.lastSeen; });
        // A new device starts at zero connections, and the increment below makes its first
        // admission count as one.
        found = seen_.emplace(text, Device{text, now, 0}).first;
    }
    found->second.lastSeen = now;
    ++found->second.connections;
    return true;
}

uint64_t DeviceGate::refusedCount() const {
    std::lock_guard lock(lock_);
    return refused_;
}

std::vector<DeviceGate::Device> DeviceGate::seenSince(Clock::time_point since) const {
    std::vector<Device> devices;
    {
        std::lock_guard lock(lock_);
        for (const auto& [address, device] : seen_)
            if (device.lastSeen >= since) devices.push_back(device);
    }
    // The matching devices are copied under the lock and sorted after it, most recently seen
    // first.
    std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) { return a.lastSeen > b.lastSeen; });
    return devices;
}

} // namespace quorvel
