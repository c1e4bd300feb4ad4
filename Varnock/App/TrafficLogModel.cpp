/*
 * Keeps a filtered list model of the proxy's exchange log for the UI, plus extra rows for
 * WebSockets that are still open. Engine threads never touch the model itself. The log's callbacks
 * only drop finished WebSockets from the inbox's opened set, queue WebSocket messages in the
 * shared Inbox and post at most one wake-up per batch, which starts the batch timer on the model's
 * thread. refresh then removes what the log has let go, pulls records newer than lastId_, folds
 * queued messages into live rows and inserts matching finished records ahead of the live rows.
 * records_ holds every finished record taken in, and visible_ holds the filtered rows with live
 * rows last; filter changes rebuild visible_ from records_ and live_.
 */
#include "Varnock/App/TrafficLogModel.hpp"

#include "Varnock/ProxyServer/ExchangeWorkbench.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/Destination.hpp"
#include "Varnock/ProxyServer/ExchangePresentation.hpp"
#include "Varnock/ProxyServer/HARExport.hpp"
#include "Varnock/ProxyServer/RuleTags.hpp"
#include "Varnock/ProxyServer/SecretRedaction.hpp"

namespace quorvel {

// What the engine threads share with the model. The receiver is cleared under the lock when the
// model goes, so a wake-up is never posted to an object being destroyed.
struct TrafficLogModel::Inbox {
    using LiveKey = std::pair<const void*, int64_t>;
    /// A message of an open WebSocket; the first of each carries a copy of its exchange.
    struct LiveEvent {
        // The engine-side address and start count of the WebSocket's record; see keyOf.
        LiveKey key;
        // Non-null only on the first event queued for a key; later events for the same key leave
        // it null.
        std::shared_ptr<ExchangeRecord> opened;
        WebSocketMessage message;
    };
    /// Waiting events at most, by count and payload bytes: under a burst the oldest go.
    static constexpr size_t maximumEvents = 4096;
    // 16 << 20 = 16,777,216 bytes of queued payload.
    static constexpr size_t maximumEventBytes = 16u << 20;

    // Set by the first wake of a batch and cleared by refresh, so further wakes in between post
    // nothing.
    std::atomic<bool> pending{false};
    std::mutex lock;
    // Cleared by the destructor under lock. Both wake and the message callback check it while
    // holding the lock.
    TrafficLogModel* receiver = nullptr;
    // A key is erased when its WebSocket record finishes, or on clear, so the next message for it
    // carries a fresh copy.
    std::set<LiveKey> opened; ///< open WebSockets the model was given a copy of
    std::deque<LiveEvent> events;
    size_t eventBytes = 0;

    /// A record's identity while it runs: its address, told apart from a later record at the
    /// same address by its start.
    static LiveKey keyOf(const ExchangeRecord& record) {
        // Two records that reuse one address still differ in their steady start count.
        return {&record, record.startedSteady.time_since_epoch().count()};
    }
    /// Posts one wake-up per batch (call without the lock).
    void wake() {
        // exchange returns the previous value. Only the caller that flips false to true goes on to
        // post; every other caller returns at once until refresh stores false again.
        if (pending.exchange(true)) return;
        std::lock_guard guard(lock);
        if (receiver)
            QMetaObject::invokeMethod(receiver, [target = receiver] {
                if (!target->batch_.isActive()) target->batch_.start();
            }, Qt::QueuedConnection);
    }
};

namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Below 1024 the size is shown in bytes, below 1,048,576 in KB and above that in MB, with one
// decimal. For example, 1536 gives "1.5 KB" and 3,145,728 gives "3.0 MB".
QString byteSizeText(uint64_t bytes) {
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    if (bytes < (1u << 20)) return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / double(1u << 20), 0, 'f', 1);
}

QString durationText(const ExchangeRecord& record) {
    // A negative duration is shown as a dash. Otherwise, 250.4 gives "250 ms" and 1234 gives "1.23
    // s".
    const double ms = record.durationMilliseconds();
    if (ms < 0) return QStringLiteral("—");
    if (ms < 1000) return QStringLiteral("%1 ms").arg(qRound(ms));
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 2);
}

