/*
 * Backs the traffic window's workbench: it builds editor drafts from logged exchanges, sends new
 * or replayed requests through the proxy's own listener, compares two exchanges, and reads HAR
 * files into the log. resend and send both go through start. start checks the busy flag and the
 * current port, builds and validates the request on the GUI thread, then hands it to a single
 * worker thread. The worker reports back with a queued call on the GUI thread, which clears busy
 * and either sets message or emits sent. A shared cancel flag and a join in the destructor tie the
 * worker's lifetime to the object.
 */
#include "Varnock/App/WorkbenchViewModel.hpp"

#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QPointer>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/ExchangeWorkbench.hpp"
#include "Varnock/ProxyServer/HARImport.hpp"
#include "Varnock/ProxyServer/RequestInjection.hpp"

namespace quorvel {

// Both the log and the port source may be empty; every action checks them before use.
WorkbenchViewModel::WorkbenchViewModel(std::shared_ptr<ExchangeLog> log, PortSource port, QObject* parent)
    : QObject(parent), log_(std::move(log)), port_(std::move(port)) {}

// The flag is the cancel argument given to injectRequest; it is raised before joining so the
// running send is asked to stop before the destructor waits for it.
WorkbenchViewModel::~WorkbenchViewModel() {
    cancel_->store(true);
    joinWorker();
}

// A thread that was never started or was already joined is skipped, since joining it would throw.
void WorkbenchViewModel::joinWorker() {
    if (worker_.joinable()) worker_.join();
}

void WorkbenchViewModel::setMessage(const QString& text) {
    message_ = text;
    emit messageChanged();
}

// Starts from a blank compose draft (replayOf 0, GET, the default app) and fills it only when id
// is nonzero and still in the log, so an id of 0 or a pruned record both give the blank draft.
QVariantMap WorkbenchViewModel::draft(qulonglong id) const {
    QVariantMap fields{{QStringLiteral("replayOf"), 0},
                       {QStringLiteral("method"), QStringLiteral("GET")},
                       {QStringLiteral("url"), QString()},
                       {QStringLiteral("headers"), QString()},
                       {QStringLiteral("body"), QString()},
                       {QStringLiteral("bodyCut"), false},
                       {QStringLiteral("app"), QString::fromUtf8(InjectedRequest::defaultApp)}};
    auto record = id && log_ ? log_->find(id) : nullptr;
    if (!record) return fields;
    QString headers;
    // Headers are flattened to one "Name: value" line each, the same form send parses back.
    for (const auto& field : record->requestHeaders)
        headers += QString::fromStdString(field.name) + QStringLiteral(": ") + QString::fromStdString(field.value) + '\n';
    fields[QStringLiteral("replayOf")] = qulonglong(record->id);
    fields[QStringLiteral("method")] = QString::fromStdString(record->method);
    fields[QStringLiteral("url")] = QString::fromStdString(record->url);
    fields[QStringLiteral("headers")] = headers;
    // The stored body bytes are read as UTF-8; bodyCut passes on the record's cut flag to the
    // editor.
    fields[QStringLiteral("body")] = QString::fromUtf8(record->requestBody.data.data(), qsizetype(record->requestBody.data.size()));
    fields[QStringLiteral("bodyCut")] = record->requestBody.cut;
    return fields;
}

template <typename Build>
bool WorkbenchViewModel::start(Build build) {
    // One request at a time: a second call while busy is refused with a message, not queued.
    if (busy_) {
        setMessage(QStringLiteral("上一个请求仍在发送"));
        return false;
    }
    // The port is read at the moment of sending; a stopped proxy gives nullopt and the request is
    // refused.
    const auto port = port_ ? port_() : std::nullopt;
    if (!log_ || !port) {
        setMessage(QStringLiteral("代理未运行，无法发送请求"));
        return false;
    }
    InjectedRequest request;
    // Building and validating run here on the GUI thread, so a malformed draft or a body over the
    // log's bodyCap is reported through message before any thread starts.
    try {
        request = build();
        validateInjectedRequest(request, log_->limits().bodyCap);
    } catch (const std::exception& error) {
        setMessage(QString::fromUtf8(error.what()));
        return false;
    }
    // busy was false, so the previous worker has already posted its result and this join only
    // reaps it; assigning over a joinable std::thread would terminate the program.
    joinWorker();
    busy_ = true;
    emit busyChanged();
    setMessage(QStringLiteral("正在发送…"));
    // The QPointer lets the queued callback see whether the object was destroyed before it ran.
    QPointer<WorkbenchViewModel> self(this);
    // Everything the worker uses is captured by value (the log's shared_ptr, the port, the
    // request, the cancel flag's shared_ptr), so the thread reads no members of this object.
    worker_ = std::thread([self, log = log_, port = *port, request = std::move(request), cancel = cancel_] {
        uint64_t id = 0;
        QString failure;
        try {
            // id stays 0 on any exception, and the callback treats 0 as failure and shows the
            // exception text.
            id = injectRequest(*log, port, request, injectedRequestTimeout, cancel.get())->id;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // Back on the GUI thread; the destructor joins this thread before the object goes.
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, failure] {
                if (!self) return;
                self->busy_ = false;
                emit self->busyChanged();
                if (id) {
                    self->setMessage(QStringLiteral("已发送，新记录 #%1").arg(id));
                    emit self->sent(id);
                } else {
                    self->setMessage(failure);
                }
            },
            Qt::QueuedConnection);
    });
    return true;
}

