#pragma once

// DevicesViewModel — the panel's "设备调试" section: phones and tablets on the local network
// through the device listener. It edits the device setting through the functions it is given
// (read the current value; replace it, which saves and applies) and reads the running
// listener's report.
//
// QML surface:
//   Properties
//     bool    enabled          READ/WRITE: the device listener on or off
//     int     port             READ: the device port (setPort writes it)
//     string  allowList        READ/WRITE: the client networks, comma separated ("" = this machine's networks)
//     string  localNetworks    this machine's own networks, the default allow-list
//     list    addresses        "host:port" texts to type as the phone's proxy
//     int     setupAddress     READ/WRITE: which of `addresses` the set-up page URL uses
//     string  setupUrl         the set-up page asked directly of the device listener ("" without an address)
//     image   qrCode           the set-up page's URL as a QR code (null image without a URL)
//     bool    listening        the running proxy's device listener is open
//     list    devices          [{address, seen, connections}] seen in the last hour, most recent first
//     int     refused          connections refused since the listener opened
//     string  warning          one line while the listener is on ("" otherwise)
//     string  fingerprint      while on: the root certificate's SHA-256 fingerprint, as the set-up page shows it
//     string  listenerProblem  switched on, the proxy runs, but the device port did not open
//     string  firewall         while on: a local firewall seems to keep phones from the port ("" otherwise)
//     bool    offerAddDevices  after switching on: the selection is not empty and lacks "devices"
//     string  problem          why the last edit was refused ("" when it was taken)
//   Invokables
//     setPort(port) -> string      the refusal, or ""
//     addDevicesToSelection()      adds the "devices" token to the application selection
//     dismissOffer()
//     refreshStatus()              reads the listener's report again
//   Signals
//     changed()

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <vector>

#include "Varnock/App/ControllerServices.hpp"
#include "VarnockCore/DeviceAccess.hpp"
#include "VarnockCore/LocalNetworks.hpp"

namespace quorvel {

/// `text` as a QR code, one pixel per module with a quiet zone of four; null when it cannot be encoded.
QImage qrCodeImage(const QString& text);

class DevicesViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(int port READ port NOTIFY changed)
    Q_PROPERTY(QString allowList READ allowList WRITE setAllowList NOTIFY changed)
    Q_PROPERTY(QString localNetworks READ localNetworks NOTIFY changed)
    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
    Q_PROPERTY(int setupAddress READ setupAddress WRITE setSetupAddress NOTIFY changed)
    Q_PROPERTY(QString setupUrl READ setupUrl NOTIFY changed)
    Q_PROPERTY(QImage qrCode READ qrCode NOTIFY changed)
    Q_PROPERTY(bool listening READ listening NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(int refused READ refused NOTIFY changed)
    Q_PROPERTY(QString warning READ warning NOTIFY changed)
    Q_PROPERTY(QString listenerProblem READ listenerProblem NOTIFY changed)
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
    Q_PROPERTY(QString firewall READ firewall NOTIFY changed)
    Q_PROPERTY(bool offerAddDevices READ offerAddDevices NOTIFY changed)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)

public:
    struct Sources {
        std::function<DeviceAccess()> read;
        std::function<void(DeviceAccess)> write;
        std::function<QString()> selection;
        std::function<void(QString)> setSelection;
        /// The running server's report; empty while none runs.
        std::function<DeviceListenerReport()> status;
        std::function<std::vector<LocalInterfaceNetwork>()> interfaces = localInterfaceNetworks;
        /// Lines about local firewalls in the way of the port (asked on switching on, a port
        /// change and a reload, not on every status refresh: it may run firewall commands).
        std::function<QStringList(uint16_t port)> firewall;
        /// The root certificate's fingerprint ("" without a root); asked with the firewall.
        std::function<QString()> fingerprint;
    };

    explicit DevicesViewModel(Sources sources, QObject* parent = nullptr);

    bool enabled() const { return sources_.read().enabled; }
    void setEnabled(bool on);
    int port() const { return sources_.read().port; }
    QString allowList() const;
    void setAllowList(const QString& text);
    QString localNetworks() const;
    QStringList addresses() const;
    int setupAddress() const { return setupAddress_; }
    void setSetupAddress(int index);
    QString setupUrl() const;
    QImage qrCode() const { return qrCodeImage(setupUrl()); }
    bool listening() const { return status_.port.has_value(); }
    QVariantList devices() const;
    int refused() const { return int(status_.refusedConnections); }
    QString warning() const;
    QString listenerProblem() const;
    QString firewall() const { return firewall_; }
    QString fingerprint() const { return fingerprint_; }
    bool offerAddDevices() const { return offerAddDevices_; }
    QString problem() const { return problem_; }

    Q_INVOKABLE QString setPort(int port);
    Q_INVOKABLE void addDevicesToSelection();
    Q_INVOKABLE void dismissOffer();
    Q_INVOKABLE void refreshStatus();
    /// The stored value changed elsewhere (a reload, a merged save): the section follows.
    void refresh();

signals:
    void changed();

private:
    QString apply(DeviceAccess next);
    bool selectionWantsDevices() const;
    void checkFirewall();

    Sources sources_;
    DeviceListenerReport status_;
    std::vector<LocalInterfaceNetwork> interfaces_;
    bool offerAddDevices_ = false;
    int setupAddress_ = 0;
    QString firewall_;
    QString fingerprint_;
    QString problem_;
};

} // namespace quorvel
