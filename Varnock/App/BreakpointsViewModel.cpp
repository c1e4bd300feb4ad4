/*
 * Presents the exchanges a BreakpointRegistry holds as QML data and turns the editor's input into
 * resume or abort actions. attach subscribes to the registry's change callback through a shared
 * Relay, which collapses bursts of changes into one queued reload on the UI thread. reload signals
 * only when the rebuilt list differs. resume diffs the edited fields against the held exchange,
 * and every action goes through act, which records a refusal in problem or clears it.
 */
#include "Varnock/App/BreakpointsViewModel.hpp"

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "Varnock/App/UIThread.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

// The registry calls its observer on the exchanges' loops, once per change and often while a
// body arrives: one refresh at a time is queued for the UI thread.
struct BreakpointsViewModel::Relay {
    // Becomes null if the view model is destroyed, so a late refresh cannot reach it.
    QPointer<BreakpointsViewModel> owner;
    // True while a refresh is posted and has not yet run.
    std::atomic<bool> queued{false};
    // Set when attach moves to another registry, so refreshes already posted for the old one do
    // nothing.
    std::atomic<bool> detached{false};
};

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QString headerLines(const HTTPHeaders& headers) {
    QString lines;
    for (const auto& field : headers) lines += fromUtf8(field.name) + QStringLiteral(": ") + fromUtf8(field.value) + u'\n';
    return lines;
}

/// "Name: value" lines; empty lines are skipped. The problem names the line.
std::vector<HTTPHeaderField> parseHeaderLines(const QString& text, QString& problem) {
    std::vector<HTTPHeaderField> fields;
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // Accepts CRLF line endings.
        if (line.endsWith(u'\r')) line.chop(1);
        if (line.trimmed().isEmpty()) continue;
        const qsizetype colon = line.indexOf(u':');
        // Rejects a line with no colon (-1) or with an empty name (0); for example, ": x" is
        // refused, and the message counts lines from 1.
        if (colon <= 0) {
            problem = QStringLiteral("第 %1 行不是“名称: 值”：%2").arg(i + 1).arg(line);
            return {};
        }
        fields.push_back({line.left(colon).trimmed().toStdString(), line.mid(colon + 1).trimmed().toStdString()});
    }
    return fields;
}

/// The header edits that turn `held` into `wanted`: a name whose lines differ is replaced by all
/// its wanted lines, or removed when it has none.
void headerEdits(const HTTPHeaders& held, const std::vector<HTTPHeaderField>& wanted, BreakpointEdits& edits) {
    // Names are compared lowercased and values in order: held "X: 1" against wanted "x: 1" gives
    // no edit, while wanted "X: 2" and "X: 3" sets both lines under the first spelling typed.
    std::map<std::string, std::vector<std::string>> before, after;
    std::map<std::string, std::string> spelling;
    for (const auto& field : held) before[asciiLowercased(field.name)].push_back(field.value);
    for (const auto& field : wanted) {
        const std::string key = asciiLowercased(field.name);
        after[key].push_back(field.value);
        spelling.emplace(key, field.name);
    }
    for (const auto& [key, values] : before)
        if (!after.count(key)) edits.removeHeaders.push_back(key);
    for (const auto& [key, values] : after) {
        auto found = before.find(key);
        // A name whose values are identical and in the same order produces no edit.
        if (found != before.end() && found->second == values) continue;
        for (const auto& value : values) edits.setHeaders.push_back({spelling[key], value});
    }
}

QVariantMap listEntry(const PausedExchangeView& view) {
    return {{QStringLiteral("id"), qulonglong(view.id)},
            {QStringLiteral("stage"), QString::fromUtf8(breakpointStageName(view.stage))},
            {QStringLiteral("breakpoint"), fromUtf8(view.breakpointText)},
            {QStringLiteral("method"), fromUtf8(view.method)},
            {QStringLiteral("url"), fromUtf8(view.url)},
            {QStringLiteral("status"), view.status},
            {QStringLiteral("reason"), fromUtf8(view.reason)},
            {QStringLiteral("pausedAt"), qlonglong(view.pausedAt)},
            {QStringLiteral("deadline"), qlonglong(view.deadline)}};
}

