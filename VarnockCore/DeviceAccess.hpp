#pragma once

// Devices on the local network (a phone, a tablet) using the proxy through a second listener on
// every address: whether it is on, its port, and which client networks may connect.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

/// A device setting that cannot be stored or used; what() is the user-facing message.
class DeviceAccessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An IPv4 or IPv6 network in CIDR form ("192.168.1.0/24", "fd00::/8"); a bare address is a
/// network of one. IPv4 addresses are kept as IPv4-mapped IPv6 (::ffff:a.b.c.d), so one
/// comparison serves both families.
struct NetworkRange {
    std::array<uint8_t, 16> address{}; ///< host bits cleared
    uint8_t prefixLength = 0;          ///< of the 128-bit form
    bool isIPv4 = false;

    /// Longest text parsed: an IPv6 address with an embedded IPv4 part and a prefix, with room.
    static constexpr size_t maximumTextLength = 64;

    /// Parses "address/prefix" or "address"; throws DeviceAccessError naming the text.
    static NetworkRange parse(std::string_view text);
    /// Nothing instead of the error.
    static std::optional<NetworkRange> tryParse(std::string_view text);
    /// The network of an interface: `address` with `prefixLength` bits kept (family's own count).
    static NetworkRange ofInterface(const std::array<uint8_t, 16>& address, bool isIPv4, unsigned prefixLength);
    /// Whether the 16-byte address (IPv4 mapped) lies in this network.
    bool contains(const std::array<uint8_t, 16>& candidate) const;
    /// The canonical text: "10.0.0.0/8", "fd00::/8".
    std::string text() const;

    friend bool operator==(const NetworkRange&, const NetworkRange&) = default;
};

/// 16-byte form of an IPv4 address (IPv4-mapped IPv6).
std::array<uint8_t, 16> mappedIPv4(const std::array<uint8_t, 4>& address);

/// The device listener's setting. Off by default; while the allow-list is empty the networks
/// of this machine's own interfaces (taken when the listener opens) are allowed.
struct DeviceAccess {
    bool enabled = false;
    uint16_t port = defaultPort;
    /// CIDR texts, canonical once normalised.
    std::vector<std::string> allowedNetworks;

    static constexpr uint16_t defaultPort = 8888;
    static constexpr size_t maximumNetworks = 64;

    friend bool operator==(const DeviceAccess&, const DeviceAccess&) = default;
};

/// Port 1-65535, every network parsed and written canonically, no repeats, at most
/// `maximumNetworks`. Throws DeviceAccessError.
DeviceAccess normalizedDeviceAccess(const DeviceAccess& access);
/// An allow-list as typed: entries separated by commas (also full-width), spaces or line breaks;
/// each parsed (throws DeviceAccessError for the first that is not a network).
std::vector<std::string> parseNetworkList(std::string_view text);
/// The networks of a normalised list (unparsable entries skipped).
std::vector<NetworkRange> networkRanges(const std::vector<std::string>& texts);

/// The application name a device's requests carry: "device 192.168.1.20".
std::string deviceAppName(std::string_view address);
/// Whether an application name is a device's.
bool isDeviceAppName(std::string_view name);
/// The selection token that selects every device.
inline constexpr std::string_view devicesSelectionToken = "devices";

void to_json(nlohmann::json& j, const DeviceAccess& access);
/// Missing keys keep their defaults; a wrong type throws.
void from_json(const nlohmann::json& j, DeviceAccess& access);

} // namespace quorvel
