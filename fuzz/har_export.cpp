// HAR export: one logged exchange, with whatever bytes a client, an origin and the rules put in
// it, as a HAR entry. The document is written as the exporters write it (invalid UTF-8
// replaced) and read back: it must parse, carry HAR 1.2's required fields with their types,
// give every timing as -1 or a duration, and give back each body byte for byte (as text, or
// base64 where it is not UTF-8).
//
// Input: a 24-byte prefix of numbers (kind, status, timings, start, flags), then method, URL,
// request header lines, request body, reason, response header lines, response body, app,
// error text and rule lines ("type text"), separated by NUL bytes.
#include <openssl/evp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/HARExport.hpp"
#include "VarnockCore/Text.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;
using nlohmann::json;

namespace {

// The prefix is read as byte 0 kind, bytes 1–2 status, bytes 3–12 five two-byte timings, bytes
// 13–18 start time, byte 19 flags, byte 20 outcome, bytes 21–22 transferred byte counts and byte
// 23 the body cap, which adds up to 24.
constexpr size_t prefixSize = 24;

// Each line is cut at its first colon. The value keeps any space after the colon, so "A: b" gives
// name "A" and value " b". A line without a colon becomes a name with an empty value.
HTTPHeaders headerLines(const std::string& text) {
    HTTPHeaders headers;
    for (const auto& line : text::splitLines(text)) {
        const size_t colon = line.find(':');
        headers.add(line.substr(0, colon), colon == std::string::npos ? std::string() : line.substr(colon + 1));
    }
    return headers;
}

std::string fromBase64(const std::string& text) {
    // Every four base64 characters yield at most three bytes, and the extra three give slack for a
    // short final group. For example, "QQ==" needs 3 bytes here.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // EVP_DecodeBlock returns -1 on malformed input, so a bad base64 text from the exporter stops
    // the run here.
    FUZZ_CHECK(written >= 0);
    out.resize(size_t(written));
    // EVP_DecodeBlock keeps the zero bytes the padding stands for.
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    // Tracing "QQ==": the decoder writes "A\0\0", and two padding characters trim it back to "A".
    out.resize(out.size() - padding);
    return out;
}

// A body as exported: the text, decoded when it is base64.
void checkBody(const json& holder, const char* encodingKey, const ExchangeBody& body) {
    // json::value returns the default when the key is absent. So a missing encoding key means the
    // text must equal the body bytes exactly.
    const std::string text = holder.value("text", std::string());
    const std::string encoding = holder.value(encodingKey, std::string());
    if (encoding.empty()) FUZZ_CHECK(text == body.data);
    else FUZZ_CHECK(encoding == "base64" && fromBase64(text) == body.data);
}

void checkNameValueList(const json& list) {
    FUZZ_CHECK(list.is_array());
    for (const auto& item : list)
        FUZZ_CHECK(item.is_object() && item["name"].is_string() && item["value"].is_string());
}

void checkHeaders(const json& list, const HTTPHeaders& headers) {
    checkNameValueList(list);
    // The counts must always match. Names and values are compared only when valid UTF-8, because
    // the dump replaces invalid bytes and such a field cannot come back unchanged.
    FUZZ_CHECK(list.size() == headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto& field = headers.fields()[i];
        if (text::isValidUTF8(field.name)) FUZZ_CHECK(list[i]["name"] == field.name);
        if (text::isValidUTF8(field.value)) FUZZ_CHECK(list[i]["value"] == field.value);
    }
}

int64_t timing(const uint8_t* bytes) {
    const uint16_t raw = uint16_t(bytes[0] << 8 | bytes[1]);
    // Two big-endian bytes form the raw value, and 0xffff becomes -1. Any other value is scaled by
    // 997, so the largest duration is 65534 × 997 = 65,337,398.
    return raw == 0xffff ? -1 : int64_t(raw) * 997;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < prefixSize) return 0;
    const uint8_t* numbers = data;
    auto parts = fuzz::segments(data + prefixSize, size - prefixSize, 10);

    auto record = std::make_shared<ExchangeRecord>();
    // Modulo keeps the kind within the first four enumerators and the status within 0–999.
    record->kind = ExchangeKind(numbers[0] % 4);
    record->status = int(uint16_t(numbers[1] << 8 | numbers[2]) % 1000);
    record->timings = {timing(numbers + 3), timing(numbers + 5), timing(numbers + 7), timing(numbers + 9),
                       timing(numbers + 11)};
    // Wall-clock starts from 1970 to the end of year 9999.
    uint64_t start = 0;
    // Six big-endian bytes reach at most 281,474,976,710,655, which is larger than the bound
    // below. So the modulo folds such values back into range.
    for (int i = 0; i < 6; ++i) start = start << 8 | numbers[13 + i];
    record->startedAt = int64_t(start % 253402300800000ull);
    const uint8_t flags = numbers[19];
    record->localAnswer = flags & 1;
    record->rulesApplied = flags & 2;
    record->outcome = ExchangeOutcome(numbers[20] % 7);
    record->bytesUp = numbers[21];
    record->bytesDown = numbers[22];
    // The cap runs from 1 to 256 and is passed to both body appends.
    const size_t cap = 1 + numbers[23];

