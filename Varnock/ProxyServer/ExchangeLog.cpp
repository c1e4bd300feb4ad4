/*
 * Holds finished exchange records and turns them into JSON. `ExchangeLog::begin` creates a record
 * whose two bodies draw on one in-flight byte budget shared by all open records. `finish` returns
 * that charge, stamps the end time and outcome, gives the record the next id and appends it,
 * evicting the oldest records until the count and byte limits hold. Ids are assigned under the
 * lock in append order, so `since` and `find` binary-search the deque by id. Observers live in
 * copy-on-write lists and are called on a snapshot outside the lock.
 */
#include "Varnock/ProxyServer/ExchangeLog.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/Destination.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

// Values outside the listed enumerators fall through to "http".
const char* exchangeKindName(ExchangeKind kind) {
    switch (kind) {
    case ExchangeKind::http: return "http";
    case ExchangeKind::https: return "https";
    case ExchangeKind::tunnel: return "tunnel";
    case ExchangeKind::websocket: return "websocket";
    }
    return "http";
}

// Values outside the listed enumerators fall through to "pending".
const char* exchangeOutcomeName(ExchangeOutcome outcome) {
    switch (outcome) {
    case ExchangeOutcome::pending: return "pending";
    case ExchangeOutcome::completed: return "completed";
    case ExchangeOutcome::clientClosed: return "clientClosed";
    case ExchangeOutcome::upstreamError: return "upstreamError";
    case ExchangeOutcome::timeout: return "timeout";
    case ExchangeOutcome::loopRefused: return "loopRefused";
    case ExchangeOutcome::proxyError: return "proxyError";
    }
    return "pending";
}

// Grants up to `wanted` bytes without a lock. With limit 100 and 90 used, asking for 30 grants 10;
// once `used` reaches the limit it grants 0. A failed compare_exchange_weak reloads `used`, so the
// grant is recomputed against the newer total.
size_t ExchangeBodyBudget::take(size_t wanted) {
    size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
        const size_t granted = used >= limit_ ? 0 : std::min(wanted, limit_ - used);
        if (granted == 0) return 0;
        if (used_.compare_exchange_weak(used, used + granted, std::memory_order_relaxed)) return granted;
    }
}

// Gives back what this charge holds at most once: budget and bytes are cleared, so a second call
// does nothing.
void ExchangeBudgetCharge::release() {
    if (budget && bytes > 0) budget->give(bytes);
    budget.reset();
    bytes = 0;
}

// `size` counts every byte offered even when fewer are kept. Kept bytes are limited first by
// `cap`, then by the shared budget. With cap 10, 8 bytes kept and a 5-byte part, 2 bytes fit; if
// the budget then grants only 1, one byte is appended and `cut` is set.
void ExchangeBody::append(std::string_view part, size_t cap) {
    size += part.size();
    if (data.size() >= cap) {
        // Once the body is full, only a non-empty part marks it cut; an empty part changes
        // nothing.
        if (!part.empty()) cut = true;
        return;
    }
    size_t room = cap - data.size();
    if (part.size() > room) {
        cut = true;
        part = part.substr(0, room);
    }
    if (charge.budget) {
        const size_t granted = charge.budget->take(part.size());
        charge.bytes += granted;
        if (granted < part.size()) {
            cut = true;
            part = part.substr(0, granted);
        }
    }
    data.append(part);
}

// Evicts from the oldest end until both the message count and the byte total are within the
// limits. A single message larger than the byte limit is itself dropped, leaving the list empty.
// `seen` counts every message added.
void WebSocketMessageLog::add(WebSocketMessage message) {
    ++seen;
    bytes += message.payload.size();
    messages.push_back(std::move(message));
    while (!messages.empty() && (messages.size() > limits.messages || bytes > limits.bytes)) {
        ++droppedMessages;
        droppedBytes += messages.front().payload.size();
        bytes -= messages.front().payload.size();
        messages.pop_front();
    }
}

// Estimates the bytes held: each message's struct size plus its payload and close-reason
// capacities, plus the problem text.
size_t WebSocketMessageLog::footprint() const {
    size_t total = problem.size();
    for (const auto& message : messages)
        total += sizeof(WebSocketMessage) + message.payload.capacity() + message.closeReason.capacity();
    return total;
}

