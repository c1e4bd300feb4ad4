/*
 * Turns recorded exchanges into HAR 1.2 JSON. harEntry maps one record's request, response and
 * timings into HAR's fields and adds extra data under underscore-prefixed keys, using the helpers
 * above it for headers, query strings, bodies, timestamps and WebSocket messages. harDocument
 * builds the whole log in memory. writeHARDocument streams the same text through a caller's write
 * callback one entry at a time and stops at the first failed write. Both skip null record
 * pointers.
 */
#include "Varnock/ProxyServer/HARExport.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "VarnockCore/QuorvelJSONOutput.hpp"

namespace quorvel {

namespace {

// HAR names HTTP/2 by its ALPN token, as browsers' exports do.
std::string harVersion(const std::string& version) { return version == "HTTP/2" ? "h2" : version; }

// Whole seconds go to gmtime_r and the remainder becomes the millisecond field, so 1500 prints as
// second 01 with ".500Z".
std::string isoTime(int64_t millisecondsSinceEpoch) {
    std::time_t seconds = std::time_t(millisecondsSinceEpoch / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millisecondsSinceEpoch % 1000));
    return text;
}

nlohmann::json headers(const HTTPHeaders& fields) {
    auto list = nlohmann::json::array();
    for (const auto& field : fields) list.push_back({{"name", field.name}, {"value", field.value}});
    return list;
}

// Takes the text after the first '?' and before any '#' and splits it on '&'. Empty pairs are
// dropped, a pair without '=' gets an empty value, and nothing is percent-decoded: "a=1&&b" gives
// {a:"1"}, {b:""}.
nlohmann::json queryString(const std::string& url) {
    auto list = nlohmann::json::array();
    auto question = url.find('?');
    if (question == std::string::npos) return list;
    std::string query = url.substr(question + 1);
    if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    size_t start = 0;
    // Using <= lets the last pair, which has no '&' after it, be read; start then moves to
    // size()+1 and the loop ends.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            auto equals = pair.find('=');
            list.push_back({{"name", pair.substr(0, equals)},
                            {"value", equals == std::string::npos ? std::string() : pair.substr(equals + 1)}});
        }
        start = end + 1;
    }
    return list;
}

/// The body's text, and "base64" when it is not UTF-8 (the record JSON already decided).
std::pair<std::string, std::string> bodyText(const ExchangeRecord& record, bool response) {
    // Only the "text" and "encoding" keys of the record's body JSON are used, and a missing key
    // becomes an empty string.
    auto body = exchangeBodyJSON(response ? record.responseBody : record.requestBody, true);
    return {body.value("text", std::string()), body.value("encoding", std::string())};
}

// Recorded times are in microseconds, while HAR wants milliseconds: 2500 becomes 2.5.
double milliseconds(int64_t micros) { return double(micros) / 1000.0; }

/// A phase from `from` to `to`, or -1 when either end is unknown.
double phase(int64_t from, int64_t to) { return from < 0 || to < 0 || to < from ? -1 : milliseconds(to - from); }

std::string harURL(const ExchangeRecord& record) {
    if (record.kind != ExchangeKind::tunnel) return record.url;
    // A CONNECT names only an authority; HAR wants a URL.
    bool tls = record.url.size() > 4 && record.url.ends_with(":443");
    return std::string(tls ? "https://" : "http://") + record.url;
}

/// The messages as browsers' devtools write them: type, time (seconds since the epoch), opcode
/// (RFC 6455's number) and data (binary payloads in base64).
nlohmann::json webSocketMessages(const ExchangeRecord& record) {
    auto list = nlohmann::json::array();
    for (const auto& message : record.webSocket.messages) {
        auto shown = webSocketMessageJSON(message);
        nlohmann::json item = {{"type", shown["direction"]},
                               {"time", double(message.time) / 1e6},
                               {"opcode", int(message.opcode)},
                               {"data", shown.contains("text") ? shown["text"] : nlohmann::json("")}};
        // For a close frame the close reason replaces the data, and the code is kept separately in
        // _closeCode.
        if (shown.contains("closeCode")) {
            item["data"] = shown["closeReason"];
            item["_closeCode"] = shown["closeCode"];
        }
        if (shown.contains("encoding")) item["_encoding"] = shown["encoding"];
        if (message.cut) item["_cut"] = true;
        list.push_back(std::move(item));
    }
    return list;
}

} // namespace