    record->method = parts[0];
    record->url = parts[1];
    record->requestHeaders = headerLines(parts[2]);
    record->requestBody.append(parts[3], cap);
    record->reason = parts[4];
    record->responseHeaders = headerLines(parts[5]);
    // Flag bit 4 gives the client its own response header list: the origin's lines plus one rule
    // header. The response check below then compares against that list.
    if (flags & 4) record->clientResponseHeaders = headerLines(parts[5] + "\nx-quorvel-rule: proxy=active");
    record->responseBody.append(parts[6], cap);
    // The app is set only with flag bit 8. The same text is always passed to harDocument as its
    // second argument.
    if (flags & 8) record->app = parts[7];
    record->error = parts[8];
    for (const auto& line : text::splitLines(parts[9])) {
        const size_t space = line.find(' ');
        // Each rule line is split at its first space into two texts. Flag bit 16 fills the third
        // field with "group".
        record->rules.push_back({line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1),
                                 flags & 16 ? "group" : ""});
    }

    // The list holds the record and a null pointer, and the checks below still expect exactly one
    // entry.
    const json written = harDocument({record, nullptr}, parts[7]);
    const std::string text = written.dump(2, ' ', false, json::error_handler_t::replace);
    // Parsing without exceptions marks a failed parse as discarded instead of throwing.
    const json document = json::parse(text, nullptr, false);
    FUZZ_CHECK(!document.is_discarded());

    const json& log = document["log"];
    FUZZ_CHECK(log["version"] == "1.2" && log["creator"]["name"].is_string() && log["creator"]["version"].is_string());
    FUZZ_CHECK(log["entries"].is_array() && log["entries"].size() == 1);
    const json& entry = log["entries"][0];

    static const std::regex dateTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    FUZZ_CHECK(entry["startedDateTime"].is_string() &&
               std::regex_match(entry["startedDateTime"].get<std::string>(), dateTime));
    // The total time must be a non-negative number even when some phases are -1.
    FUZZ_CHECK(entry["time"].is_number() && entry["time"].get<double>() >= 0);
    FUZZ_CHECK(entry["cache"].is_object());
    const json& timings = entry["timings"];
    for (const char* phase : {"blocked", "dns", "connect", "send", "wait", "receive", "ssl"}) {
        FUZZ_CHECK(timings[phase].is_number());
        const double value = timings[phase].get<double>();
        FUZZ_CHECK(value == -1 || (value >= 0 && std::isfinite(value)));
    }

    const json& request = entry["request"];
    FUZZ_CHECK(request["method"].is_string() && request["url"].is_string() && request["httpVersion"].is_string());
    FUZZ_CHECK(request["cookies"].is_array() && request["headersSize"].is_number() && request["bodySize"].is_number());
    checkHeaders(request["headers"], record->requestHeaders);
    checkNameValueList(request["queryString"]);
    for (const auto& pair : request["queryString"])
        FUZZ_CHECK(pair["name"].get<std::string>().find_first_of("&#") == std::string::npos);
    if (record->kind == ExchangeKind::tunnel) {
        const std::string url = request["url"];
        FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
    }
    // postData must appear exactly when the request body holds bytes.
    if (record->requestBody.size > 0) {
        const json& postData = request["postData"];
        FUZZ_CHECK(postData["mimeType"].is_string() && postData["text"].is_string());
        checkBody(postData, "_encoding", record->requestBody);
    } else {
        FUZZ_CHECK(!request.contains("postData"));
    }

    const json& response = entry["response"];
    FUZZ_CHECK(response["status"].is_number_integer() && response["statusText"].is_string());
    FUZZ_CHECK(response["httpVersion"].is_string() && response["cookies"].is_array());
    FUZZ_CHECK(response["redirectURL"].is_string() && response["headersSize"].is_number() &&
               response["bodySize"].is_number());
    checkHeaders(response["headers"],
                 record->clientResponseHeaders.empty() ? record->responseHeaders : record->clientResponseHeaders);
    const json& content = response["content"];
    FUZZ_CHECK(content["size"].is_number() && content["mimeType"].is_string());
    checkBody(content, "encoding", record->responseBody);
    // The error is compared only when it is valid UTF-8. An absent _error reads as empty, so an
    // empty error passes either way.
    if (text::isValidUTF8(record->error)) FUZZ_CHECK(entry.value("_error", std::string()) == record->error);
    return 0;
}
