#pragma once

// The Linux desktops' proxy settings, seen as network services: GNOME's org.gnome.system.proxy
// (GSettings) and KDE's kioslaverc.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Varnock/Host/SystemProxyController.hpp"

namespace quorvel {

/// The lines of a KDE kioslaverc, edited in place: other groups, keys, comments and the
/// order of lines are kept as they were.
class KioslavercFile {
public:
    static constexpr const char* proxyGroup = "Proxy Settings";

    KioslavercFile() = default;
    explicit KioslavercFile(std::string contents);

    /// The value of `key` in `group` (the last one wins, as in KConfig), or nothing.
    std::optional<std::string> value(const std::string& group, const std::string& key) const;
    /// Replaces the key's value (all its lines), or adds it at the end of the group, adding
    /// the group at the end of the file when it is missing.
    void setValue(const std::string& group, const std::string& key, const std::string& value);
    std::string contents() const;

private:
    std::vector<std::string> lines_;
};

/// GNOME and, where KDE is the desktop, KDE as network services named "GNOME" and "KDE".
///
/// GNOME: "webproxy"/"securewebproxy" are the host and port of org.gnome.system.proxy.http
/// and .https; a setting is on when the mode is "manual". Switching off puts back the
/// recorded mode ("none" or "auto"); the autoconfig URL and the ignore-hosts list are never
/// written. KDE: httpProxy/httpsProxy of [Proxy Settings] and ProxyType (1 = manual).
/// Every write is read back; a write that did not take (dconf without a session bus drops
/// it silently) is a settingNotApplied error. kioslaverc changes take the file's advisory lock
/// (flock on the file itself, taken again when a concurrent writer replaced it meanwhile).
class DesktopProxyBackend : public SystemProxyBackend {
public:
    struct Options {
        /// Use org.gnome.system.proxy when its schema is installed.
        bool useGNOME = true;
        /// Use KDE's settings: absent means when XDG_CURRENT_DESKTOP names KDE.
        std::optional<bool> useKDE;
        /// kioslaverc; default $XDG_CONFIG_HOME/kioslaverc.
        std::optional<std::filesystem::path> kioslavercPath;
    };

    static constexpr const char* gnomeService = "GNOME";
    static constexpr const char* kdeService = "KDE";

    DesktopProxyBackend();
    explicit DesktopProxyBackend(Options options);

    std::vector<std::string> networkServices() override;
    ProxyState proxyState(ProxyKind kind, const std::string& service) override;
    void setProxy(ProxyKind kind, const std::string& service, const std::string& server,
                  const std::string& port) override;
    void setProxyState(ProxyKind kind, const std::string& service, bool enabled,
                       const std::optional<std::string>& offMode) override;
    /// Writes back exactly the recorded host and port (empty ones too), then the mode.
    void restoreProxyState(ProxyKind kind, const std::string& service, const ProxyState& state) override;
    /// KDE: both keys and ProxyType in one replacement of kioslaverc.
    void applyService(const std::string& service, const std::string& server, const std::string& port, bool enabled,
                      const ServiceSnapshot& recorded) override;
    void restoreService(const std::string& service, const ServiceSnapshot& recorded) override;

    /// Whether org.gnome.system.proxy (with its http and https children) is installed.
    static bool gnomeSchemaInstalled();
    /// Whether XDG_CURRENT_DESKTOP (or KDE_FULL_SESSION) says KDE.
    static bool kdeIsDesktop();
    std::filesystem::path kioslavercPath() const;

    /// "http://host port", "http://host:port", "host:port" → host and port texts.
    static std::pair<std::string, std::string> parseKDEProxyValue(const std::string& value);

private:
    void requireService(const std::string& service) const;
    KioslavercFile readKioslaverc() const;
    /// One read-modify-write of the file (the target of a symlink) under an advisory lock,
    /// replacing it atomically and reading every key back. Values with line breaks are refused.
    void editKioslaverc(const std::vector<std::pair<std::string, std::string>>& settings);

    Options options_;
};

} // namespace quorvel