// The record is looked up inside the builder, so one pruned since the user clicked is reported as
// a message; it is resent with no edits.
bool WorkbenchViewModel::resend(qulonglong id) {
    return start([&] {
        auto record = log_ ? log_->find(id) : nullptr;
        if (!record) throw std::runtime_error("记录 #" + std::to_string(id) + " 已不在日志中");
        return requestFromRecord(*record, {});
    });
}

// Method and URL are trimmed, app is used only when non-blank, and the body is taken as typed; a
// nonzero replayOf edits that logged record, otherwise the request is composed from scratch.
bool WorkbenchViewModel::send(const QVariantMap& fields) {
    return start([&] {
        RequestEdits edits;
        edits.method = fields.value(QStringLiteral("method")).toString().trimmed().toStdString();
        edits.url = fields.value(QStringLiteral("url")).toString().trimmed().toStdString();
        const QString app = fields.value(QStringLiteral("app")).toString().trimmed();
        if (!app.isEmpty()) edits.app = app.toStdString();
        edits.body = fields.value(QStringLiteral("body")).toString().toStdString();
        // The editor holds the whole header list: it replaces the captured one.
        InjectedRequest request;
        const qulonglong replayOf = fields.value(QStringLiteral("replayOf")).toULongLong();
        if (replayOf) {
            auto record = log_->find(replayOf);
            if (!record) throw std::runtime_error("记录 #" + std::to_string(replayOf) + " 已不在日志中");
            request = requestFromRecord(*record, edits);
        } else {
            request = requestFromEdits(edits);
        }
        // Whatever headers requestFromRecord or requestFromEdits produced are dropped and rebuilt
        // from the editor text.
        request.headers = {};
        // Each non-blank line splits at its first colon: "Accept: text/html" gives name Accept and
        // value text/html, while a line with no colon or starting with one throws and refuses the
        // whole send.
        for (const QString& line : fields.value(QStringLiteral("headers")).toString().split('\n')) {
            const QString trimmed = line.trimmed();
            if (trimmed.isEmpty()) continue;
            const qsizetype colon = trimmed.indexOf(':');
            if (colon <= 0) throw std::runtime_error("请求头应写作 \"名称: 值\"：" + trimmed.toStdString());
            request.headers.add(trimmed.left(colon).trimmed().toStdString(), trimmed.mid(colon + 1).trimmed().toStdString());
        }
        return request;
    });
}

// Gives an empty map when either id is missing. The diff is dumped with invalid UTF-8 replaced
// rather than throwing, then reparsed through QJsonDocument into a map QML can read.
QVariantMap WorkbenchViewModel::compare(qulonglong a, qulonglong b) const {
    auto left = log_ ? log_->find(a) : nullptr;
    auto right = log_ ? log_->find(b) : nullptr;
    if (!left || !right) return {};
    const auto result = compareExchangeJSON(exchangeRecordJSON(*left, true), exchangeRecordJSON(*right, true));
    const std::string text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).toVariant().toMap();
}

QString WorkbenchViewModel::openHAR(const QString& path) {
    if (!log_) return {};
    const auto limits = HARImportLimits::of(*log_);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setMessage(QStringLiteral("无法打开 %1：%2").arg(path, file.errorString()));
        return message_;
    }
    // The size is checked before reading, so an oversized file is never loaded; the limit is shown
    // in MB by shifting right 20 bits, for example 67108864 bytes shows as 64.
    if (file.size() > qint64(limits.maximumBytes)) {
        setMessage(QStringLiteral("HAR 文件超过记录上限（%1 MB），未打开").arg(limits.maximumBytes >> 20));
        return message_;
    }
    const QByteArray bytes = file.readAll();
    try {
        auto ids = importHARRecords(*log_, readHAR(std::string_view(bytes.constData(), size_t(bytes.size())), limits));
        setMessage(QStringLiteral("已打开 %1 条记录（只读）").arg(ids.size()));
    } catch (const HARImportError& error) {
        setMessage(QStringLiteral("无法打开 HAR：%1").arg(QString::fromUtf8(error.what())));
    }
    return message_;
}

// open() shows the dialog without blocking and it deletes itself when closed; the chosen path goes
// to openHAR, whose message is what the UI shows.
void WorkbenchViewModel::chooseHARFile() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("打开 HAR"), folder, QStringLiteral("HAR (*.har);;JSON (*.json)"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& file) { openHAR(file); });
    dialog->open();
}

} // namespace quorvel