// Host and path as the list shows them: without the scheme and default port noise.
QString hostAndPath(const ExchangeRecord& record) {
    // Tunnel URLs are shown exactly as recorded.
    if (record.kind == ExchangeKind::tunnel) return fromStd(record.url);
    if (auto parts = parseAbsoluteURL(record.url)) {
        std::string text = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
        const bool defaultPort = !parts->port || (*parts->port == (parts->scheme == "https" ? 443 : 80));
        if (!defaultPort) text += ":" + std::to_string(*parts->port);
        text += parts->path.empty() ? "/" : parts->path;
        if (parts->query && !parts->query->empty()) text += "?" + *parts->query;
        return fromStd(text);
    }
    // A URL that parseAbsoluteURL rejects is shown raw.
    return fromStd(record.url);
}

QString ruleLabel(const std::string& type) {
    // Known rule types use their tag's label; unknown types are shown as the raw type string.
    if (const RuleTag* tag = RuleTags::ofType(type)) return QString::fromUtf8(tag->label.data(), qsizetype(tag->label.size()));
    return fromStd(type);
}

QString phaseLabel(const std::string& name) {
    if (name == "decide") return QStringLiteral("规则判断");
    if (name == "connect") return QStringLiteral("连接上游");
    if (name == "tls") return QStringLiteral("TLS 握手");
    if (name == "wait") return QStringLiteral("等待响应");
    if (name == "receive") return QStringLiteral("接收内容");
    // Phase names without a label pass through unchanged.
    return fromStd(name);
}

QString outcomeText(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::pending: return QStringLiteral("进行中");
    case ExchangeOutcome::completed: return QStringLiteral("完成");
    case ExchangeOutcome::clientClosed: return QStringLiteral("客户端已断开");
    case ExchangeOutcome::upstreamError: return QStringLiteral("上游出错");
    case ExchangeOutcome::timeout: return QStringLiteral("超时");
    case ExchangeOutcome::loopRefused: return QStringLiteral("拒绝回环");
    case ExchangeOutcome::proxyError: return QStringLiteral("代理出错");
    }
    // An outcome outside the listed enumerators gives an empty string.
    return {};
}

QString statusText(const ExchangeRecord& record) {
    // A positive status is shown as its number. Without one, tunnels get the tunnel label,
    // completed exchanges get a dash and all others get the failure label.
    if (record.status > 0) return QString::number(record.status);
    if (record.kind == ExchangeKind::tunnel) return QStringLiteral("隧道");
    return record.outcome == ExchangeOutcome::completed ? QStringLiteral("—") : QStringLiteral("失败");
}

QVariantList headerList(const HTTPHeaders& headers) {
    QVariantList list;
    list.reserve(qsizetype(headers.size()));
    for (const auto& field : headers)
        list.append(QVariantMap{{QStringLiteral("name"), fromStd(field.name)}, {QStringLiteral("value"), fromStd(field.value)}});
    return list;
}

QVariantMap bodyMap(const ExchangeBody& body, const HTTPHeaders& headers, const BodyPresentation* shown = nullptr) {
    // The presentation is computed here unless the caller passes one in, as webSocketMessages
    // does, which avoids a second presentBody.
    const BodyPresentation view = shown ? *shown : presentBody(body, headers);
    // Indexed by int(view.kind), so the order here has to match the order of
    // BodyPresentation::Kind.
    static const char* const kinds[] = {"empty", "text", "json", "image", "hex"};
    QVariantMap map{{QStringLiteral("kind"), QString::fromLatin1(kinds[int(view.kind)])},
                    {QStringLiteral("text"), fromStd(view.text)},
                    {QStringLiteral("size"), byteSizeText(body.size)}};
    if (view.kind == BodyPresentation::Kind::image) {
        // fromRawData does not copy. bytes is read only inside this block, while body is still
        // alive, to build a base64 data URL with the image type.
        const QByteArray bytes = QByteArray::fromRawData(body.data.data(), qsizetype(body.data.size()));
        map.insert(QStringLiteral("image"),
                   QStringLiteral("data:%1;base64,").arg(fromStd(view.imageType)) + QString::fromLatin1(bytes.toBase64()));
    }
    QStringList notes;
    for (const auto& note : view.notes) notes.append(fromStd(note));
    map.insert(QStringLiteral("notes"), notes);
    return map;
}