// Stores the microseconds since startedSteady into the field chosen by the pointer to member, e.g.
// &ExchangeTimings::decided.
void ExchangeRecord::mark(int64_t ExchangeTimings::*timing) {
    auto elapsed = std::chrono::steady_clock::now() - startedSteady;
    timings.*timing = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

// Only the first outcome other than pending sticks; later failures and their text are ignored.
void ExchangeRecord::fail(ExchangeOutcome why, std::string text) {
    if (outcome != ExchangeOutcome::pending) return;
    outcome = why;
    error = std::move(text);
}

namespace {
// Counts the header vector's reserved slots plus the lengths of names and values.
size_t headersFootprint(const HTTPHeaders& headers) {
    size_t total = headers.fields().capacity() * sizeof(HTTPHeaderField);
    for (const auto& field : headers) total += field.name.size() + field.value.size();
    return total;
}
} // namespace

// An estimate of the memory a record holds, which `finish` charges against the log's byte limit:
// string lengths, header and body capacities, rules and WebSocket messages.
size_t ExchangeRecord::footprint() const {
    size_t total = sizeof(ExchangeRecord) + method.size() + url.size() + target.size() + reason.size() + error.size() +
                   (app ? app->size() : 0);
    total += headersFootprint(requestHeaders) + headersFootprint(forwardedRequestHeaders) +
             headersFootprint(responseHeaders) + headersFootprint(clientResponseHeaders);
    total += requestBody.data.capacity() + responseBody.data.capacity();
    for (const auto& rule : rules) total += sizeof(ExchangeRule) + rule.type.size() + rule.text.size() + rule.group.size();
    total += webSocket.footprint();
    return total;
}

// A negative end means unfinished and gives -1; otherwise microseconds become milliseconds, so
// 2500 gives 2.5.
double ExchangeRecord::durationMilliseconds() const { return timings.end < 0 ? -1 : double(timings.end) / 1000.0; }

std::string ExchangeRecord::host() const {
    if (auto parts = parseAbsoluteURL(url)) return parts->host;
    // A CONNECT's authority form, or a target without a scheme.
    try {
        // Takes the text up to the first '/', or all of it when there is none, with 443 as the
        // default port; "example.com:8443" gives "example.com". An unparseable authority yields an
        // empty host.
        return Destination::fromHostPort(url.substr(0, url.find('/')), 443).host;
    } catch (const ProxyDestinationError&) {
        return {};
    }
}

// MARK: JSON

namespace {

std::string base64(std::string_view data) {
    // Base64 takes 4 characters per started 3-byte group, so 5 bytes need 8. The string is trimmed
    // to the length EVP_EncodeBlock reports, or emptied if that is negative.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    out.resize(size_t(std::max(written, 0)));
    return out;
}

nlohmann::json headersJSON(const HTTPHeaders& headers) {
    auto list = nlohmann::json::array();
    // Kept as a list of name/value objects, so order and repeated names survive.
    for (const auto& field : headers) list.push_back({{"name", field.name}, {"value", field.value}});
    return list;
}

// A negative timing means the stage was not reached and becomes null; others become milliseconds,
// so 1500 µs gives 1.5.
nlohmann::json timingJSON(int64_t micros) { return micros < 0 ? nlohmann::json(nullptr) : nlohmann::json(double(micros) / 1000.0); }

} // namespace

// `size` is the total seen and `cut` tells whether bytes were left out. Data is added only on
// request: as text when valid UTF-8, else as base64 with "encoding" set.
nlohmann::json exchangeBodyJSON(const ExchangeBody& body, bool withData) {
    nlohmann::json json = {{"size", body.size}, {"cut", body.cut}};
    if (!withData) return json;
    if (text::isValidUTF8(body.data)) {
        json["text"] = body.data;
    } else {
        json["text"] = base64(body.data);
        json["encoding"] = "base64";
    }
    return json;
}

namespace {
/// A text message cut inside a character is still text: the partial character is left out.
std::string_view wholeCharacters(std::string_view text) {
    // Walks back at most three bytes to the last byte that is no continuation byte and drops its
    // sequence if the sequence does not fit. For "ab" followed by 0xE4 0xB8, the lead 0xE4 needs 3
    // bytes but only 2 remain, so "ab" is returned; a complete final character leaves the text
    // whole.
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        unsigned char c = uint8_t(text[text.size() - back]);
        if ((c & 0xc0) != 0x80) {
            const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            return length > back ? text.substr(0, text.size() - back) : text;
        }
    }
    return text;
}
} // namespace

