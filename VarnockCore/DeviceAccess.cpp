/*
 * Parses, normalizes and matches network ranges in CIDR form for device access, and maps the
 * devices setting to and from JSON and the configuration. NetworkRange stores every address as 16
 * bytes, with IPv4 kept IPv4-mapped and its prefix offset by 96, so a single mask-and-compare in
 * contains serves both families. User text goes through parse or parseNetworkList, which throw
 * DeviceAccessError, while networkRanges uses tryParse and drops bad entries silently.
 * devicesSection normalizes each DeviceAccess and turns DeviceAccessError into a configuration
 * validation error.
 */
#include "VarnockCore/DeviceAccess.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

using nlohmann::json;

// Builds ::ffff:a.b.c.d: bytes 0–9 are zero, bytes 10–11 are 0xff, and the IPv4 address fills
// bytes 12–15.
std::array<uint8_t, 16> mappedIPv4(const std::array<uint8_t, 4>& address) {
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::copy(address.begin(), address.end(), mapped.begin() + 12);
    return mapped;
}

namespace {

void clearHostBits(std::array<uint8_t, 16>& address, unsigned prefixLength) {
    // Zeroes every bit from prefixLength through 127, most significant bit of each byte first;
    // prefix 120 keeps bytes 0–14 and clears byte 15.
    for (unsigned bit = prefixLength; bit < 128; ++bit) address[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
}

std::string shown(std::string_view text) {
    // Cuts the text to maximumTextLength bytes and marks the cut with "…"; if the cut leaves
    // invalid UTF-8, only "?" is shown.
    std::string result(text.substr(0, NetworkRange::maximumTextLength));
    if (!text::isValidUTF8(result)) return "?";
    return text.size() > result.size() ? result + "…" : result;
}

} // namespace

std::optional<NetworkRange> NetworkRange::tryParse(std::string_view text) {
    if (text.empty() || text.size() > maximumTextLength) return std::nullopt;
    // Digits, hex letters, dots, colons and one slash: nothing else (no zone, no NUL) reaches inet_pton.
    if (text.find_first_not_of("0123456789abcdefABCDEF.:/") != std::string_view::npos) return std::nullopt;
    std::string_view addressText = text;
    std::optional<unsigned> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        addressText = text.substr(0, slash);
        std::string_view digits = text.substr(slash + 1);
        // At most three digits, so value cannot overflow; the allowed range is checked per family
        // below.
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        prefix = value;
    }
    const std::string address(addressText);
    NetworkRange range;
    std::array<uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
        if (prefix.value_or(32) > 32) return std::nullopt;
        range.isIPv4 = true;
        range.address = mappedIPv4(v4);
        range.prefixLength = uint8_t(96 + prefix.value_or(32));
    } else if (::inet_pton(AF_INET6, address.c_str(), range.address.data()) == 1) {
        if (prefix.value_or(128) > 128) return std::nullopt;
        range.prefixLength = uint8_t(prefix.value_or(128));
        // An IPv4-mapped network written in IPv6 form is that IPv4 network.
        static const std::array<uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        range.isIPv4 = range.prefixLength >= 96 && std::equal(mappedPrefix.begin(), mappedPrefix.end(), range.address.begin());
    } else {
        return std::nullopt;
    }
    clearHostBits(range.address, range.prefixLength);
    return range;
}

NetworkRange NetworkRange::parse(std::string_view text) {
    if (auto range = tryParse(text)) return *range;
    throw DeviceAccessError("不是有效的网段（例如 192.168.1.0/24 或 fd00::/8）：" + shown(text));
}

NetworkRange NetworkRange::ofInterface(const std::array<uint8_t, 16>& address, bool isIPv4, unsigned prefixLength) {
    NetworkRange range;
    range.isIPv4 = isIPv4;
    range.address = address;
    // IPv4 prefixes are shifted into the mapped space and capped at 128, so a /24 interface
    // becomes prefix 120.
    range.prefixLength = uint8_t(std::min(128u, (isIPv4 ? 96u : 0u) + prefixLength));
    clearHostBits(range.address, range.prefixLength);
    return range;
}

bool NetworkRange::contains(const std::array<uint8_t, 16>& candidate) const {
    // Candidates must also be 16 bytes, so an IPv4 peer has to be passed through mappedIPv4 to
    // match IPv4 ranges.
    std::array<uint8_t, 16> masked = candidate;
    clearHostBits(masked, prefixLength);
    return masked == address;
}