std::optional<nlohmann::ordered_json> parsedJson(const std::string& text, std::string* problem = nullptr) {
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        if (problem) {
            // The byte where parsing stopped, as a line and column the editor shows.
            const size_t at = std::min<size_t>(error.byte ? error.byte - 1 : 0, text.size());
            const size_t line = size_t(std::count(text.begin(), text.begin() + ptrdiff_t(at), '\n')) + 1;
            const size_t lineStart = text.rfind('\n', at ? at - 1 : 0);
            const size_t column = at - (lineStart == std::string::npos || at == 0 ? 0 : lineStart + 1) + 1;
            *problem = "JSON 无效：第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列附近";
        }
        return std::nullopt;
    }
}

} // namespace

BreakpointsViewModel::BreakpointsViewModel(Reader read, Writer write, QObject* parent)
    : QObject(parent), read_(std::move(read)), write_(std::move(write)) {}

BreakpointsViewModel::~BreakpointsViewModel() { attach(nullptr); }

void BreakpointsViewModel::setEnabled(bool on) {
    // The whole settings are read, changed and written back; an unchanged value writes and signals
    // nothing.
    BreakpointSettings next = read_().breakpoints;
    if (next.enabled == on) return;
    next.enabled = on;
    write_(next);
    emit enabledChanged();
}

int BreakpointsViewModel::ruleCount() const {
    const auto& rules = read_().breakpointRules;
    return int(std::count_if(rules.begin(), rules.end(), [](const BreakpointRule& rule) { return rule.isEnabled; }));
}

void BreakpointsViewModel::attach(std::shared_ptr<BreakpointRegistry> registry) {
    // Attaching the same registry again keeps the existing subscription and skips the reload.
    if (registry == registry_) return;
    // The old registry stops calling before the relay is dropped; the detached flag covers
    // refreshes that are already posted.
    if (registry_) registry_->setObserver(nullptr);
    if (relay_) relay_->detached = true;
    relay_.reset();
    registry_ = std::move(registry);
    if (registry_) {
        relay_ = std::make_shared<Relay>();
        relay_->owner = this;
        // The callback captures the relay rather than this, so it stays valid whatever happens to
        // the view model.
        registry_->setObserver([relay = relay_] {
            // exchange returns the previous flag, so only the first change of a burst posts a
            // refresh.
            if (relay->detached || relay->queued.exchange(true)) return;
            postToUI([relay] {
                // The flag is cleared before reload, so a change that arrives during the reload
                // queues another refresh.
                relay->queued = false;
                if (!relay->detached && relay->owner) relay->owner->reload();
            });
        });
    }
    // Runs for a null registry too, which empties the list while the proxy is stopped.
    reload();
}

void BreakpointsViewModel::reload() {
    QVariantList next;
    if (registry_)
        for (const auto& view : registry_->list()) next.append(listEntry(view));
    if (next == paused_) return;
    paused_ = std::move(next);
    emit pausedChanged();
}

QVariantMap BreakpointsViewModel::detail(qulonglong id) const {
    if (!registry_) return {};
    const std::optional<PausedExchangeView> view = registry_->find(id);
    if (!view) return {};
    QVariantMap map = listEntry(*view);
    const bool request = view->stage == BreakpointStage::request;
    map.insert(QStringLiteral("target"), fromUtf8(view->target));
    map.insert(QStringLiteral("headers"), headerLines(request ? view->requestHeaders : view->responseHeaders));
    const bool text = text::isValidUTF8(view->body);
    const bool editable = view->bodyComplete && text;
    QString body;
    if (text) {
        body = fromUtf8(view->body);
        // Only a complete, non-empty UTF-8 body is indented, and only when it is a JSON object or
        // array.
        if (editable && !view->body.empty())
            if (const QString pretty = prettyJson(body); !pretty.isEmpty()) body = pretty;
    }
    QString note;
    // Only one note is shown, in this order of precedence: too large, then still arriving, then
    // not UTF-8.
    if (view->bodyTooLarge)
        note = QStringLiteral("正文超过 16 MiB：只能修改头部，正文原样继续传送（这里只显示开头）。");
    else if (!view->bodyComplete)
        note = QStringLiteral("正文还在接收中，收完后才能修改。");
    else if (!text)
        note = QStringLiteral("正文不是 UTF-8 文本（可能经过压缩），不能在这里修改。");
    map.insert(QStringLiteral("body"), body);
    map.insert(QStringLiteral("bodySize"), qulonglong(view->body.size()));
    map.insert(QStringLiteral("bodyComplete"), view->bodyComplete);
    map.insert(QStringLiteral("bodyTooLarge"), view->bodyTooLarge);
    map.insert(QStringLiteral("bodyEditable"), editable);
    map.insert(QStringLiteral("bodyNote"), note);
    return map;
}

