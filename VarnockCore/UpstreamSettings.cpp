/*
 * Parses, normalises, matches and serialises the upstream settings: the CA files trusted for
 * upstream TLS and the proxy, if any, that upstream connections go through. The normalisers trim,
 * deduplicate and bound the lists, rebuild the explicit URL through parseUpstreamProxyURL, and
 * throw UpstreamSettingsError with a user-facing message. validated rewraps that error as a
 * configuration validation error for the two configuration sections. At request time
 * upstreamProxyFor picks the proxy by mode and asks bypassesUpstreamProxy, which checks loopback
 * names, wildcards, domain suffixes and address ranges. checkCAFile reads a file's contents, which
 * normalisation never does.
 */
#include "VarnockCore/UpstreamSettings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

using nlohmann::json;

namespace {

// ASCII-only lower-casing: other bytes, including UTF-8 sequences, are copied unchanged, so
// lengths and offsets stay the same.
std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

// Strips one pair of enclosing brackets, as in "[::1]"; a lone "[" or "]" leaves the text as it
// is.
std::string_view withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// inet_pton needs a NUL-terminated string, hence the copy; it returns 1 only for a well-formed
// textual IPv6 address.
bool isIPv6Literal(std::string_view host) {
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

// A host text we accept in a proxy URL: letters, digits, '-', '.', '_' (names and IPv4).
bool isPlainHost(std::string_view host) {
    // No colon is accepted, so an IPv6 address without brackets fails here.
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

// Every refusal masks user information before building the message, so a URL with credentials
// never appears in clear.
[[noreturn]] void refuseURL(std::string_view url, const std::string& why) {
    throw UpstreamSettingsError("上游代理地址无效：" + maskedProxyURL(url) + "（" + why + "）。");
}

} // namespace

std::string UpstreamProxyAddress::hostPort() const {
    // Hosts from parseUpstreamProxyURL hold a colon only when they are IPv6 literals, because
    // plain hosts cannot contain one, so a colon is enough to decide on brackets.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string_view upstreamProxyModeName(UpstreamProxySetting::Mode mode) {
    switch (mode) {
    case UpstreamProxySetting::Mode::none: return "none";
    case UpstreamProxySetting::Mode::explicitProxy: return "explicit";
    case UpstreamProxySetting::Mode::systemPrevious: return "systemPrevious";
    }
    // Reached only for a value outside the three enumerators; such a value is named
    // systemPrevious.
    return "systemPrevious";
}

std::optional<UpstreamProxySetting::Mode> upstreamProxyModeNamed(std::string_view name) {
    // Exact, case-sensitive match against the names above, so "Explicit" or "explicitProxy" yields
    // nothing.
    for (auto mode : {UpstreamProxySetting::Mode::none, UpstreamProxySetting::Mode::explicitProxy,
                      UpstreamProxySetting::Mode::systemPrevious})
        if (upstreamProxyModeName(mode) == name) return mode;
    return std::nullopt;
}

std::string maskedProxyURL(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, authorityEnd - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

UpstreamProxyAddress parseUpstreamProxyURL(std::string_view url) {
    const std::string_view text = text::trimmedView(url);
    if (text.empty()) refuseURL(text, "地址为空");
    if (text.size() > UpstreamProxySetting::maximumURLLength) refuseURL(text.substr(0, 64), "地址过长");
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || lowercased(text.substr(0, schemeEnd)) != "http")
        refuseURL(text, "需要 http://主机:端口 的形式");
    std::string_view rest = text.substr(schemeEnd + 3);
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view tail = rest.substr(authorityEnd);
    if (!tail.empty() && tail != "/") refuseURL(text, "代理地址不能带路径");
    std::string_view authority = rest.substr(0, authorityEnd);
    // Checked before the host is split, so "u:p@h:1" never reaches the colon search.
    if (authority.find('@') != std::string_view::npos)
        refuseURL(text, "不支持在地址中写用户名或密码：它们会以明文保存和导出");

    std::string_view host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        // The text between the brackets is the host, stored without them; hostPort puts them back.
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) refuseURL(text, "IPv6 地址缺少 ]");
        host = authority.substr(1, close - 1);
        if (!isIPv6Literal(host)) refuseURL(text, "IPv6 地址无效");
        if (close + 1 >= authority.size() || authority[close + 1] != ':') refuseURL(text, "缺少端口");
        portText = authority.substr(close + 2);
    } else {
        // The last colon separates the port, so an unbracketed IPv6 address leaves colons in the
        // host and fails isPlainHost.
        const size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) refuseURL(text, "缺少端口");
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
        if (!isPlainHost(host)) refuseURL(text, "主机名无效");
    }
    // At most five digits keeps stoi from overflowing and rejects signs and spaces; leading zeros
    // pass, so "08080" becomes 8080.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        refuseURL(text, "端口需要是 1-65535");
    const int port = std::stoi(std::string(portText));
    // Zero and values such as 99999 pass the digit check and are refused here.
    if (port < 1 || port > 65535) refuseURL(text, "端口需要是 1-65535");
    return UpstreamProxyAddress{lowercased(host), uint16_t(port)};
}

