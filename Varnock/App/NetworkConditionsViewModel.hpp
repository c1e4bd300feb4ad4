#pragma once

// NetworkConditionsViewModel — the panel's "网络模拟" section: the switch, the profile picker,
// the custom figures and the host list. It edits the controller's network conditions through
// the two functions it is given (read the current value; replace it, which saves and applies).
//
// QML surface:
//   Properties
//     bool    enabled        READ/WRITE: throttling on or off
//     string  profile        READ/WRITE: "2G", "3G", "4G", "DSL" or "custom"
//     int     downloadKbps   READ: the custom figures (setCustom writes them)
//     int     uploadKbps
//     int     latencyMs
//     string  hosts          READ/WRITE: the host texts, comma separated ("" for every host)
//     list    profiles       [{value, title, detail}] for the picker
//     string  summary        one line: the figures in effect and where they apply
//     string  problem        why the last edit was refused ("" when it was taken)
//   Invokables
//     setCustom(down, up, latency) -> string   the refusal, or "" (and the profile becomes custom)
//   Signals
//     changed()              any of the above

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

#include "VarnockCore/NetworkConditions.hpp"

namespace quorvel {

class NetworkConditionsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(QString profile READ profile WRITE setProfile NOTIFY changed)
    Q_PROPERTY(int downloadKbps READ downloadKbps NOTIFY changed)
    Q_PROPERTY(int uploadKbps READ uploadKbps NOTIFY changed)
    Q_PROPERTY(int latencyMs READ latencyMs NOTIFY changed)
    Q_PROPERTY(QString hosts READ hosts WRITE setHosts NOTIFY changed)
    Q_PROPERTY(QVariantList profiles READ profiles CONSTANT)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)

public:
    using Reader = std::function<NetworkConditions()>;
    using Writer = std::function<void(NetworkConditions)>;

    NetworkConditionsViewModel(Reader read, Writer write, QObject* parent = nullptr);

    bool enabled() const { return read_().enabled; }
    void setEnabled(bool on);
    QString profile() const { return QString::fromStdString(read_().profile); }
    void setProfile(const QString& name);
    int downloadKbps() const { return int(read_().downloadKbps); }
    int uploadKbps() const { return int(read_().uploadKbps); }
    int latencyMs() const { return int(read_().latencyMilliseconds); }
    QString hosts() const;
    void setHosts(const QString& text);
    QVariantList profiles() const;
    QString summary() const;
    QString problem() const { return problem_; }

    Q_INVOKABLE QString setCustom(int downloadKbps, int uploadKbps, int latencyMs);
    /// The stored value changed elsewhere (a reload, a merged save): the section follows.
    void refresh() { emit changed(); }

signals:
    void changed();

private:
    /// Normalises `next` and hands it over; the refusal text otherwise.
    QString apply(NetworkConditions next);

    Reader read_;
    Writer write_;
    QString problem_;
};

} // namespace quorvel