/// What the message list should say besides the messages: older ones let go, parsing stopped.
QString webSocketNote(const WebSocketMessageLog& log) {
    // At most two notes are joined. The result is empty when nothing was dropped and no problem
    // was recorded.
    QStringList parts;
    if (log.droppedMessages > 0)
        parts.append(QStringLiteral("较早的 %1 条消息（%2）超过记录上限，未保留")
                         .arg(log.droppedMessages)
                         .arg(byteSizeText(log.droppedBytes)));
    if (!log.problem.empty()) parts.append(fromStd(log.problem) + QStringLiteral("：此后不再解析，数据照常转发"));
    return parts.join(QStringLiteral("；"));
}

} // namespace

TrafficLogModel::TrafficLogModel(std::shared_ptr<ExchangeLog> log, int batchMilliseconds, QObject* parent)
    : QAbstractListModel(parent), log_(std::move(log)), inbox_(std::make_shared<Inbox>()) {
    // Set before subscribing, so the very first wake can already reach this model.
    inbox_->receiver = this;
    batch_.setSingleShot(true);
    batch_.setInterval(batchMilliseconds);
    connect(&batch_, &QTimer::timeout, this, &TrafficLogModel::refresh);
    // Without a log, nothing is subscribed and refresh returns at once, so the model stays empty.
    if (!log_) return;
    // Engine threads: one atomic exchange per exchange, and one posted wake-up per batch.
    std::weak_ptr<Inbox> weakInbox = inbox_;
    // Runs on engine threads. The weak_ptr turns callbacks that arrive after the model is gone
    // into no-ops. A finished WebSocket leaves opened, so a later record at the same address gets
    // a copy of its own.
    subscription_ = log_->subscribe([weakInbox](const ExchangeRecord& record) {
        auto inbox = weakInbox.lock();
        if (!inbox) return;
        if (record.kind == ExchangeKind::websocket) {
            std::lock_guard lock(inbox->lock);
            inbox->opened.erase(Inbox::keyOf(record));
        }
        inbox->wake();
    });
    // On the WebSocket's own loop, where its record may be read: copied once, on its first message.
    messageSubscription_ = log_->subscribeMessages([weakInbox](const ExchangeRecord& record, const WebSocketMessage& message) {
        auto inbox = weakInbox.lock();
        if (!inbox) return;
        const Inbox::LiveKey key = Inbox::keyOf(record);
        bool first = false;
        {
            std::lock_guard lock(inbox->lock);
            // After destruction has begun nothing more is queued.
            if (!inbox->receiver) return;
            first = inbox->opened.insert(key).second;
        }
        // The record is copied outside the lock, between the two locked sections, so engine
        // threads do not wait on each other for the copy.
        Inbox::LiveEvent event{key, first ? std::make_shared<ExchangeRecord>(record) : nullptr, message};
        {
            std::lock_guard lock(inbox->lock);
            inbox->eventBytes += event.message.payload.size();
            inbox->events.push_back(std::move(event));
            // The oldest events are dropped until both caps hold. For example, the 4097th queued
            // event pushes out the first. A single payload larger than the byte cap ends up
            // dropped itself.
            while (inbox->events.size() > Inbox::maximumEvents || inbox->eventBytes > Inbox::maximumEventBytes) {
                inbox->eventBytes -= inbox->events.front().message.payload.size();
                inbox->events.pop_front();
            }
        }
        inbox->wake();
    });
    refresh();
}

TrafficLogModel::~TrafficLogModel() {
    {
        // The receiver is cleared before unsubscribing, so a wake running on another thread cannot
        // post to this object. Callbacks already running hold the inbox through lock(), so it
        // outlives them.
        std::lock_guard lock(inbox_->lock);
        inbox_->receiver = nullptr;
    }
    if (log_) {
        log_->unsubscribe(subscription_);
        log_->unsubscribe(messageSubscription_);
    }
}

int TrafficLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(visible_.size());
}