bool isLoopbackHostName(std::string_view host) {
    const std::string_view bare = withoutBrackets(host);
    // The name check comes first, and brackets are dropped, so "[::1]" is tested as "::1".
    if (text::equalsIgnoringASCIICase(bare, "localhost") || text::endsWithIgnoringASCIICase(bare, ".localhost"))
        return true;
    // Only addresses are left to recognise: digits, dots, colons and hex letters.
    if (bare.empty() || bare.size() > 45 || bare.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos)
        return false;
    // 45 characters is the longest textual IPv6 form, so longer text is refused above; inet_pton
    // needs a NUL-terminated copy.
    const std::string name(bare);
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // IN6_IS_ADDR_LOOPBACK holds only for ::1.
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

namespace {

/// An address of either family, in network order.
struct IPAddress {
    int family = 0;
    // IPv4 fills the first 4 bytes and leaves the rest zero.
    unsigned char bytes[16] = {};
};

std::optional<IPAddress> parseIPAddress(std::string_view text) {
    text = withoutBrackets(text);
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string name(text);
    IPAddress address;
    // IPv4 is tried first; text that fails both parses yields nothing.
    if (inet_pton(AF_INET, name.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, name.c_str(), address.bytes) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

struct AddressRange {
    IPAddress network;
    int prefix = 0;
};

// "10.0.0.0/8", "fd00::/8", "[fd00::]/8": an address and a prefix length no longer than its bits.
std::optional<AddressRange> parseAddressRange(std::string_view entry) {
    // Only the first '/' splits, so a second one lands in the digits and fails the digit check.
    // Three digits at most keep stoi in range.
    const size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto network = parseIPAddress(entry.substr(0, slash));
    const std::string_view digits = entry.substr(slash + 1);
    if (!network || digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int prefix = std::stoi(std::string(digits));
    if (prefix > (network->family == AF_INET ? 32 : 128)) return std::nullopt;
    return AddressRange{*network, prefix};
}

bool contains(const AddressRange& range, const IPAddress& address) {
    if (range.network.family != address.family) return false;
    // Compares whole bytes, then the leading bits of the last partial byte: for prefix 12, byte 0
    // uses mask 0xFF and byte 1 uses 0xF0. Prefix 0 compares nothing and matches any address of
    // the same family; an IPv4 range never matches an IPv6 address, and the reverse also holds.
    int bits = range.prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
        if ((range.network.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
    }
    return true;
}

} // namespace

std::optional<std::string> noProxyEntryProblem(std::string_view entry) {
    // Only entries with '/' are checked; names and bare addresses pass as they are.
    if (entry.find('/') == std::string_view::npos) return std::nullopt;
    if (parseAddressRange(entry)) return std::nullopt;
    return "不走上游代理的网段无效：" + std::string(entry.substr(0, 64)) +
           "（写作地址/前缀长度，例如 10.0.0.0/8 或 fd00::/8）。";
}

bool bypassesUpstreamProxy(std::string_view host, const std::vector<std::string>& noProxy) {
    // Loopback names bypass the proxy whatever the list holds, even when it is empty.
    if (isLoopbackHostName(host)) return true;
    // Compared in place: this runs for every request that may go through the proxy.
    const std::string_view name = withoutBrackets(host);
    // The outer optional records whether parsing was tried and the inner one holds its result, so
    // the host is parsed at most once per call.
    std::optional<std::optional<IPAddress>> literal;  // parsed once, when a range entry needs it
    for (const auto& raw : noProxy) {
        std::string_view entry = raw;
        // A "*" anywhere in the list bypasses every host.
        if (entry == "*") return true;
        // Ranges match literal addresses only, as GNOME's ignore-hosts does: a name is not resolved.
        if (entry.find('/') != std::string_view::npos) {
            if (!literal) literal = parseIPAddress(name);
            // When the host is not a literal address, the range entry is not parsed and cannot
            // match.
            auto range = *literal ? parseAddressRange(entry) : std::nullopt;
            if (range && contains(*range, **literal)) return true;
            continue;
        }
        // "host:port" entries (curl and wget accept them): the port is not compared.
        if (!entry.empty() && entry.front() != '[' && std::count(entry.begin(), entry.end(), ':') == 1)
            entry = entry.substr(0, entry.find(':'));
        entry = withoutBrackets(entry);
        // Dropping only the "*" turns "*.example.com" into ".example.com", the subdomain form.
        if (entry.starts_with("*.")) entry.remove_prefix(1);
        if (entry.empty()) continue;
        // A leading-dot entry matches names ending in it and the name without the dot:
        // ".example.com" matches "a.example.com" and "example.com". A plain entry matches the same
        // name, or a name ending in "." followed by the entry, so "example.com" matches
        // "a.example.com" but not "badexample.com".
        if (entry.front() == '.') {
            if (text::endsWithIgnoringASCIICase(name, entry) || text::equalsIgnoringASCIICase(name, entry.substr(1)))
                return true;
        } else if (text::equalsIgnoringASCIICase(name, entry) ||
                   (name.size() > entry.size() && text::endsWithIgnoringASCIICase(name, entry) &&
                    name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> parseNoProxyList(std::string_view text) {
    // The same separators as kMethodSeparators; tokens() trims each piece and drops empty ones, so
    // "a, b,,c" gives three entries.
    return text::tokens(text, U",\uFF0C \n\t");
}

std::optional<UpstreamProxyAddress> upstreamProxyFor(std::string_view host, const UpstreamProxySetting& setting,
                                                     const std::optional<UpstreamProxyAddress>& previousSystemProxy) {
    // The mode is checked before any host matching: systemPrevious with nothing recorded connects
    // directly, and only after that is the no-proxy list consulted.
    if (setting.mode == UpstreamProxySetting::Mode::none) return std::nullopt;
    if (setting.mode == UpstreamProxySetting::Mode::systemPrevious && !previousSystemProxy) return std::nullopt;
    if (bypassesUpstreamProxy(host, setting.noProxy)) return std::nullopt;
    if (setting.mode == UpstreamProxySetting::Mode::systemPrevious) return previousSystemProxy;
    // A URL that does not parse yields a direct connection, so no exception reaches the request
    // path.
    try {
        return parseUpstreamProxyURL(setting.url);
    } catch (const UpstreamSettingsError&) {
        return std::nullopt; // normalised settings always parse
    }
}

UpstreamTrust normalizedUpstreamTrust(const UpstreamTrust& trust) {
    UpstreamTrust result;
    result.acceptLoopbackCertificates = trust.acceptLoopbackCertificates;
    // Paths are compared after trimming, so " /a.pem" and "/a.pem" count once, and the file limit
    // is checked after repeats are removed.
    for (const auto& raw : trust.caFiles) {
        std::string path = text::trimmed(raw);
        if (path.empty()) continue;
        if (path.size() > UpstreamTrust::maximumPathLength)
            throw UpstreamSettingsError("上游 CA 文件路径过长：" + path.substr(0, 64) + "…");
        // Only a leading '/' is required; the path is neither resolved nor checked for existence.
        if (path.front() != '/') throw UpstreamSettingsError("上游 CA 文件需要绝对路径：" + path + "。");
        if (std::find(result.caFiles.begin(), result.caFiles.end(), path) == result.caFiles.end())
            result.caFiles.push_back(std::move(path));
    }
    if (result.caFiles.size() > UpstreamTrust::maximumFiles)
        throw UpstreamSettingsError("上游 CA 文件最多 " + std::to_string(UpstreamTrust::maximumFiles) + " 个。");
    return result;
}

UpstreamProxySetting normalizedUpstreamProxy(const UpstreamProxySetting& setting) {
    UpstreamProxySetting result;
    result.mode = setting.mode;
    result.url = text::trimmed(setting.url);
    if (result.url.size() > UpstreamProxySetting::maximumURLLength)
        throw UpstreamSettingsError("上游代理地址过长。");
    if (result.mode == UpstreamProxySetting::Mode::explicitProxy) {
        auto address = parseUpstreamProxyURL(result.url);
        result.url = "http://" + address.hostPort();
    } else if (!result.url.empty()) {
        // Kept for switching back; a stored URL never carries credentials.
        result.url = maskedProxyURL(result.url);
    }
    for (const auto& raw : setting.noProxy) {
        // Entries are lower-cased before the repeat check, so "Example.com" and "example.com" are
        // kept once.
        std::string entry = lowercased(text::trimmed(raw));
        if (entry.empty()) continue;
        if (entry.size() > UpstreamProxySetting::maximumNoProxyEntryLength)
            throw UpstreamSettingsError("不走上游代理的主机名过长：" + entry.substr(0, 64) + "…");
        if (auto problem = noProxyEntryProblem(entry)) throw UpstreamSettingsError(*problem);
        if (std::find(result.noProxy.begin(), result.noProxy.end(), entry) == result.noProxy.end())
            result.noProxy.push_back(std::move(entry));
    }
    // The limit counts distinct entries, so a typed list with repeats may hold more than that
    // before deduplication.
    if (result.noProxy.size() > UpstreamProxySetting::maximumNoProxyEntries)
        throw UpstreamSettingsError("不走上游代理的主机最多 " +
                                    std::to_string(UpstreamProxySetting::maximumNoProxyEntries) + " 个。");
    return result;
}

void checkCAFile(const std::string& path) {
    // Read while the configuration edit lock is held: a FIFO or a device opened blocking would
    // hang every editor, so the file is opened without waiting and must be a plain file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw UpstreamSettingsError("无法读取上游 CA 文件：" + path + "。");
    // Closes the descriptor on every exit, including each throw below.
    struct FileCloser {
        int fd;
        ~FileCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw UpstreamSettingsError("上游 CA 文件不是普通文件：" + path + "。");
    std::string content;
    // One byte beyond the limit is read, so a file of exactly maximumFileSize bytes passes and a
    // longer one is detected without reading all of it.
    content.resize(UpstreamTrust::maximumFileSize + 1);
    size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        // An interrupted read is retried; a zero-byte read (end of file) ends the loop early.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw UpstreamSettingsError("无法读取上游 CA 文件：" + path + "。");
        if (n == 0) break;
        filled += size_t(n);
    }
    content.resize(filled);
    if (content.size() > UpstreamTrust::maximumFileSize)
        throw UpstreamSettingsError("上游 CA 文件过大（最多 4 MB）：" + path + "。");
    // Only the markers are searched, with END looked for after BEGIN; the certificate inside is
    // not decoded here.
    const size_t begin = content.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string::npos || content.find("-----END CERTIFICATE-----", begin) == std::string::npos)
        throw UpstreamSettingsError("上游 CA 文件里没有 PEM 证书：" + path + "。");
}

void to_json(json& j, const UpstreamTrust& trust) {
    j = json{{"caFiles", trust.caFiles}, {"acceptLoopbackCertificates", trust.acceptLoopbackCertificates}};
}

void from_json(const json& j, UpstreamTrust& trust) {
    if (!j.is_object()) throw UpstreamSettingsError("upstreamTrust 需要是 JSON 对象。");
    // Decodes into a fresh default and assigns only at the end, so a type error from get leaves
    // trust untouched.
    UpstreamTrust decoded;
    if (auto found = j.find("caFiles"); found != j.end()) decoded.caFiles = found->get<std::vector<std::string>>();
    if (auto found = j.find("acceptLoopbackCertificates"); found != j.end())
        decoded.acceptLoopbackCertificates = found->get<bool>();
    trust = std::move(decoded);
}

void to_json(json& j, const UpstreamProxySetting& setting) {
    // The URL is masked on output too, so even a setting that skipped normalisation exports no
    // credentials.
    j = json{{"mode", upstreamProxyModeName(setting.mode)}, {"url", maskedProxyURL(setting.url)},
             {"noProxy", setting.noProxy}};
}

void from_json(const json& j, UpstreamProxySetting& setting) {
    if (!j.is_object()) throw UpstreamSettingsError("upstreamProxy 需要是 JSON 对象。");
    // Missing keys keep their defaults (mode systemPrevious); the target is assigned only after
    // every key has decoded.
    UpstreamProxySetting decoded;
    if (auto found = j.find("mode"); found != j.end()) {
        auto mode = upstreamProxyModeNamed(found->get<std::string>());
        if (!mode)
            throw UpstreamSettingsError("upstreamProxy.mode 需要是 none、explicit 或 systemPrevious：" +
                                        found->get<std::string>() + "。");
        decoded.mode = *mode;
    }
    if (auto found = j.find("url"); found != j.end()) decoded.url = found->get<std::string>();
    if (auto found = j.find("noProxy"); found != j.end()) decoded.noProxy = found->get<std::vector<std::string>>();
    setting = std::move(decoded);
}

namespace {

template <typename T>
T validated(T (*normalized)(const T&), const T& setting) {
    // Only UpstreamSettingsError is rewrapped, as an invalidSnapshot error carrying the same
    // user-facing message; other exceptions pass through.
    try {
        return normalized(setting);
    } catch (const UpstreamSettingsError& error) {
        throw QuorvelConfigurationValidationError(QuorvelConfigurationValidationError::Kind::invalidSnapshot, error.what());
    }
}

} // namespace

// Both were written even at their defaults by earlier versions.
ConfigurationSection upstreamTrustSection() {
    // Ties the "upstreamTrust" key to the snapshot and configuration members, with values
    // normalised through validated.
    return sections::setting<UpstreamTrust>(
        "upstreamTrust", &QuorvelConfigurationSnapshot::upstreamTrust, &ProxyConfiguration::upstreamTrust,
        [](const UpstreamTrust& trust) { return validated(normalizedUpstreamTrust, trust); }, true);
}

ConfigurationSection upstreamProxySection() {
    return sections::setting<UpstreamProxySetting>(
        "upstreamProxy", &QuorvelConfigurationSnapshot::upstreamProxy, &ProxyConfiguration::upstreamProxy,
        [](const UpstreamProxySetting& setting) { return validated(normalizedUpstreamProxy, setting); }, true);
}

} // namespace quorvel