nlohmann::json webSocketMessageJSON(const WebSocketMessage& message) {
    nlohmann::json json = {
        {"direction", message.fromClient ? "send" : "receive"},
        {"time", double(message.time) / 1000.0},
        {"opcode", webSocketOpcodeName(message.opcode)},
        {"size", message.size},
        {"wireSize", message.wireSize},
        {"compressed", message.compressed},
        {"cut", message.cut},
    };
    std::string_view payload = message.payload;
    // Only text messages that were cut are trimmed to whole characters before the UTF-8 check.
    if (message.cut && message.opcode == WebSocketOpcode::text) payload = wholeCharacters(payload);
    // Close frames report their code and reason instead of a payload text.
    if (message.closeCode) {
        json["closeCode"] = *message.closeCode;
        if (text::isValidUTF8(message.closeReason)) {
            json["closeReason"] = message.closeReason;
        } else {
            json["closeReason"] = base64(message.closeReason);
            json["encoding"] = "base64";
        }
    } else if (text::isValidUTF8(payload)) {
        json["text"] = payload;
    } else {
        json["text"] = base64(message.payload);
        json["encoding"] = "base64";
    }
    return json;
}

nlohmann::json exchangeWebSocketJSON(const ExchangeRecord& record, size_t limit) {
    const auto& log = record.webSocket;
    auto list = nlohmann::json::array();
    // Sends the newest `limit` held messages: with 10 held and limit 3, indices 7 to 9.
    // messageCount counts every message seen, dropped ones included.
    size_t skip = log.messages.size() > limit ? log.messages.size() - limit : 0;
    for (size_t i = skip; i < log.messages.size(); ++i) list.push_back(webSocketMessageJSON(log.messages[i]));
    nlohmann::json json = {
        {"deflate", log.deflate},
        {"messageCount", log.seen},
        {"heldMessages", log.messages.size()},
        {"droppedMessages", log.droppedMessages},
        {"droppedBytes", log.droppedBytes},
        {"messages", std::move(list)},
    };
    if (!log.problem.empty()) json["problem"] = log.problem;
    return json;
}

nlohmann::json exchangeRulesJSON(const std::vector<ExchangeRule>& rules) {
    auto list = nlohmann::json::array();
    for (const auto& rule : rules) {
        nlohmann::json item = {{"type", rule.type}};
        if (!rule.text.empty()) item["text"] = rule.text;
        if (!rule.group.empty()) item["group"] = rule.group;
        list.push_back(std::move(item));
    }
    return list;
}

nlohmann::json exchangeSummaryJSON(const ExchangeRecord& record) {
    auto tags = nlohmann::json::array();
    for (const auto& rule : record.rules)
        if (std::find(tags.begin(), tags.end(), rule.type) == tags.end()) tags.push_back(rule.type);
    nlohmann::json json = {
        {"id", record.id},
        {"kind", exchangeKindName(record.kind)},
        {"startedAt", record.startedAt},
        {"app", record.app ? nlohmann::json(*record.app) : nlohmann::json(nullptr)},
        {"method", record.method},
        {"url", record.url},
        {"host", record.host()},
        {"status", record.status},
        {"durationMs", timingJSON(record.timings.end)},
        {"requestSize", record.requestBody.size},
        {"responseSize", record.responseBody.size},
        {"outcome", exchangeOutcomeName(record.outcome)},
        {"rules", std::move(tags)},
        {"bytesUp", record.bytesUp},
        {"bytesDown", record.bytesDown},
        {"connectionId", record.upstreamConnectionId ? nlohmann::json(record.upstreamConnectionId) : nlohmann::json(nullptr)},
        {"connectionReused", record.upstreamConnectionReused},
    };
    if (!record.error.empty()) json["error"] = record.error;
    if (record.kind == ExchangeKind::websocket) json["messageCount"] = record.webSocket.seen;
    if (!record.throttleProfile.empty())
        json["throttle"] = {{"profile", record.throttleProfile}, {"waitedMs", record.throttleWaitMicroseconds / 1000}};
    if (record.replayOf) json["replayOf"] = *record.replayOf;
    if (record.imported) json["imported"] = true;
    return json;
}