QHash<int, QByteArray> TrafficLogModel::roleNames() const {
    return {
        {ExchangeIdRole, "exchangeId"}, {TimeRole, "time"},         {AppRole, "app"},
        {MethodRole, "method"},         {HostPathRole, "hostPath"}, {URLRole, "url"},
        {StatusRole, "status"},         {StatusTextRole, "statusText"}, {StatusClassRole, "statusClass"},
        {DurationRole, "duration"},     {SizeRole, "size"},         {TagsRole, "tags"},
        {KindRole, "kind"},             {OutcomeRole, "outcome"},   {FailedRole, "failed"},
    };
}

QVariant TrafficLogModel::data(const QModelIndex& index, int role) const {
    // recordAt yields null for out-of-range rows, so such indexes give an empty QVariant.
    const ExchangeRecordPtr record = recordAt(index.row());
    if (!record || index.parent().isValid()) return {};
    switch (role) {
    case ExchangeIdRole: return QVariant::fromValue<qulonglong>(record->id);
    case TimeRole: return QDateTime::fromMSecsSinceEpoch(record->startedAt).toString(QStringLiteral("HH:mm:ss.zzz"));
    case AppRole: return record->app ? fromStd(*record->app) : QString();
    case MethodRole: return fromStd(record->method);
    case HostPathRole: return hostAndPath(*record);
    case URLRole: return fromStd(record->url);
    case StatusRole: return record->status;
    case StatusTextRole: return statusText(*record);
    // For example, 404 gives 4, and an exchange without a status gives 0.
    case StatusClassRole: return record->status / 100;
    case DurationRole: return durationText(*record);
    case SizeRole: {
        // Tunnels and WebSockets show the total bytes relayed in both directions; other kinds show
        // the response body size.
        const bool relay = record->kind == ExchangeKind::tunnel || record->kind == ExchangeKind::websocket;
        return byteSizeText(relay ? record->bytesUp + record->bytesDown : record->responseBody.size);
    }
    case TagsRole: {
        QStringList tags;
        for (const auto& rule : record->rules) {
            // Every https exchange was intercepted: the list leaves that tag to the detail view.
            if (rule.type == "interception" && record->kind == ExchangeKind::https) continue;
            const QString label = ruleLabel(rule.type);
            // Labels are deduplicated, so two rules of one type produce a single tag.
            if (!tags.contains(label)) tags.append(label);
        }
        return tags;
    }
    case KindRole: return QString::fromLatin1(exchangeKindName(record->kind));
    case OutcomeRole: return QString::fromLatin1(exchangeOutcomeName(record->outcome));
    case FailedRole: return record->outcome != ExchangeOutcome::completed;
    }
    return {};
}

ExchangeRecordPtr TrafficLogModel::recordAt(int row) const {
    if (row < 0 || size_t(row) >= visible_.size()) return nullptr;
    return visible_[size_t(row)];
}

bool TrafficLogModel::matches(const ExchangeRecord& record) const {
    // An empty filter lets every record through.
    if (filter_.empty()) return true;
    // With content search on, the text is checked against headers and bodies. The remaining fields
    // are then checked on the summary JSON with the text removed, so the text need not also appear
    // in the summary.
    if (searchContent_ && !filter_.text.empty()) {
        // The text may sit in a header or a body; the other filters still read the summary.
        if (!exchangeMatchesSearch(record, filter_.text, ExchangeSearchScope::all)) return false;
        ExchangeFilter rest = filter_;
        rest.text.clear();
        return rest.empty() || rest.matches(exchangeSummaryJSON(record));
    }
    return filter_.matches(exchangeSummaryJSON(record));
}

void TrafficLogModel::setSearchContent(bool on) {
    if (on == searchContent_) return;
    searchContent_ = on;
    emit filterChanged();
    rebuildVisible();
}