nlohmann::json harEntry(const ExchangeRecord& record) {
    const auto& t = record.timings;
    // The upstream is counted as ready once TLS is done, or once TCP connected when there was no
    // TLS. It stays -1 when neither happened.
    const int64_t connected = t.tlsDone >= 0 ? t.tlsDone : t.upstreamConnected;
    nlohmann::json timings = {
        {"blocked", t.decided < 0 ? -1 : milliseconds(t.decided)},
        {"dns", -1},
        // HAR counts the TLS handshake inside connect as well as in ssl.
        {"connect", phase(t.decided, connected)},
        {"ssl", phase(t.upstreamConnected, t.tlsDone)},
        {"send", connected >= 0 ? 0.0 : -1.0},
        {"wait", record.localAnswer ? phase(t.decided, t.end) : phase(connected, t.firstResponseByte)},
        {"receive", record.localAnswer ? 0.0 : phase(t.firstResponseByte, t.end)},
    };
    // ssl is left out of the total because connect already contains it, and negative phases,
    // meaning unknown, are skipped. For example, blocked 1, connect 3 (ssl 2), wait 5 and receive
    // 1 give 10.
    double total = 0;
    for (const char* key : {"blocked", "dns", "connect", "send", "wait", "receive"}) {
        double value = timings[key].get<double>();
        if (value > 0) total += value;
    }

    const auto* requestType = record.requestHeaders.first("content-type");
    nlohmann::json request = {
        {"method", record.method},
        {"url", harURL(record)},
        {"httpVersion", harVersion(record.httpVersion)},
        {"cookies", nlohmann::json::array()},
        {"headers", headers(record.requestHeaders)},
        {"queryString", queryString(record.url)},
        {"headersSize", -1},
        {"bodySize", record.requestBody.size},
    };
    // postData appears only when the request had a body.
    if (record.requestBody.size > 0) {
        auto [text, encoding] = bodyText(record, false);
        request["postData"] = {{"mimeType", requestType ? *requestType : std::string()}, {"text", text},
                               {"params", nlohmann::json::array()}};
        if (!encoding.empty()) request["postData"]["_encoding"] = encoding;
        if (record.requestBody.cut) request["postData"]["_cut"] = true;
    }

    // The headers the client actually received are preferred, and the upstream's are used when
    // none were recorded.
    const HTTPHeaders& sent = record.clientResponseHeaders.empty() ? record.responseHeaders : record.clientResponseHeaders;
    const auto* responseType = sent.first("content-type");
    auto [text, encoding] = bodyText(record, true);
    nlohmann::json content = {{"size", record.responseBody.size},
                              {"mimeType", responseType ? *responseType : std::string()}};
    // Text is left out rather than written empty.
    if (!text.empty()) content["text"] = text;
    if (!encoding.empty()) content["encoding"] = encoding;
    if (record.responseBody.cut) content["_cut"] = true;
    const auto* location = sent.first("location");
    nlohmann::json response = {
        {"status", record.status},
        {"statusText", record.reason},
        {"httpVersion", harVersion(record.httpVersion)},
        {"cookies", nlohmann::json::array()},
        {"headers", headers(sent)},
        {"content", std::move(content)},
        {"redirectURL", location ? *location : std::string()},
        {"headersSize", -1},
        {"bodySize", record.status == 0 ? -1 : int64_t(record.responseBody.size)},
    };

    auto rules = exchangeRulesJSON(record.rules);
    nlohmann::json entry = {
        {"startedDateTime", isoTime(record.startedAt)},
        {"time", total},
        {"request", std::move(request)},
        {"response", std::move(response)},
        {"cache", nlohmann::json::object()},
        {"timings", std::move(timings)},
        {"_id", record.id},
        {"_kind", exchangeKindName(record.kind)},
        {"_app", record.app ? nlohmann::json(*record.app) : nlohmann::json(nullptr)},
        {"_rulesApplied", record.rulesApplied},
        {"_rules", std::move(rules)},
        {"_outcome", exchangeOutcomeName(record.outcome)},
        {"_target", record.target},
    };
    // HAR's own field names the connection; whether it carried an earlier request is ours.
    if (record.upstreamConnectionId) {
        // A connection id of 0 means no upstream connection, so both fields are omitted.
        entry["connection"] = std::to_string(record.upstreamConnectionId);
        entry["_connectionReused"] = record.upstreamConnectionReused;
    }
    if (!record.error.empty()) entry["_error"] = record.error;
    // Byte counts are written only for tunnels and WebSockets.
    if (record.kind == ExchangeKind::tunnel || record.kind == ExchangeKind::websocket) {
        entry["_bytesUp"] = record.bytesUp;
        entry["_bytesDown"] = record.bytesDown;
    }
    if (record.kind == ExchangeKind::websocket) entry["_webSocketMessages"] = webSocketMessages(record);
    return entry;
}

nlohmann::json harDocument(const std::vector<ExchangeRecordPtr>& records, const std::string& creatorVersion) {
    auto entries = nlohmann::json::array();
    // Null pointers are skipped, so the entry count can be below the record count.
    for (const auto& record : records)
        if (record) entries.push_back(harEntry(*record));
    return {{"log",
             {{"version", "1.2"},
              {"creator", {{"name", "Quorvel"}, {"version", creatorVersion}}},
              {"pages", nlohmann::json::array()},
              {"entries", std::move(entries)}}}};
}

bool writeHARDocument(const std::vector<ExchangeRecordPtr>& records, const std::string& creatorVersion,
                      const std::function<bool(std::string_view)>& write) {
    // The keys in the order nlohmann's sorted objects print them, as harDocument's dump would.
    const nlohmann::json creator = {{"name", "Quorvel"}, {"version", creatorVersion}};
    // The keys are written in alphabetical order (creator, entries, pages, version), matching
    // harDocument's sorted dump. The two functions must be changed together so their outputs stay
    // identical.
    if (!write("{\"log\":{\"creator\":" + QuorvelJSONOutput::encode(creator, false) + ",\"entries\":[")) return false;
    bool first = true;
    for (const auto& record : records) {
        if (!record) continue;
        // The comma depends on whether an entry was already written, not on the loop index, so a
        // skipped null record at the front adds no stray comma.
        std::string entry = first ? std::string() : std::string(",");
        entry += QuorvelJSONOutput::encode(harEntry(*record), false);
        first = false;
        if (!write(entry)) return false;
    }
    // The result of the closing write is the function's result.
    return write("],\"pages\":[],\"version\":\"1.2\"}}");
}

} // namespace quorvel
