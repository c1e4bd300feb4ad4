#pragma once

// BreakpointsViewModel — the exchanges breakpoints hold on the running proxy, for the traffic
// window and the tray: the master switch "断点", the paused list (live) and the three actions.
// It talks to the run's BreakpointRegistry directly (the app runs the proxy itself).
//
// QML surface:
//   Properties
//     bool    enabled     READ/WRITE: the master switch, saved with the configuration
//     int     ruleCount   enabled breakpoint rules
//     int     count       exchanges held now
//     list    paused      [{id, stage, breakpoint, method, url, status, reason, pausedAt, deadline}]
//     string  problem     why the last action was refused ("" when it was taken)
//   Invokables
//     detail(id) -> map               the held exchange for the editor (see detail())
//     resume(id, edits) -> string     goes on with the edits; the refusal, or ""
//     resumeUnchanged(id) -> string
//     abort(id, close) -> string      request: 502 naming the breakpoint, or close; response: close
//     prettyJson(text) -> string      the JSON indented, "" when it is no JSON
//     jsonProblem(text) -> string     where the JSON is broken ("" when it parses)
//   Signals
//     enabledChanged(), pausedChanged(), problemChanged()

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "Varnock/ProxyServer/BreakpointRegistry.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

class BreakpointsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(int ruleCount READ ruleCount NOTIFY enabledChanged)
    Q_PROPERTY(int count READ count NOTIFY pausedChanged)
    Q_PROPERTY(QVariantList paused READ paused NOTIFY pausedChanged)
    Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)

public:
    using Reader = std::function<const ProxyConfiguration&()>;
    using Writer = std::function<void(BreakpointSettings)>;

    BreakpointsViewModel(Reader read, Writer write, QObject* parent = nullptr);
    ~BreakpointsViewModel() override;

    bool enabled() const { return read_().breakpoints.enabled; }
    void setEnabled(bool on);
    int ruleCount() const;
    int count() const { return int(paused_.size()); }
    QVariantList paused() const { return paused_; }
    QString problem() const { return problem_; }

    /// Follows the registry of a new run (null while stopped): the list is read from it and
    /// refreshed whenever it changes.
    void attach(std::shared_ptr<BreakpointRegistry> registry);
    /// The stored switch changed elsewhere (a reload, a merged save).
    void refreshSettings() { emit enabledChanged(); }

    /// The held exchange as the editor shows it: the list's fields and target, headers (as
    /// "Name: value" lines), body (text, indented when it is JSON), bodyComplete, bodyTooLarge,
    /// bodyEditable (complete UTF-8 text), bodyNote; an empty map once it went on.
    Q_INVOKABLE QVariantMap detail(qulonglong id) const;
    /// `edits`: method, url, status, headers (all lines, as detail() gives them), body (only
    /// when changed). Fields equal to the held exchange's are left alone.
    Q_INVOKABLE QString resume(qulonglong id, const QVariantMap& edits);
    Q_INVOKABLE QString resumeUnchanged(qulonglong id);
    Q_INVOKABLE QString abort(qulonglong id, bool close);
    Q_INVOKABLE QString prettyJson(const QString& text) const;
    Q_INVOKABLE QString jsonProblem(const QString& text) const;

signals:
    void enabledChanged();
    void pausedChanged();
    void problemChanged();

private:
    struct Relay;
    void reload();
    QString act(qulonglong id, BreakpointAction action, BreakpointEdits edits);
    QString refuse(QString reason);

    Reader read_;
    Writer write_;
    std::shared_ptr<BreakpointRegistry> registry_;
    std::shared_ptr<Relay> relay_;
    QVariantList paused_;
    QString problem_;
};

} // namespace quorvel
