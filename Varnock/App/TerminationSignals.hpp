#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

namespace quorvel {

/// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the UI thread. The handler only writes
/// the signal number into a pipe; the Qt loop reads it, so nothing unsafe runs in the handler
/// and the default action (immediate exit) never does.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    /// Installs the handlers (SIGTERM, SIGINT, SIGHUP, in that order). Only one instance may do so.
    bool install();

signals:
    /// One emission per signal received.
    void received(int signalNumber);

private:
    void readPending();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace quorvel