nlohmann::json exchangeRecordJSON(const ExchangeRecord& record, bool withBodies) {
    auto json = exchangeSummaryJSON(record);
    // Replaces the summary's tag list with the full rules, each with its optional text and group.
    json["rules"] = exchangeRulesJSON(record.rules);
    json["rulesApplied"] = record.rulesApplied;
    json["target"] = record.target;
    json["httpVersion"] = record.httpVersion;
    json["reason"] = record.reason;
    json["localAnswer"] = record.localAnswer;
    json["timings"] = {
        {"decided", timingJSON(record.timings.decided)},
        {"upstreamConnected", timingJSON(record.timings.upstreamConnected)},
        {"tlsDone", timingJSON(record.timings.tlsDone)},
        {"firstResponseByte", timingJSON(record.timings.firstResponseByte)},
        {"end", timingJSON(record.timings.end)},
    };
    json["request"] = {
        {"headers", headersJSON(record.requestHeaders)},
        {"forwardedHeaders", headersJSON(record.forwardedRequestHeaders)},
        {"body", exchangeBodyJSON(record.requestBody, withBodies)},
    };
    nlohmann::json response = {
        {"headers", headersJSON(record.responseHeaders)},
        {"clientHeaders", headersJSON(record.clientResponseHeaders)},
        {"body", exchangeBodyJSON(record.responseBody, withBodies)},
    };
    // Bodies are kept as they came: a compressed body stays compressed.
    const HTTPHeaders& sent = record.clientResponseHeaders.empty() ? record.responseHeaders : record.clientResponseHeaders;
    if (const std::string* encoding = sent.first("content-encoding")) response["contentEncoding"] = *encoding;
    json["response"] = std::move(response);
    return json;
}

// MARK: Filter

std::optional<int> ExchangeFilter::parseStatusClass(std::string_view text) {
    // Accepts one digit from 0 to 5, alone or followed by "xx" in any case, with surrounding
    // spaces allowed: " 4XX " gives 4, while "44" and "6xx" give nullopt.
    auto lowered = asciiLowercased(text::trimmed(text));
    if (lowered.size() == 3 && lowered.substr(1) == "xx") lowered.resize(1);
    if (lowered.size() != 1 || lowered[0] < '0' || lowered[0] > '5') return std::nullopt;
    return lowered[0] - '0';
}

// Matches against a summary JSON rather than a record, and every criterion that is set must hold.
// The text must occur in the url, status divided by 100 must equal the class (404 is class 4), and
// app must be a string containing the filter, so a null app fails an app filter. A missing status
// reads as 0.
bool ExchangeFilter::matches(const nlohmann::json& summary) const {
    if (!text.empty() && !text::containsIgnoringCase(summary.value("url", std::string()), text)) return false;
    if (statusClass && summary.value("status", 0) / 100 != *statusClass) return false;
    if (!app.empty()) {
        const auto& name = summary.contains("app") ? summary["app"] : nlohmann::json();
        if (!name.is_string() || !text::containsIgnoringCase(name.get<std::string>(), app)) return false;
    }
    return true;
}

// MARK: Log

ExchangeLog::ExchangeLog() : ExchangeLog(Limits{}) {}

// One in-flight budget is shared by every record this log begins, so it caps the body bytes held
// by all unfinished exchanges together.
ExchangeLog::ExchangeLog(Limits limits)
    : limits_(limits), inFlight_(std::make_shared<ExchangeBodyBudget>(limits.maximumInFlightBytes)) {}

std::shared_ptr<ExchangeRecord> ExchangeLog::begin(ExchangeKind kind) {
    // Returns null when capture is off; `finish` accepts null, so callers can pass the result
    // straight through.
    if (!enabled()) return nullptr;
    auto record = std::make_shared<ExchangeRecord>();
    record->kind = kind;
    // Steady time drives the timings; the wall-clock milliseconds since the epoch are only the
    // start time shown.
    record->startedSteady = std::chrono::steady_clock::now();
    record->startedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    record->bodyCap = limits_.bodyCap;
    record->webSocket.limits = webSocketLimits_;
    record->requestBody.charge.budget = inFlight_;
    record->responseBody.charge.budget = inFlight_;
    return record;
}

