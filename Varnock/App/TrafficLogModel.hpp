#pragma once

// TrafficLogModel — the panel's live list of finished exchanges ("请求记录").
//
// It mirrors the app's ExchangeLog: the log's observer (called on engine threads) only raises a
// flag and, on the first raise, posts one wake-up to the GUI thread; a short timer there then
// takes every exchange finished since the last batch in one insert and drops, in one removal,
// what the log no longer holds. So 100 exchanges a second cost ten model updates, never a reset.
//
// QML surface:
//   Properties
//     int     count          rows shown (after the filter)
//     int     totalCount     exchanges held
//     bool    paused         READ/WRITE: while set no new rows come (rows the log drops still
//                            leave, so the list never holds more than the log); resuming catches up
//     string  filterText     READ/WRITE: text in the URL (ignoring case)
//     string  statusFilter   READ/WRITE: "" (all), "1xx" … "5xx", or "none" (no answer)
//     string  appFilter      READ/WRITE: application name ("" for all)
//     bool    searchContent  READ/WRITE: filterText also searches header fields and held bodies
//     list    apps           the application names seen, sorted
//   Roles
//     exchangeId, time ("HH:mm:ss.zzz"), app, method, hostPath, url, status (int), statusText,
//     statusClass (0 for no answer, else 1–5), duration, size, tags (labels of the rules that acted;
//     interception only in detail), kind, outcome,
//     failed (bool: anything but a completed exchange)
//   Invokables
//     clear()                 empties the log and the list
//     detail(row) -> map      everything the detail view shows, see `detail`
//     curlCommand(row)        the curl command that repeats the request ("" for tunnels)
//     copyCurl(row) -> bool   puts that command on the clipboard
//     exportHAR(path)         writes the shown exchanges as HAR (0600; redacted when
//                             `redactExport`); "" or the error text
//     chooseHARFile()         asks for a file name, then exports (the result in `exportMessage`)
//     refresh()               takes what finished at once (tests; the timer does it otherwise)
//     rowOf(id) -> int        the row showing an exchange, or -1
//   Signals
//     webSocketMessagesAdded(id)        an open WebSocket's row got new messages
//     liveExchangeFinished(liveId, id)  an open WebSocket's row gave way to its finished record

#include <QAbstractListModel>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <deque>
#include <memory>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

class TrafficLogModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCountValue NOTIFY countChanged)
    Q_PROPERTY(int totalCount READ totalCount NOTIFY countChanged)
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterChanged)
    Q_PROPERTY(QString statusFilter READ statusFilter WRITE setStatusFilter NOTIFY filterChanged)
    Q_PROPERTY(QString appFilter READ appFilter WRITE setAppFilter NOTIFY filterChanged)
    Q_PROPERTY(bool searchContent READ searchContent WRITE setSearchContent NOTIFY filterChanged)
    Q_PROPERTY(QStringList apps READ apps NOTIFY appsChanged)
    Q_PROPERTY(QString exportMessage READ exportMessage NOTIFY exportMessageChanged)
    /// Whether an export replaces credential values (Authorization, Cookie, …) with a marker.
    Q_PROPERTY(bool redactExport READ redactExport WRITE setRedactExport NOTIFY redactExportChanged)

