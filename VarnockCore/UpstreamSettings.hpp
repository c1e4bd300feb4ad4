#pragma once

// How the proxy reaches upstreams: which extra certificate authorities it trusts, and whether
// it goes through another proxy (a corporate one the user had before ours) to get there.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

/// A setting value that cannot be stored or used; what() is the user-facing message.
class UpstreamSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Trust for upstream TLS beyond the system's roots.
struct UpstreamTrust {
    /// PEM files of certificate authorities trusted besides the system's roots (absolute paths).
    std::vector<std::string> caFiles;
    /// Accept any certificate from an upstream named by a loopback address (localhost,
    /// 127.0.0.0/8, ::1) and connected on one.
    bool acceptLoopbackCertificates = false;

    /// Most files in the list, longest path, largest file read.
    static constexpr size_t maximumFiles = 32;
    static constexpr size_t maximumPathLength = 4096;
    static constexpr size_t maximumFileSize = 4 * 1024 * 1024;

    friend bool operator==(const UpstreamTrust&, const UpstreamTrust&) = default;
};

/// An HTTP proxy to go through: host and port (no credentials are kept).
struct UpstreamProxyAddress {
    std::string host;
    uint16_t port = 0;
    /// "host:port" ("[::1]:port" for IPv6).
    std::string hostPort() const;
    friend bool operator==(const UpstreamProxyAddress&, const UpstreamProxyAddress&) = default;
};

/// Which proxy, if any, carries upstream traffic.
struct UpstreamProxySetting {
    enum class Mode {
        none,           ///< connect directly
        explicitProxy,  ///< the proxy in `url`
        systemPrevious, ///< the manual proxy the desktop had before ours was applied, if any
    };
    Mode mode = Mode::systemPrevious;
    /// "http://host:port" for explicitProxy; kept (but unused) in the other modes.
    std::string url;
    /// Hosts reached directly: "example.com" (and its subdomains), ".example.com" (subdomains),
    /// an address, a range of addresses ("10.0.0.0/8", "fd00::/8"), or "*" for every host.
    std::vector<std::string> noProxy;

    static constexpr size_t maximumURLLength = 2048;
    static constexpr size_t maximumNoProxyEntries = 256;
    static constexpr size_t maximumNoProxyEntryLength = 255;

    friend bool operator==(const UpstreamProxySetting&, const UpstreamProxySetting&) = default;
};

/// "none", "explicit" or "systemPrevious".
std::string_view upstreamProxyModeName(UpstreamProxySetting::Mode mode);
/// The mode of a name; nothing for an unknown one.
std::optional<UpstreamProxySetting::Mode> upstreamProxyModeNamed(std::string_view name);

/// Parses "http://host:port[/]" (port required, 1–65535; an IPv6 host in brackets). A user or
/// password in the URL is refused: it would be stored and exported in clear. Throws
/// UpstreamSettingsError naming the text (with any credentials masked).
UpstreamProxyAddress parseUpstreamProxyURL(std::string_view url);

/// The URL with any user information replaced by "***", for messages and listings.
std::string maskedProxyURL(std::string_view url);

/// Whether a host is named as loopback: "localhost", a name under ".localhost", an address in
/// 127.0.0.0/8, or ::1 (brackets allowed).
bool isLoopbackHostName(std::string_view host);

/// Whether `host` is reached without the upstream proxy: loopback names always are, then the
/// no-proxy entries (ignoring case; a trailing port in an entry is ignored). An entry with a
/// prefix length ("10.0.0.0/8", "fd00::/8") matches literal addresses in that range.
bool bypassesUpstreamProxy(std::string_view host, const std::vector<std::string>& noProxy);
/// Why a no-proxy entry cannot be stored (a range that is not address/prefix), or nothing.
std::optional<std::string> noProxyEntryProblem(std::string_view entry);
/// A no-proxy list as typed: entries separated by commas (also full-width), spaces or line breaks.
std::vector<std::string> parseNoProxyList(std::string_view text);

/// The proxy for a request to `host`, or nothing for a direct connection. `previousSystemProxy`
/// is the desktop's manual proxy recorded when ours was applied.
std::optional<UpstreamProxyAddress> upstreamProxyFor(std::string_view host, const UpstreamProxySetting& setting,
                                                     const std::optional<UpstreamProxyAddress>& previousSystemProxy);

/// Trimmed paths without blanks or repeats; refuses relative or overlong paths and too many
/// files. Contents are not read (see checkCAFile). Throws UpstreamSettingsError.
UpstreamTrust normalizedUpstreamTrust(const UpstreamTrust& trust);
/// Trimmed texts, no-proxy entries lower-cased without blanks or repeats; the URL must parse
/// in explicit mode. Throws UpstreamSettingsError.
UpstreamProxySetting normalizedUpstreamProxy(const UpstreamProxySetting& setting);

/// Checks that `path` is a readable file of at most maximumFileSize bytes holding at least one
/// PEM certificate block. Throws UpstreamSettingsError naming the path.
void checkCAFile(const std::string& path);

void to_json(nlohmann::json& j, const UpstreamTrust& trust);
/// Missing keys keep their defaults; a wrong type throws.
void from_json(const nlohmann::json& j, UpstreamTrust& trust);
/// The URL is written masked only if it ever held credentials (it cannot once normalised).
void to_json(nlohmann::json& j, const UpstreamProxySetting& setting);
void from_json(const nlohmann::json& j, UpstreamProxySetting& setting);

} // namespace quorvel
