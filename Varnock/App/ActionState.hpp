#pragma once

// ActionState — what every action of the panel shares (the controller's `actions`):
//   bool    isToggling           a start/stop/restart/quit is in progress (the one busy flag)
//   string  busyAction           "" or the action running in the background: "certificate" | "cli"
//   string  actionMessage        why the last action failed ("" when it did not), shown until the
//                                next action starts
//   string  actionMessageTarget  where that happened: "proxy" | "certificate" | "cli"
// and the queue the background jobs run on, one at a time.

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace quorvel {

class ActionState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isToggling READ isToggling NOTIFY isTogglingChanged)
    Q_PROPERTY(QString busyAction READ busyAction NOTIFY busyActionChanged)
    Q_PROPERTY(QString actionMessage READ actionMessage NOTIFY actionMessageChanged)
    Q_PROPERTY(QString actionMessageTarget READ actionMessageTarget NOTIFY actionMessageChanged)
public:
    explicit ActionState(QObject* parent = nullptr);
    /// Waits for the running job.
    ~ActionState() override;

    bool isToggling() const { return isToggling_; }
    QString busyAction() const { return busyAction_; }
    QString actionMessage() const { return actionMessage_; }
    QString actionMessageTarget() const { return actionMessageTarget_; }
    bool isBusy() const { return isToggling_ || !busyAction_.isEmpty(); }

    void setToggling(bool value);
    void setBusyAction(const QString& action);
    /// Ends the background action; `handOver` runs before the panel hears of it, so that a
    /// restart can take the busy state over before a waiting quit goes ahead.
    void endBusyAction(const std::function<void()>& handOver);
    /// A failed action: the reason goes to the panel (beside `target`) and to standard error.
    void reportFailure(const QString& target, const QString& text);
    /// An action begins: the previous failure message goes.
    void beginAction();

    /// Background jobs (start, stop, restart, certificate and CLI actions); one at a time.
    QThreadPool& jobs() { return *jobs_; }

signals:
    void isTogglingChanged();
    void busyActionChanged();
    void actionMessageChanged();
    /// A job ended: a quit that waited for it may go ahead once nothing is busy.
    void actionEnded();

private:
    bool isToggling_ = false;
    QString busyAction_;
    QString actionMessage_;
    QString actionMessageTarget_;
    std::unique_ptr<QThreadPool> jobs_;
};

} // namespace quorvel
