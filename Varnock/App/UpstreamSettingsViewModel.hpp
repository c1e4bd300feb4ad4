#pragma once

// UpstreamSettingsViewModel — how upstreams are reached (the controller's `upstream`): extra CA
// files, loopback certificates, the proxy behind ours. Every property notifies through
// upstreamSettingsChanged.
//   list    upstreamCAFiles
//   bool    acceptLoopbackCertificates   READ/WRITE
//   string  upstreamProxyMode            READ/WRITE: "none", "explicit" or "systemPrevious"
//   string  upstreamProxyURL
//   string  upstreamNoProxy              READ/WRITE: the no-proxy hosts joined with ", "
//   string  previousSystemProxy          host:port of the manual proxy recorded when ours was
//                                        applied, or ""
//   upstreamNoProxyProblem(value), addUpstreamCAFile(path), removeUpstreamCAFile(path),
//   setExplicitUpstreamProxy(url)        the first three answer with the reason a value cannot
//                                        be used ("" when it can)

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "Varnock/App/ControllerServices.hpp"

namespace quorvel {

class ConfigurationSession;

class UpstreamSettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList upstreamCAFiles READ upstreamCAFiles NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(bool acceptLoopbackCertificates READ acceptLoopbackCertificates WRITE setAcceptLoopbackCertificates
                   NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString upstreamProxyMode READ upstreamProxyMode WRITE setUpstreamProxyMode NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString upstreamProxyURL READ upstreamProxyURL NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString upstreamNoProxy READ upstreamNoProxy WRITE setUpstreamNoProxy NOTIFY upstreamSettingsChanged)
    Q_PROPERTY(QString previousSystemProxy READ previousSystemProxy NOTIFY upstreamSettingsChanged)
public:
    UpstreamSettingsViewModel(const ControllerServices& services, ConfigurationSession& configuration,
                              QObject* parent = nullptr);

    QStringList upstreamCAFiles() const;
    bool acceptLoopbackCertificates() const;
    void setAcceptLoopbackCertificates(bool accept);
    QString upstreamProxyMode() const;
    void setUpstreamProxyMode(const QString& mode);
    QString upstreamProxyURL() const;
    QString upstreamNoProxy() const;
    void setUpstreamNoProxy(const QString& text);
    QString previousSystemProxy() const;
    /// Why a typed no-proxy list cannot be stored (a malformed address range), or "".
    Q_INVOKABLE QString upstreamNoProxyProblem(const QString& value) const;
    /// Trusts a CA file for upstream TLS; returns the reason when the file cannot be used.
    Q_INVOKABLE QString addUpstreamCAFile(const QString& path);
    Q_INVOKABLE void removeUpstreamCAFile(const QString& path);
    /// Uses an explicit upstream proxy; returns the reason when the URL cannot be used.
    Q_INVOKABLE QString setExplicitUpstreamProxy(const QString& url);

signals:
    void upstreamSettingsChanged();

private:
    const ProxyConfiguration& lists() const;
    /// Edits the upstream settings, publishes them, then saves and applies.
    void assignUpstreamSettings(const std::function<void(ProxyConfiguration&)>& edit);

    ControllerServices services_;
    ConfigurationSession& configuration_;
};

} // namespace quorvel