public:
    enum Role {
        ExchangeIdRole = Qt::UserRole + 1,
        TimeRole,
        AppRole,
        MethodRole,
        HostPathRole,
        URLRole,
        StatusRole,
        StatusTextRole,
        StatusClassRole,
        DurationRole,
        SizeRole,
        TagsRole,
        KindRole,
        OutcomeRole,
        FailedRole,
    };

    /// Mirrors `log` (may be null: the list stays empty). `batchMilliseconds` is how long new
    /// exchanges are gathered before they reach the list.
    explicit TrafficLogModel(std::shared_ptr<ExchangeLog> log, int batchMilliseconds = 100, QObject* parent = nullptr);
    ~TrafficLogModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int rowCountValue() const { return int(visible_.size()); }
    int totalCount() const { return int(records_.size() + live_.size()); }
    bool paused() const { return paused_; }
    void setPaused(bool paused);
    QString filterText() const { return filterText_; }
    void setFilterText(const QString& text);
    QString statusFilter() const { return statusFilter_; }
    void setStatusFilter(const QString& statusClass);
    QString appFilter() const { return appFilter_; }
    void setAppFilter(const QString& app);
    bool searchContent() const { return searchContent_; }
    void setSearchContent(bool on);
    QStringList apps() const { return apps_; }
    QString exportMessage() const { return exportMessage_; }
    bool redactExport() const { return redactExport_; }
    void setRedactExport(bool redact) {
        if (redact == redactExport_) return;
        redactExport_ = redact;
        emit redactExportChanged();
    }

    /// The log the list mirrors (may be null).
    const std::shared_ptr<ExchangeLog>& log() const { return log_; }
    /// The record shown in a row, or null.
    ExchangeRecordPtr recordAt(int row) const;
    /// The records shown, oldest first.
    std::vector<ExchangeRecordPtr> visibleRecords() const { return {visible_.begin(), visible_.end()}; }

    Q_INVOKABLE void clear();
    Q_INVOKABLE void refresh();
    /// {id, url, method, status, reason, kind, outcome, error, app, rulesApplied, target,
    ///  httpVersion, started, duration, outcomeText, localAnswer, bytesUp, bytesDown,
    ///  requestHeaders, forwardedRequestHeaders, responseHeaders, clientResponseHeaders
    ///    ([{name, value}]),
    ///  requestBody, responseBody ({kind: "empty"|"text"|"json"|"image"|"hex", text, image
    ///    (a data: URL), size, notes}),
    ///  rules ([{type, label, text, group}]), phases ([{name, label, start, end}]), total (ms),
    ///  curl}; empty for a row that does not exist.
    Q_INVOKABLE QVariantMap detail(int row) const;
    /// A WebSocket's messages that hold `filter` (ignoring case), oldest first: [{fromClient,
    /// arrow, time, size, preview, body (as in detail)}]; empty for other exchanges.
    Q_INVOKABLE QVariantList webSocketMessages(int row, const QString& filter) const;
    /// The row showing the exchange with `id` (live ids included), or -1.
    Q_INVOKABLE int rowOf(qulonglong id) const;
    Q_INVOKABLE QString curlCommand(int row) const;
    Q_INVOKABLE bool copyCurl(int row) const;
    Q_INVOKABLE QString exportHAR(const QString& path);
    Q_INVOKABLE void chooseHARFile();

signals:
    void countChanged();
    void pausedChanged();
    void filterChanged();
    void appsChanged();
    void exportMessageChanged();
    void redactExportChanged();
    /// New messages reached the open WebSocket shown with `exchangeId`.
    void webSocketMessagesAdded(qulonglong exchangeId);
    /// The open WebSocket shown with `liveId` finished: its record now has `exchangeId`.
    void liveExchangeFinished(qulonglong liveId, qulonglong exchangeId);

public:
    /// Open WebSockets shown at once, and their messages held in all (the oldest go first).
    static constexpr size_t maximumLiveExchanges = 32;
    /// Ids of open exchanges' rows start here (finished ones count up from 1).
    static constexpr uint64_t liveIdBase = uint64_t(1) << 52; // exact in QML numbers

private:
    struct Inbox;
    struct LiveExchange {
        const void* key = nullptr;  ///< the engine's record while it runs
        std::shared_ptr<ExchangeRecord> record; ///< the model's copy (id: a live id)
    };

    bool matches(const ExchangeRecord& record) const;
    void rebuildVisible();
    /// Stores a filter field the window typed, and when it changed, applies it and refilters.
    template <typename Apply> void updateFilter(QString& field, const QString& value, Apply apply);
    void noteApp(const ExchangeRecord& record);
    void setExportMessage(const QString& text);
    void takeLiveEvents(std::vector<ExchangeRecordPtr>& fresh);
    void removeLive(size_t index);
    size_t finishedShown() const { return visible_.size() - liveShown_; }

    std::shared_ptr<ExchangeLog> log_;
    std::shared_ptr<Inbox> inbox_;
    uint64_t subscription_ = 0;
    uint64_t messageSubscription_ = 0;
    std::deque<LiveExchange> live_;
    size_t liveShown_ = 0; ///< rows at the end of `visible_` that show live exchanges
    uint64_t nextLiveId_ = liveIdBase;
    QTimer batch_;
    uint64_t lastId_ = 0;
    std::deque<ExchangeRecordPtr> records_;
    std::deque<ExchangeRecordPtr> visible_;
    bool paused_ = false;
    QString filterText_, statusFilter_, appFilter_;
    ExchangeFilter filter_;
    QStringList apps_;
    QString exportMessage_;
    bool redactExport_ = false;
    bool searchContent_ = false;
};

} // namespace quorvel