std::string NetworkRange::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (isIPv4) {
        ::inet_ntop(AF_INET, address.data() + 12, buffer, sizeof buffer);
        // Subtracting 96 restores IPv4 notation, e.g. prefix 120 prints as /24.
        return std::string(buffer) + "/" + std::to_string(prefixLength - 96);
    }
    ::inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(prefixLength);
}

DeviceAccess normalizedDeviceAccess(const DeviceAccess& access) {
    DeviceAccess result = access;
    // Port zero is rejected even when access is disabled.
    if (access.port == 0) throw DeviceAccessError("设备监听端口需要是 1-65535。");
    result.allowedNetworks.clear();
    for (const auto& raw : access.allowedNetworks) {
        const std::string trimmed = text::trimmed(raw);
        if (trimmed.empty()) continue;
        std::string canonical = NetworkRange::parse(trimmed).text();
        if (std::find(result.allowedNetworks.begin(), result.allowedNetworks.end(), canonical) == result.allowedNetworks.end())
            result.allowedNetworks.push_back(std::move(canonical));
        // The limit is checked after deduplication, so repeated ranges do not count toward it.
        if (result.allowedNetworks.size() > DeviceAccess::maximumNetworks)
            throw DeviceAccessError("允许连接的网段最多 " + std::to_string(DeviceAccess::maximumNetworks) + " 个。");
    }
    return result;
}

std::vector<std::string> parseNetworkList(std::string_view text) {
    std::vector<std::string> list;
    // Splits on newlines, ASCII and fullwidth commas, tabs, carriage returns and spaces;
    // duplicates are kept here and count toward the limit.
    for (auto& piece : text::tokens(text, U"\n,\uFF0C\t\r ")) {
        list.push_back(NetworkRange::parse(piece).text());
        if (list.size() > DeviceAccess::maximumNetworks)
            throw DeviceAccessError("允许连接的网段最多 " + std::to_string(DeviceAccess::maximumNetworks) + " 个。");
    }
    return list;
}

std::vector<NetworkRange> networkRanges(const std::vector<std::string>& texts) {
    std::vector<NetworkRange> ranges;
    for (const auto& item : texts)
        if (auto range = NetworkRange::tryParse(text::trimmedView(item))) ranges.push_back(*range);
    return ranges;
}

std::string deviceAppName(std::string_view address) { return "device " + std::string(address); }

bool isDeviceAppName(std::string_view name) { return name.starts_with("device "); }

void to_json(json& j, const DeviceAccess& access) {
    // The networks are written as stored, so normalized input round-trips in canonical form.
    j = json{{"enabled", access.enabled}, {"port", access.port}, {"allowedNetworks", access.allowedNetworks}};
}

void from_json(const json& j, DeviceAccess& access) {
    if (!j.is_object()) throw DeviceAccessError("devices 需要是 JSON 对象。");
    DeviceAccess decoded;
    if (auto found = j.find("enabled"); found != j.end()) decoded.enabled = found->get<bool>();
    if (auto found = j.find("port"); found != j.end()) {
        // A non-integer or out-of-range port throws before the narrowing cast to uint16_t.
        if (!found->is_number_integer() || found->get<int64_t>() < 1 || found->get<int64_t>() > 65535)
            throw DeviceAccessError("devices.port 需要是 1-65535 的整数。");
        decoded.port = uint16_t(found->get<int64_t>());
    }
    if (auto found = j.find("allowedNetworks"); found != j.end()) {
        if (!found->is_array() || found->size() > DeviceAccess::maximumNetworks)
            throw DeviceAccessError("devices.allowedNetworks 需要是最多 " + std::to_string(DeviceAccess::maximumNetworks) +
                                    " 个网段的数组。");
        // Only the count and string type are checked here; the range syntax is checked when the
        // section normalizes the value.
        decoded.allowedNetworks = found->get<std::vector<std::string>>();
    }
    // Decoding into a fresh value leaves access untouched if any check throws; absent keys keep
    // the DeviceAccess defaults.
    access = std::move(decoded);
}

// Absent (off, port 8888, this machine's own networks) unless changed; older readers ignore the key.
ConfigurationSection devicesSection() {
    return sections::setting<DeviceAccess>(
        "devices", &QuorvelConfigurationSnapshot::devices, &ProxyConfiguration::devices, [](const DeviceAccess& access) {
            try {
                // Normalization runs on every value the section accepts, so stored networks are
                // deduplicated and canonical.
                return normalizedDeviceAccess(access);
            } catch (const DeviceAccessError& error) {
                throw QuorvelConfigurationValidationError(QuorvelConfigurationValidationError::Kind::invalidSnapshot,
                                                          error.what());
            }
        });
}

} // namespace quorvel