void TrafficLogModel::refresh() {
    // The flag is cleared first, so a wake that arrives during this refresh schedules another
    // batch instead of being lost.
    inbox_->pending.store(false);
    batch_.stop();
    if (!log_) return;

    // The log drops its oldest first: whatever it no longer holds leaves the front of the list,
    // paused or not, so that the list never keeps records alive past the log's cap.
    size_t dropped = 0;
    while (dropped < records_.size() && !log_->find(records_[dropped]->id)) ++dropped;
    // The finished rows of visible_ are an in-order subsequence of records_, so walking the
    // dropped prefix and advancing on each match counts the leading visible rows that went. For
    // example, with records_ [a, b, c], visible_ [b, c] and a and b dropped, droppedVisible is 1.
    size_t droppedVisible = 0;
    for (size_t i = 0; i < dropped && droppedVisible < visible_.size(); ++i)
        if (visible_[droppedVisible] == records_[i]) ++droppedVisible;
    records_.erase(records_.begin(), records_.begin() + std::ptrdiff_t(dropped));
    if (droppedVisible > 0) {
        beginRemoveRows({}, 0, int(droppedVisible) - 1);
        visible_.erase(visible_.begin(), visible_.begin() + std::ptrdiff_t(droppedVisible));
        endRemoveRows();
    }
    // While paused, nothing new is taken in and queued WebSocket events stay in the capped inbox.
    // Dropped records still leave the list.
    if (paused_) {
        if (dropped > 0) emit countChanged();
        return;
    }

    // Asks for records after lastId_, at most the log's exchange cap, and lastId_ then advances to
    // the newest one received.
    std::vector<ExchangeRecordPtr> fresh = log_->since(lastId_, log_->limits().maximumExchanges);
    if (!fresh.empty()) lastId_ = fresh.back()->id;
    // Compared after the live events are applied, to tell whether live rows changed.
    const size_t liveBefore = live_.size();
    takeLiveEvents(fresh);

    // A finished WebSocket takes over from its live row.
    std::vector<std::pair<uint64_t, uint64_t>> handedOver;
    // A finished WebSocket replaces the live row with the same address and start. The pair of live
    // id and final id is kept so that the signal can be sent once the rows are in place.
    for (const auto& record : fresh) {
        if (record->kind != ExchangeKind::websocket) continue;
        const Inbox::LiveKey key = Inbox::keyOf(*record);
        for (size_t i = 0; i < live_.size(); ++i)
            if (live_[i].key == key.first && live_[i].record->startedSteady == record->startedSteady) {
                handedOver.emplace_back(live_[i].record->id, record->id);
                removeLive(i);
                break;
            }
    }
    std::vector<ExchangeRecordPtr> shown;
    for (auto& record : fresh) {
        noteApp(*record);
        if (matches(*record)) shown.push_back(record);
        // Every fresh record enters records_ even when filtered out, so a later filter change can
        // show it.
        records_.push_back(std::move(record));
    }
    if (!shown.empty()) {
        // Finished rows come before the live ones.
        const int at = int(finishedShown());
        // The new rows are inserted at position at.
        beginInsertRows({}, at, at + int(shown.size()) - 1);
        visible_.insert(visible_.begin() + at, shown.begin(), shown.end());
        endInsertRows();
    }
    if (dropped > 0 || !fresh.empty() || live_.size() != liveBefore || !handedOver.empty()) emit countChanged();
    // Emitted last, when both the removed live row and the new finished row are in place.
    for (const auto& [liveId, id] : handedOver) emit liveExchangeFinished(liveId, id);
}