QString BreakpointsViewModel::resume(qulonglong id, const QVariantMap& edits) {
    if (!registry_) return refuse(QStringLiteral("代理没有在运行"));
    const std::optional<PausedExchangeView> view = registry_->find(id);
    // The exchange already went on or never existed; act lets the registry refuse it with its own
    // reason.
    if (!view) return act(id, BreakpointAction::resume, {});  // the registry says why
    const bool request = view->stage == BreakpointStage::request;
    BreakpointEdits next;
    if (request) {
        // A blank or unchanged method or URL is left out of the edits.
        if (auto method = edits.value(QStringLiteral("method")).toString().trimmed().toStdString();
            !method.empty() && method != view->method)
            next.method = method;
        if (auto url = edits.value(QStringLiteral("url")).toString().trimmed().toStdString(); !url.empty() && url != view->url)
            next.url = url;
    } else if (edits.contains(QStringLiteral("status"))) {
        bool ok = false;
        // Non-numeric text, including blank text, fails the conversion and is refused.
        const int status = edits.value(QStringLiteral("status")).toString().trimmed().toInt(&ok);
        if (!ok) return refuse(QStringLiteral("状态码需要是数字"));
        if (status != view->status) next.status = status;
    }
    if (edits.contains(QStringLiteral("headers"))) {
        QString problem;
        const auto wanted = parseHeaderLines(edits.value(QStringLiteral("headers")).toString(), problem);
        if (!problem.isEmpty()) return refuse(problem);
        // The headers are diffed against those of the held stage rather than sent whole.
        headerEdits(request ? view->requestHeaders : view->responseHeaders, wanted, next);
    }
    // The body is sent whenever it is present, without being compared to the held one.
    if (edits.contains(QStringLiteral("body"))) next.body = edits.value(QStringLiteral("body")).toString().toStdString();
    return act(id, BreakpointAction::resume, std::move(next));
}

QString BreakpointsViewModel::resumeUnchanged(qulonglong id) { return act(id, BreakpointAction::resume, {}); }

QString BreakpointsViewModel::abort(qulonglong id, bool close) {
    return act(id, close ? BreakpointAction::abortClosing : BreakpointAction::abort, {});
}

QString BreakpointsViewModel::act(qulonglong id, BreakpointAction action, BreakpointEdits edits) {
    if (!registry_) return refuse(QStringLiteral("代理没有在运行"));
    std::string reason;
    // Any result other than accepted becomes a refusal with the registry's reason.
    if (registry_->act(id, action, std::move(edits), &reason) != BreakpointRegistry::ActResult::accepted)
        return refuse(fromUtf8(reason));
    // A taken action clears an earlier refusal, and emits only when there was one.
    if (!problem_.isEmpty()) {
        problem_.clear();
        emit problemChanged();
    }
    return {};
}

QString BreakpointsViewModel::refuse(QString reason) {
    problem_ = std::move(reason);
    emit problemChanged();
    // The stored text is returned, so the caller and the problem property agree.
    return problem_;
}

QString BreakpointsViewModel::prettyJson(const QString& text) const {
    const std::optional<nlohmann::ordered_json> parsed = parsedJson(text.toStdString());
    // Scalars such as 42 or "a" count as no JSON here.
    if (!parsed || !(parsed->is_object() || parsed->is_array())) return {};
    // Indents by two spaces, keeps key order through ordered_json, and replaces invalid UTF-8
    // instead of throwing.
    return QString::fromStdString(parsed->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

QString BreakpointsViewModel::jsonProblem(const QString& text) const {
    // A blank editor is not reported as broken.
    if (text.trimmed().isEmpty()) return {};
    std::string problem;
    parsedJson(text.toStdString(), &problem);
    // Empty when parsing succeeded, because problem is written only on failure.
    return QString::fromStdString(problem);
}

} // namespace quorvel
