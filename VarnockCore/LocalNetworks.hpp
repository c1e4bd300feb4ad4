#pragma once

// This machine's own networks: what a phone on the same Wi-Fi is allowed from by default, and
// the addresses to type on it.

#include <string>
#include <vector>

#include "VarnockCore/DeviceAccess.hpp"

namespace quorvel {

/// One network of this machine's own interfaces.
struct LocalInterfaceNetwork {
    std::string interfaceName;
    std::string address;  ///< the interface's own address ("192.168.1.20")
    NetworkRange network; ///< its network ("192.168.1.0/24")
};

/// This machine's non-loopback interfaces that are up, with an address (link-local IPv6 left
/// out: a phone is not told to use those).
std::vector<LocalInterfaceNetwork> localInterfaceNetworks();

/// The networks of `networks` as CIDR texts, without repeats.
std::vector<std::string> networkTexts(const std::vector<LocalInterfaceNetwork>& networks);

} // namespace quorvel