void TrafficLogModel::takeLiveEvents(std::vector<ExchangeRecordPtr>& fresh) {
    // The swap takes every queued event under the lock in constant time and leaves the inbox
    // empty.
    std::deque<Inbox::LiveEvent> events;
    {
        std::lock_guard lock(inbox_->lock);
        events.swap(inbox_->events);
        inbox_->eventBytes = 0;
    }
    if (events.empty()) return;
    std::set<uint64_t> grown;
    for (auto& event : events) {
        // Only the first event of a key carries a copy, and only that event can open a live row.
        if (event.opened) {
            // A record at the address of one that went unseen: the older row goes.
            for (size_t i = 0; i < live_.size(); ++i)
                if (live_[i].key == event.key.first) {
                    removeLive(i);
                    break;
                }
            // Finished in this same batch: the finished record is enough.
            const bool finished = std::any_of(fresh.begin(), fresh.end(), [&](const ExchangeRecordPtr& record) {
                return record.get() == event.key.first && record->startedSteady == event.opened->startedSteady;
            });
            if (finished) continue;
            // Live rows take their ids from nextLiveId_, which is set on the copy rather than on
            // the engine's record.
            event.opened->id = nextLiveId_++;
            live_.push_back({event.key.first, event.opened});
            if (matches(*event.opened)) {
                beginInsertRows({}, int(visible_.size()), int(visible_.size()));
                visible_.push_back(event.opened);
                ++liveShown_;
                endInsertRows();
            }
            noteApp(*event.opened);
            // Past maximumLiveExchanges, the oldest live row goes.
            if (live_.size() > maximumLiveExchanges) removeLive(0);
        }
        // Messages go to the live row whose address and start count match the event key. Messages
        // whose row was removed or never opened are discarded.
        auto it = std::find_if(live_.begin(), live_.end(), [&](const LiveExchange& entry) {
            return entry.key == event.key.first && entry.record->startedSteady.time_since_epoch().count() == event.key.second;
        });
        if (it == live_.end()) continue;
        it->record->webSocket.add(std::move(event.message));
        grown.insert(it->record->id);
    }
    // Open WebSockets together hold no more than the log may.
    auto held = [this] {
        size_t total = 0;
        for (const auto& entry : live_) total += entry.record->webSocket.bytes;
        return total;
    };
    while (live_.size() > 1 && held() > log_->limits().maximumBytes) removeLive(0);
    // Signalled only for rows that are currently visible.
    for (uint64_t id : grown)
        if (rowOf(id) >= 0) emit webSocketMessagesAdded(id);
}

void TrafficLogModel::removeLive(size_t index) {
    const ExchangeRecordPtr record = live_[index].record;
    live_.erase(live_.begin() + std::ptrdiff_t(index));
    // Live rows sit after the finished ones, so the search starts at finishedShown().
    for (size_t row = finishedShown(); row < visible_.size(); ++row)
        if (visible_[row] == record) {
            beginRemoveRows({}, int(row), int(row));
            visible_.erase(visible_.begin() + std::ptrdiff_t(row));
            --liveShown_;
            endRemoveRows();
            return;
        }
}

int TrafficLogModel::rowOf(qulonglong id) const {
    // Searches from the end, where the live rows are. Returns -1 when the id is not visible.
    for (size_t row = visible_.size(); row-- > 0;)
        if (visible_[row]->id == id) return int(row);
    return -1;
}

void TrafficLogModel::noteApp(const ExchangeRecord& record) {
    // An absent or empty app name is ignored. The list holds each name once, sorted
    // case-insensitively, and a signal is sent only when a name is added.
    if (!record.app || record.app->empty()) return;
    const QString name = fromStd(*record.app);
    if (apps_.contains(name)) return;
    apps_.append(name);
    apps_.sort(Qt::CaseInsensitive);
    emit appsChanged();
}

// A full reset: matching finished records first, then matching live rows, with liveShown_
// recounted.
void TrafficLogModel::rebuildVisible() {
    beginResetModel();
    visible_.clear();
    for (const auto& record : records_)
        if (matches(*record)) visible_.push_back(record);
    liveShown_ = 0;
    for (const auto& entry : live_)
        if (matches(*entry.record)) {
            visible_.push_back(entry.record);
            ++liveShown_;
        }
    endResetModel();
    emit countChanged();
}

void TrafficLogModel::setPaused(bool paused) {
    if (paused_ == paused) return;
    paused_ = paused;
    emit pausedChanged();
    // Unpausing refreshes at once, to catch up on what arrived in the meantime.
    if (!paused_) refresh();
}

template <typename Apply>
void TrafficLogModel::updateFilter(QString& field, const QString& value, Apply apply) {
    // Nothing happens for an unchanged value. The stored field keeps the raw text while apply sets
    // the filter itself.
    if (field == value) return;
    field = value;
    apply();
    emit filterChanged();
    rebuildVisible();
}

void TrafficLogModel::setFilterText(const QString& text) {
    updateFilter(filterText_, text, [&] { filter_.text = text.trimmed().toStdString(); });
}

void TrafficLogModel::setStatusFilter(const QString& statusClass) {
    updateFilter(statusFilter_, statusClass, [&] {
        // "none" selects class 0, which covers exchanges without a status (StatusClassRole is 0
        // for them). An empty string clears the class. Anything else is parsed.
        filter_.statusClass = statusClass == QStringLiteral("none")
                                  ? std::optional<int>(0)
                                  : (statusClass.isEmpty() ? std::nullopt
                                                           : ExchangeFilter::parseStatusClass(statusClass.toStdString()));
    });
}

