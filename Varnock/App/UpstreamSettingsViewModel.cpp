/*
 * Lets the settings panel read and edit the upstream part of the proxy configuration held by a
 * ConfigurationSession: the loopback-certificate switch, the upstream proxy mode and URL, the
 * no-proxy list and the extra CA files. Getters read the session's current lists. Each setter
 * first drops unchanged or invalid input, then hands a small edit to assignUpstreamSettings, which
 * changes the editable lists, raises upstreamSettingsChanged and saves. Methods that can reject
 * input return the problem text, or an empty string on success.
 */
#include "Varnock/App/UpstreamSettingsViewModel.hpp"

#include <QUrl>

#include <algorithm>

#include "Varnock/App/ConfigurationSession.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

UpstreamSettingsViewModel::UpstreamSettingsViewModel(const ControllerServices& services,
                                                     ConfigurationSession& configuration, QObject* parent)
    : QObject(parent), services_(services), configuration_(configuration) {
    // When the session replaces its lists wholesale, the same change signal is raised so every
    // bound property is read again.
    connect(&configuration_, &ConfigurationSession::listsReplaced, this,
            &UpstreamSettingsViewModel::upstreamSettingsChanged);
}

const ProxyConfiguration& UpstreamSettingsViewModel::lists() const { return configuration_.lists(); }

bool UpstreamSettingsViewModel::acceptLoopbackCertificates() const {
    return lists().upstreamTrust.acceptLoopbackCertificates;
}

QString UpstreamSettingsViewModel::upstreamProxyURL() const { return QString::fromStdString(lists().upstreamProxy.url); }

QStringList UpstreamSettingsViewModel::upstreamCAFiles() const {
    QStringList files;
    for (const auto& file : lists().upstreamTrust.caFiles) files << QString::fromStdString(file);
    return files;
}

void UpstreamSettingsViewModel::setAcceptLoopbackCertificates(bool accept) {
    if (accept == acceptLoopbackCertificates()) return;
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamTrust.acceptLoopbackCertificates = accept; });
}

QString UpstreamSettingsViewModel::upstreamProxyMode() const {
    return QString::fromUtf8(upstreamProxyModeName(lists().upstreamProxy.mode).data());
}

void UpstreamSettingsViewModel::setUpstreamProxyMode(const QString& mode) {
    const auto chosen = upstreamProxyModeNamed(mode.toStdString());
    // Unknown mode names and the mode already stored are ignored, so nothing is saved.
    if (!chosen || *chosen == lists().upstreamProxy.mode) return;
    // Explicit needs a URL that parses: the panel sets it through setExplicitUpstreamProxy.
    if (*chosen == UpstreamProxySetting::Mode::explicitProxy) {
        // Switching to explicit reuses the stored URL; if it does not parse, the mode stays as it
        // was and the signal still fires so the panel rereads the unchanged mode.
        if (!setExplicitUpstreamProxy(upstreamProxyURL()).isEmpty()) emit upstreamSettingsChanged();
        return;
    }
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamProxy.mode = *chosen; });
}

QString UpstreamSettingsViewModel::upstreamNoProxy() const {
    return QString::fromStdString(text::join(lists().upstreamProxy.noProxy, ", "));
}

QString UpstreamSettingsViewModel::upstreamNoProxyProblem(const QString& value) const {
    for (const auto& entry : parseNoProxyList(value.toStdString()))
        if (auto problem = noProxyEntryProblem(entry)) return QString::fromStdString(*problem);
    return {};
}

void UpstreamSettingsViewModel::setUpstreamNoProxy(const QString& value) {
    auto entries = parseNoProxyList(value.toStdString());
    // Comparing parsed entries rather than text means a value that parses to the same entries
    // causes no save; a single entry with a problem rejects the whole value without a message.
    if (entries == lists().upstreamProxy.noProxy || !upstreamNoProxyProblem(value).isEmpty()) return;
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamProxy.noProxy = std::move(entries); });
}

QString UpstreamSettingsViewModel::previousSystemProxy() const {
    auto previous = services_.systemProxy->previousManualProxy();
    return previous ? QString::fromStdString(previous->hostPort()) : QString();
}

QString UpstreamSettingsViewModel::addUpstreamCAFile(const QString& path) {
    std::string file = path.trimmed().toStdString();
    if (file.starts_with("file://")) file = QUrl(path.trimmed()).toLocalFile().toStdString();
    try {
        // Both checks report through UpstreamSettingsError, whose text is returned to the panel
        // instead of being thrown.
        checkCAFile(file);
        if (file.empty() || file.front() != '/') throw UpstreamSettingsError("上游 CA 文件需要绝对路径：" + file + "。");
    } catch (const UpstreamSettingsError& error) {
        return QString::fromUtf8(error.what());
    }
    auto& files = lists().upstreamTrust.caFiles;
    // A file already listed counts as success and is not added twice.
    if (std::find(files.begin(), files.end(), file) != files.end()) return {};
    assignUpstreamSettings([&](ProxyConfiguration& l) { l.upstreamTrust.caFiles.push_back(file); });
    return {};
}

void UpstreamSettingsViewModel::removeUpstreamCAFile(const QString& path) {
    const std::string file = path.toStdString();
    if (std::find(lists().upstreamTrust.caFiles.begin(), lists().upstreamTrust.caFiles.end(), file) ==
        lists().upstreamTrust.caFiles.end())
        return;
    // std::erase removes every entry equal to the path.
    assignUpstreamSettings([&](ProxyConfiguration& l) { std::erase(l.upstreamTrust.caFiles, file); });
}

QString UpstreamSettingsViewModel::setExplicitUpstreamProxy(const QString& url) {
    UpstreamProxyAddress address;
    try {
        address = parseUpstreamProxyURL(url.toStdString());
    } catch (const UpstreamSettingsError& error) {
        return QString::fromUtf8(error.what());
    }
    assignUpstreamSettings([&](ProxyConfiguration& l) {
        l.upstreamProxy.mode = UpstreamProxySetting::Mode::explicitProxy;
        l.upstreamProxy.url = "http://" + address.hostPort();
    });
    return {};
}

void UpstreamSettingsViewModel::assignUpstreamSettings(const std::function<void(ProxyConfiguration&)>& edit) {
    // Listeners are told of the new values before the save is attempted.
    edit(configuration_.editableLists());
    emit upstreamSettingsChanged();
    configuration_.save();
}

} // namespace quorvel
