#pragma once

// WorkbenchViewModel — the traffic window's actions on captured exchanges: "重发" (send again as
// captured), "编辑后重发" and compose (one editor for both), "比较" (two exchanges side by side)
// and "打开 HAR" (a HAR file read into the log as read-only exchanges).
//
// A request is sent through the running proxy's own listener (RequestInjection.hpp) on a thread
// of its own, one at a time; the result comes back to the GUI thread as `sent` or `message`.
//
// QML surface:
//   Properties
//     bool    busy       a request is under way (the actions wait)
//     string  message    what the last action did, or why it failed
//   Invokables
//     draft(id) -> map          the editor's fields for a logged exchange: {replayOf, method, url,
//                               headers ("Name: value" lines), body, bodyCut, app}; a blank draft
//                               for compose when `id` is 0
//     resend(id) -> bool        sends the exchange again as captured (false: refused, see message)
//     send(draft) -> bool       sends the editor's request
//     compare(a, b) -> map      the differences of two exchanges (ExchangeWorkbench.hpp's form)
//     openHAR(path) -> string   reads a HAR file into the log; the message
//     chooseHARFile()           asks for a file, then opens it
//   Signals
//     sent(id)                  the new exchange reached the log

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

class WorkbenchViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
    /// The port the proxy listens on right now (nothing while it is stopped).
    using PortSource = std::function<std::optional<uint16_t>()>;

    WorkbenchViewModel(std::shared_ptr<ExchangeLog> log, PortSource port, QObject* parent = nullptr);
    ~WorkbenchViewModel() override;

    bool busy() const { return busy_; }
    QString message() const { return message_; }

    Q_INVOKABLE QVariantMap draft(qulonglong id) const;
    Q_INVOKABLE bool resend(qulonglong id);
    Q_INVOKABLE bool send(const QVariantMap& draft);
    Q_INVOKABLE QVariantMap compare(qulonglong a, qulonglong b) const;
    Q_INVOKABLE QString openHAR(const QString& path);
    Q_INVOKABLE void chooseHARFile();

signals:
    void busyChanged();
    void messageChanged();
    void sent(qulonglong id);

private:
    void setMessage(const QString& text);
    /// Starts sending `request` (built by the caller) on the worker thread.
    template <typename Build> bool start(Build build);
    void joinWorker();

    std::shared_ptr<ExchangeLog> log_;
    PortSource port_;
    bool busy_ = false;
    QString message_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::thread worker_;
};

} // namespace quorvel