void TrafficLogModel::setAppFilter(const QString& app) {
    updateFilter(appFilter_, app, [&] { filter_.app = app.trimmed().toStdString(); });
}

void TrafficLogModel::clear() {
    // Ids keep increasing across a clear: what finishes afterwards still comes after lastId_.
    if (log_) log_->clear();
    beginResetModel();
    records_.clear();
    visible_.clear();
    // Live rows go too. lastId_ is not reset, so records already taken in are not fetched again.
    live_.clear();
    liveShown_ = 0;
    endResetModel();
    {
        // Open WebSockets come back with their next message.
        std::lock_guard lock(inbox_->lock);
        // Emptying opened makes the next message on a still-open WebSocket carry a new copy, which
        // brings its row back.
        inbox_->opened.clear();
        inbox_->events.clear();
        inbox_->eventBytes = 0;
    }
    emit countChanged();
    if (!apps_.isEmpty()) {
        apps_.clear();
        emit appsChanged();
    }
}

QVariantMap TrafficLogModel::detail(int row) const {
    const ExchangeRecordPtr record = recordAt(row);
    if (!record) return {};
    QVariantList rules;
    for (const auto& rule : record->rules)
        rules.append(QVariantMap{{QStringLiteral("type"), fromStd(rule.type)},
                                 {QStringLiteral("label"), ruleLabel(rule.type)},
                                 {QStringLiteral("text"), fromStd(rule.text)},
                                 {QStringLiteral("group"), fromStd(rule.group)}});
    QVariantList phases;
    // total is the largest phase end. For example, phases ending at 12.5 and 40.0 give 40.0.
    double total = 0;
    for (const auto& phase : timingPhases(record->timings)) {
        phases.append(QVariantMap{{QStringLiteral("name"), fromStd(phase.name)},
                                  {QStringLiteral("label"), phaseLabel(phase.name)},
                                  {QStringLiteral("start"), phase.start},
                                  {QStringLiteral("end"), phase.end}});
        total = std::max(total, phase.end);
    }
    // The response body is decoded with the headers sent to the client when those were recorded,
    // and with the upstream headers otherwise.
    const HTTPHeaders& sentHeaders =
        record->clientResponseHeaders.empty() ? record->responseHeaders : record->clientResponseHeaders;
    return {
        {QStringLiteral("id"), QVariant::fromValue<qulonglong>(record->id)},
        {QStringLiteral("url"), fromStd(record->url)},
        {QStringLiteral("method"), fromStd(record->method)},
        {QStringLiteral("status"), record->status},
        {QStringLiteral("statusText"), statusText(*record)},
        {QStringLiteral("reason"), fromStd(record->reason)},
        {QStringLiteral("kind"), QString::fromLatin1(exchangeKindName(record->kind))},
        {QStringLiteral("outcome"), QString::fromLatin1(exchangeOutcomeName(record->outcome))},
        {QStringLiteral("outcomeText"), outcomeText(record->outcome)},
        {QStringLiteral("error"), fromStd(record->error)},
        {QStringLiteral("app"), record->app ? fromStd(*record->app) : QString()},
        {QStringLiteral("rulesApplied"), record->rulesApplied},
        {QStringLiteral("target"), fromStd(record->target)},
        {QStringLiteral("httpVersion"), fromStd(record->httpVersion)},
        {QStringLiteral("started"),
         QDateTime::fromMSecsSinceEpoch(record->startedAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))},
        {QStringLiteral("duration"), durationText(*record)},
        {QStringLiteral("localAnswer"), record->localAnswer},
        {QStringLiteral("bytesUp"), byteSizeText(record->bytesUp)},
        {QStringLiteral("bytesDown"), byteSizeText(record->bytesDown)},
        {QStringLiteral("requestHeaders"), headerList(record->requestHeaders)},
        {QStringLiteral("forwardedRequestHeaders"), headerList(record->forwardedRequestHeaders)},
        {QStringLiteral("responseHeaders"), headerList(record->responseHeaders)},
        {QStringLiteral("clientResponseHeaders"), headerList(record->clientResponseHeaders)},
        {QStringLiteral("requestBody"), bodyMap(record->requestBody, record->requestHeaders)},
        {QStringLiteral("responseBody"), bodyMap(record->responseBody, sentHeaders)},
        {QStringLiteral("rules"), rules},
        {QStringLiteral("phases"), phases},
        {QStringLiteral("total"), total},
        {QStringLiteral("curl"), fromStd(quorvel::curlCommand(*record))},
        {QStringLiteral("messageCount"), QVariant::fromValue<qulonglong>(record->webSocket.seen)},
        {QStringLiteral("messageNote"), webSocketNote(record->webSocket)},
    };
}

