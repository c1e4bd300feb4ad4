/*
 * Turns a HAR document's text into exchange records and adds them to a traffic log. readHAR checks
 * the byte cap before parsing and the entry cap after it. It skips entries that lack a string
 * method and a non-empty URL, and builds each remaining one through recordOf. recordOf reads
 * fields through the text, number, headers and body helpers: a missing or mistyped field falls
 * back to an empty or default value, while text longer than maximumTextBytes throws
 * HARImportError. importHARRecords then hands the finished records to the log one at a time, and
 * parseISODateTime turns each start time into epoch milliseconds.
 */
#include "Varnock/ProxyServer/HARImport.hpp"

#include <cmath>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/Destination.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

// Only the file, entry and body caps come from the log; maximumHeaders and maximumTextBytes keep
// their defaults.
HARImportLimits HARImportLimits::of(const ExchangeLog& log) {
    HARImportLimits limits;
    limits.maximumBytes = log.limits().maximumBytes;
    limits.maximumEntries = log.limits().maximumExchanges;
    limits.bodyCap = log.limits().bodyCap;
    return limits;
}

int64_t parseISODateTime(std::string_view text) {
    // Reads exactly `count` decimal digits at `at`, failing on a short string or on any non-digit.
    auto digits = [&](size_t at, size_t count, int& value) {
        if (at + count > text.size()) return false;
        value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    // The first 19 characters must be "YYYY-MM-DDThh:mm:ss", with a space allowed in place of the
    // T. Every range check is per field, not against the month's length, and a second of 60 is
    // accepted.
    if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || (text[10] != 'T' && text[10] != ' ') || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second))
        return -1;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return -1;
    size_t at = 19;
    int64_t millis = 0;
    // Fraction digits weigh 100, 10 and 1 ms; from the fourth on the scale is 0, so ".123456"
    // gives 123 and the extra digits are consumed.
    if (at < text.size() && text[at] == '.') {
        ++at;
        int64_t scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            millis += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
    }
    int64_t offsetMinutes = 0;
    // Nothing after the seconds, or a lone final Z, means UTC. An offset must be exactly "+hh:mm"
    // or "-hh:mm" and end the string: "+05:30" gives 330 minutes, subtracted below.
    if (at < text.size()) {
        if (text[at] == 'Z' && at + 1 == text.size()) {
        } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
            int h, m;
            if (!digits(at + 1, 2, h) || !digits(at + 4, 2, m)) return -1;
            offsetMinutes = (text[at] == '+' ? 1 : -1) * (h * 60 + m);
        } else {
            return -1;
        }
    }
    // Days from the civil date (Howard Hinnant's algorithm).
    const int y = year - (month <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = unsigned((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1);
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y=1969, era=4, yoe=369, doy=306 and doe=135080, so days =
    // 584388+135080-719468 = 0.
    const int64_t days = int64_t(era) * 146097 + int64_t(doe) - 719468;
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1000 + millis;
}

namespace {

// Null for a non-object or a missing key, so callers can chain lookups on JSON of any shape.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Empty when the member is missing or not a string. The size check throws rather than truncating,
// and `entry` (1-based) names the entry in the message.
std::string text(const nlohmann::json& object, const char* name, const HARImportLimits& limits, size_t entry) {
    const auto* value = member(object, name);
    if (!value || !value->is_string()) return {};
    const auto& string = value->get_ref<const std::string&>();
    if (string.size() > limits.maximumTextBytes)
        throw HARImportError("entry " + std::to_string(entry) + ": \"" + name + "\" is longer than " +
                             std::to_string(limits.maximumTextBytes) + " bytes");
    return string;
}

// NaN or infinity falls back just as a missing member does.
double number(const nlohmann::json& object, const char* name, double fallback) {
    const auto* value = member(object, name);
    if (!value || !value->is_number()) return fallback;
    const double result = value->get<double>();
    return std::isfinite(result) ? result : fallback;
}

HTTPHeaders headers(const nlohmann::json& message, const HARImportLimits& limits, size_t entry) {
    HTTPHeaders result;
    const auto* list = member(message, "headers");
    if (!list || !list->is_array()) return result;
    // The cap is checked against the raw array, so pseudo-headers and nameless fields count toward
    // it.
    if (list->size() > limits.maximumHeaders)
        throw HARImportError("entry " + std::to_string(entry) + " has more than " +
                             std::to_string(limits.maximumHeaders) + " headers");
    for (const auto& field : *list) {
        std::string name = text(field, "name", limits, entry);
        // HTTP/2 pseudo-headers (":authority") are no fields of an HTTP/1.1 message.
        if (name.empty() || name[0] == ':') continue;
        result.add(std::move(name), text(field, "value", limits, entry));
    }
    return result;
}

/// A body from its text ("base64" decoded), cut at the cap; `declared` bytes when more.
ExchangeBody body(const nlohmann::json* holder, const char* encodingField, double declared, const HARImportLimits& limits) {
    // With no holder object the body stays empty and no declared size is applied.
    ExchangeBody result;
    if (!holder || !holder->is_object()) return result;
    const auto* value = member(*holder, "text");
    if (value && value->is_string()) {
        const auto& string = value->get_ref<const std::string&>();
        const auto* encoding = member(*holder, encodingField);
        if (encoding && encoding->is_string() && *encoding == "base64") {
            // Text that fails to decode as base64 adds nothing, but a declared size can still mark
            // the body cut below.
            if (auto bytes = base64Decode(string)) result.append(std::string(bytes->begin(), bytes->end()), limits.bodyCap);
        } else {
            result.append(string, limits.bodyCap);
        }
    }
    if (const auto* cut = member(*holder, "_cut"); cut && cut->is_boolean() && cut->get<bool>()) result.cut = true;
    // A declared size larger than what was kept, e.g. bodySize 5000 with 3000 bytes of text, sets
    // size 5000 and cut. The default of -1 never passes, and the 1e15 bound keeps the cast to
    // uint64_t in range.
    if (declared > double(result.size) && declared < 1e15) {
        result.size = uint64_t(declared);
        result.cut = true;
    }
    return result;
}

std::optional<ExchangeKind> kindNamed(const std::string& name) {
    for (auto kind : {ExchangeKind::http, ExchangeKind::https, ExchangeKind::tunnel, ExchangeKind::websocket})
        if (name == exchangeKindName(kind)) return kind;
    return std::nullopt;
}

std::optional<ExchangeOutcome> outcomeNamed(const std::string& name) {
    for (auto outcome : {ExchangeOutcome::completed, ExchangeOutcome::clientClosed, ExchangeOutcome::upstreamError,
                         ExchangeOutcome::timeout, ExchangeOutcome::loopRefused, ExchangeOutcome::proxyError})
        if (name == exchangeOutcomeName(outcome)) return outcome;
    return std::nullopt;
}

// Callers pass only entries whose "request" is an object, which is why `*request` is not
// null-checked; `response` may still be null.
ExchangeRecord recordOf(const nlohmann::json& entry, const HARImportLimits& limits, size_t index) {
    ExchangeRecord record;
    record.imported = true;
    record.bodyCap = limits.bodyCap;
    const auto* request = member(entry, "request");
    const auto* response = member(entry, "response");
    record.method = text(*request, "method", limits, index);
    record.url = text(*request, "url", limits, index);
    if (auto version = text(*request, "httpVersion", limits, index); !version.empty()) record.httpVersion = version;
    record.requestHeaders = headers(*request, limits, index);
    record.requestBody = body(member(*request, "postData"), "_encoding", number(*request, "bodySize", -1), limits);
    record.startedAt = std::max<int64_t>(0, parseISODateTime(text(entry, "startedDateTime", limits, index)));
    const double time = number(entry, "time", 0);
    // The time is scaled by 1000, so 12.5 gives 12500; zero, negative and very large values give
    // 0, which keeps the product within int64_t.
    record.timings.end = time > 0 && time < 1e12 ? int64_t(time * 1000) : 0;

    auto kind = kindNamed(text(entry, "_kind", limits, index));
    // Websocket and tunnel kinds are not taken from the file; those entries get a kind from the
    // URL's scheme, as do entries with no valid _kind.
    if (kind == ExchangeKind::websocket || kind == ExchangeKind::tunnel) kind = std::nullopt;
    const auto url = parseAbsoluteURL(record.url);
    record.kind = kind ? *kind : (url && url->scheme == "https" ? ExchangeKind::https : ExchangeKind::http);
    if (const auto* app = member(entry, "_app"); app && app->is_string()) record.app = text(entry, "_app", limits, index);
    if (const auto* applied = member(entry, "_rulesApplied"); applied && applied->is_boolean())
        record.rulesApplied = applied->get<bool>();
    record.target = text(entry, "_target", limits, index);
    record.error = text(entry, "_error", limits, index);
    if (const auto* rules = member(entry, "_rules"); rules && rules->is_array()) {
        for (const auto& rule : *rules) {
            // Rules are capped by the header limit. Any rule without a type is dropped.
            if (record.rules.size() >= limits.maximumHeaders) break;
            ExchangeRule parsed{text(rule, "type", limits, index), text(rule, "text", limits, index),
                                text(rule, "group", limits, index)};
            if (!parsed.type.empty()) record.rules.push_back(std::move(parsed));
        }
    }

    if (response && response->is_object()) {
        const double status = number(*response, "status", 0);
        // A status outside 100–999 becomes 0, which also marks the response as incomplete.
        record.status = status >= 100 && status <= 999 ? int(status) : 0;
        record.reason = text(*response, "statusText", limits, index);
        record.responseHeaders = headers(*response, limits, index);
        const auto* content = member(*response, "content");
        record.responseBody = body(content, "encoding", content ? number(*content, "size", -1) : -1, limits);
        record.responseComplete = record.status != 0;
    }
    auto outcome = outcomeNamed(text(entry, "_outcome", limits, index));
    // Without a known _outcome, a status means completed and none means upstreamError. Any outcome
    // other than completed gets a default error text if the file gave none.
    record.outcome = outcome ? *outcome : (record.status ? ExchangeOutcome::completed : ExchangeOutcome::upstreamError);
    if (record.outcome != ExchangeOutcome::completed && record.error.empty()) record.error = "no answer in the HAR file";
    return record;
}

} // namespace

std::vector<ExchangeRecord> readHAR(std::string_view input, const HARImportLimits& limits) {
    // Checked before parsing, so an oversized file is never handed to the JSON parser.
    if (input.size() > limits.maximumBytes)
        throw HARImportError("the HAR file has " + std::to_string(input.size()) + " bytes, more than the log's cap of " +
                             std::to_string(limits.maximumBytes));
    // The third argument turns off exceptions; bad JSON comes back as a discarded value.
    auto document = nlohmann::json::parse(input, nullptr, false);
    if (document.is_discarded()) throw HARImportError("the file is not JSON");
    const auto* log = member(document, "log");
    const auto* entries = log ? member(*log, "entries") : nullptr;
    if (!entries || !entries->is_array()) throw HARImportError("the file is not a HAR document (no log.entries)");
    if (entries->size() > limits.maximumEntries)
        throw HARImportError("the HAR file has " + std::to_string(entries->size()) + " entries, more than the log's cap of " +
                             std::to_string(limits.maximumEntries));
    std::vector<ExchangeRecord> records;
    records.reserve(entries->size());
    size_t index = 0;
    for (const auto& entry : *entries) {
        // The index counts every entry, skipped ones included, so error messages match the entry's
        // position in the file.
        ++index;
        const auto* request = member(entry, "request");
        if (!request || !request->is_object()) continue;
        const auto* method = member(*request, "method");
        const auto* url = member(*request, "url");
        if (!method || !method->is_string() || !url || !url->is_string() || url->get_ref<const std::string&>().empty())
            continue;
        records.push_back(recordOf(entry, limits, index));
    }
    return records;
}

std::vector<uint64_t> importHARRecords(ExchangeLog& log, std::vector<ExchangeRecord> records) {
    std::vector<uint64_t> ids;
    if (!log.enabled()) return ids;
    // Each record is moved into a shared pointer; its own outcome is passed to finish, and the id
    // is read only after finish returns.
    for (auto& record : records) {
        auto shared = std::make_shared<ExchangeRecord>(std::move(record));
        const auto outcome = shared->outcome;
        log.finish(shared, outcome);
        ids.push_back(shared->id);
    }
    return ids;
}

} // namespace quorvel