void ExchangeLog::finish(std::shared_ptr<ExchangeRecord> record, ExchangeOutcome outcome) {
    if (!record) return;
    // An end time or outcome set earlier, for example by `fail`, is kept.
    if (record->timings.end < 0) record->mark(&ExchangeTimings::end);
    if (record->outcome == ExchangeOutcome::pending) record->outcome = outcome;
    // Finished, its bodies count against the log's own cap instead.
    record->requestBody.charge.release();
    record->responseBody.charge.release();
    const size_t size = record->footprint();
    std::shared_ptr<const Observers> observers;
    {
        std::lock_guard lock(lock_);
        // Ids are assigned here under the lock, so they increase along the deque in finish order.
        record->id = nextId_++;
        entries_.push_back({record, size});
        bytes_ += size;
        // Evicts oldest first until both limits hold; a record larger than maximumBytes evicts
        // everything, itself included.
        while (!entries_.empty() && (entries_.size() > limits_.maximumExchanges || bytes_ > limits_.maximumBytes)) {
            bytes_ -= entries_.front().bytes;
            entries_.pop_front();
        }
        observers = observers_;
    }
    // Observers run outside the lock on the snapshot, so one may subscribe or unsubscribe without
    // deadlock; such changes take effect from the next `finish`.
    for (const auto& [token, observer] : *observers) observer(*record);
}

std::vector<ExchangeRecordPtr> ExchangeLog::since(uint64_t afterId, size_t limit) const {
    std::lock_guard lock(lock_);
    // Ids increase along the deque: find the first one above afterId.
    auto first = std::partition_point(entries_.begin(), entries_.end(),
                                      [afterId](const Entry& entry) { return entry.record->id <= afterId; });
    size_t available = size_t(entries_.end() - first);
    // Keeps only the newest `limit`: with ids 5 to 14, afterId 7 and limit 3, records 12 to 14 are
    // returned.
    if (available > limit) first += std::ptrdiff_t(available - limit);
    std::vector<ExchangeRecordPtr> result;
    result.reserve(size_t(entries_.end() - first));
    for (auto it = first; it != entries_.end(); ++it) result.push_back(it->record);
    return result;
}

ExchangeRecordPtr ExchangeLog::find(uint64_t id) const {
    std::lock_guard lock(lock_);
    // A binary search by id; an id already evicted or not yet assigned gives null.
    auto it = std::partition_point(entries_.begin(), entries_.end(),
                                   [id](const Entry& entry) { return entry.record->id < id; });
    if (it == entries_.end() || it->record->id != id) return nullptr;
    return it->record;
}

// The id counter is not reset, so later records continue the numbering.
void ExchangeLog::clear() {
    std::lock_guard lock(lock_);
    entries_.clear();
    bytes_ = 0;
}

size_t ExchangeLog::count() const {
    std::lock_guard lock(lock_);
    return entries_.size();
}

uint64_t ExchangeLog::lastId() const {
    std::lock_guard lock(lock_);
    // The id the last finished record received, taken from the counter rather than the deque, so
    // it holds after clear or eviction.
    return nextId_ - 1;
}

size_t ExchangeLog::bytes() const {
    std::lock_guard lock(lock_);
    return bytes_;
}

// Copy-on-write: a new list replaces the old one, and notifications already running keep the
// snapshot they took.
uint64_t ExchangeLog::subscribe(Observer observer) {
    std::lock_guard lock(lock_);
    auto next = std::make_shared<Observers>(*observers_);
    uint64_t token = nextToken_++;
    next->emplace_back(token, std::move(observer));
    observers_ = std::move(next);
    return token;
}

// Both observer kinds draw tokens from one counter, so the token is removed from both lists
// without knowing which it came from.
void ExchangeLog::unsubscribe(uint64_t token) {
    std::lock_guard lock(lock_);
    auto next = std::make_shared<Observers>(*observers_);
    std::erase_if(*next, [token](const auto& entry) { return entry.first == token; });
    observers_ = std::move(next);
    auto nextMessages = std::make_shared<MessageObservers>(*messageObservers_);
    std::erase_if(*nextMessages, [token](const auto& entry) { return entry.first == token; });
    messageObserverCount_ = nextMessages->size();
    messageObservers_ = std::move(nextMessages);
}

uint64_t ExchangeLog::subscribeMessages(MessageObserver observer) {
    std::lock_guard lock(lock_);
    auto next = std::make_shared<MessageObservers>(*messageObservers_);
    uint64_t token = nextToken_++;
    next->emplace_back(token, std::move(observer));
    messageObserverCount_ = next->size();
    messageObservers_ = std::move(next);
    return token;
}

void ExchangeLog::publishMessage(const ExchangeRecord& record, const WebSocketMessage& message) const {
    std::shared_ptr<const MessageObservers> observers;
    {
        std::lock_guard lock(lock_);
        observers = messageObservers_;
    }
    // Called outside the lock on the snapshot, with the record and the message passed by
    // reference.
    for (const auto& [token, observer] : *observers) observer(record, message);
}

} // namespace quorvel