QVariantList TrafficLogModel::webSocketMessages(int row, const QString& filter) const {
    const ExchangeRecordPtr record = recordAt(row);
    QVariantList list;
    if (!record) return list;
    // The filter is trimmed before webSocketMessageMatches decides which messages to keep.
    const std::string wanted = filter.trimmed().toStdString();
    for (const auto& message : record->webSocket.messages) {
        if (!webSocketMessageMatches(message, wanted)) continue;
        const auto view = presentWebSocketMessage(message);
        // Each message is wrapped as an ExchangeBody with its payload, size and cut flag, so
        // bodyMap can reuse the presentation already computed.
        const ExchangeBody body{message.payload, message.size, message.cut, {}};
        list.append(QVariantMap{
            {QStringLiteral("fromClient"), message.fromClient},
            {QStringLiteral("arrow"), fromStd(view.arrow)},
            {QStringLiteral("time"), QDateTime::fromMSecsSinceEpoch(message.time / 1000).toString(QStringLiteral("HH:mm:ss.zzz"))},
            {QStringLiteral("size"), fromStd(view.sizeText)},
            {QStringLiteral("preview"), fromStd(view.preview)},
            {QStringLiteral("body"), bodyMap(body, {}, &view.body)},
        });
    }
    return list;
}

QString TrafficLogModel::curlCommand(int row) const {
    const ExchangeRecordPtr record = recordAt(row);
    return record ? fromStd(quorvel::curlCommand(*record)) : QString();
}

bool TrafficLogModel::copyCurl(int row) const {
    const QString command = curlCommand(row);
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Returns false when there is no record at the row (empty command) or no clipboard.
    if (command.isEmpty() || !clipboard) return false;
    clipboard->setText(command);
    return true;
}

QString TrafficLogModel::exportHAR(const QString& path) {
    QString problem;
    if (path.isEmpty()) {
        problem = QStringLiteral("没有选择文件");
    } else {
        // Exports visibleRecords(), so the current filter decides which exchanges go into the
        // file.
        nlohmann::json document = harDocument(visibleRecords(), QUORVEL_VERSION);
        // Credentials are redacted in the JSON document before it is serialized.
        if (redactExport_) redactCredentials(document);
        // Indented by two spaces. Invalid UTF-8 is replaced rather than making dump throw.
        const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        // Written beside the target and renamed over it: a failed export leaves no half file.
        // The file holds cookies and tokens unless redacted: only its owner may read it.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit())
            problem = QStringLiteral("无法写入 %1：%2").arg(path, file.errorString());
    }
    setExportMessage(problem.isEmpty() ? QStringLiteral("已导出 %1 条记录到 %2").arg(visible_.size()).arg(path) : problem);
    return problem;
}

void TrafficLogModel::chooseHARFile() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // The default name is built from the current local time and placed in the download folder.
    const QString name = QStringLiteral("quorvel-%1.har").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("导出 HAR"), folder + QLatin1Char('/') + name,
                                   QStringLiteral("HAR (*.har);;JSON (*.json)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("har"));
    // Opened without blocking and deleted on close. The export runs once a file is chosen, and its
    // result reaches the UI through exportMessage, because the returned problem is ignored here.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) { exportHAR(file); });
    dialog->open();
}

void TrafficLogModel::setExportMessage(const QString& text) {
    exportMessage_ = text;
    emit exportMessageChanged();
}

} // namespace quorvel
