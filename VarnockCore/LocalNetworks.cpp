/*
 * Lists this machine's usable interface addresses, each with the network it lies in, and turns
 * them into distinct CIDR texts. localInterfaceNetworks reads the system interface list, converts
 * each IPv4 or IPv6 address to 16 bytes and asks prefixOf for the mask length. networkTexts only
 * formats the networks and removes repeats.
 */
#include "VarnockCore/LocalNetworks.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvel {

namespace {

unsigned prefixOf(const sockaddr* mask) {
    if (!mask) return 0;
    if (mask->sa_family == AF_INET)
        return unsigned(std::popcount(uint32_t(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr)));
    unsigned bits = 0;
    if (mask->sa_family == AF_INET6)
        for (uint8_t byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += unsigned(std::popcount(unsigned(byte)));
    return bits;
}

} // namespace

std::vector<LocalInterfaceNetwork> localInterfaceNetworks() {
    std::vector<LocalInterfaceNetwork> networks;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, no networks are reported.
    if (::getifaddrs(&list) != 0) return networks;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        std::array<uint8_t, 16> bytes{};
        bool isIPv4 = false;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            std::array<uint8_t, 4> v4{};
            std::memcpy(v4.data(), &address, 4);
            // IPv4 is widened to the 16-byte array, and isIPv4 tells ofInterface which family the
            // prefix belongs to.
            bytes = mappedIPv4(v4);
            isIPv4 = true;
            ::inet_ntop(AF_INET, &address, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&address)) continue;
            std::memcpy(bytes.data(), &address, 16);
            ::inet_ntop(AF_INET6, &address, text, sizeof text);
        } else {
            // Addresses of any other family are skipped.
            continue;
        }
        networks.push_back({entry->ifa_name ? entry->ifa_name : "", text,
                            NetworkRange::ofInterface(bytes, isIPv4, prefixOf(entry->ifa_netmask))});
    }
    ::freeifaddrs(list);
    return networks;
}

std::vector<std::string> networkTexts(const std::vector<LocalInterfaceNetwork>& networks) {
    std::vector<std::string> texts;
    for (const auto& network : networks) {
        std::string text = network.network.text();
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace quorvel
