/*
 * Searches and compares logged exchanges. exchangeMatchesSearch checks the URL and then, by scope,
 * the four header lists and the stored body bytes, using an ASCII case-insensitive substring test.
 * compareExchangeJSON works on the JSON form of two exchanges. It compares a few head fields
 * directly, compares headers as maps keyed by lower-cased name, and compares each body either
 * structurally as parsed JSON through collect or as plain text. Every list of differences is
 * bounded by maximumDifferences and marked truncated when the bound is hit.
 */
#include "Varnock/ProxyServer/ExchangeWorkbench.hpp"

#include <algorithm>
#include <map>

namespace quorvel {

// MARK: Search

std::optional<ExchangeSearchScope> parseExchangeSearchScope(std::string_view text) {
    // Matching is exact and case-sensitive.
    if (text == "headers") return ExchangeSearchScope::headers;
    if (text == "bodies") return ExchangeSearchScope::bodies;
    if (text == "all") return ExchangeSearchScope::all;
    return std::nullopt;
}

namespace {

// Lowers ASCII only, independent of the C locale; non-ASCII bytes compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char x, char y) { return lower(x) == lower(y); });
    return it != haystack.end();
}

bool headersContain(const HTTPHeaders& headers, std::string_view text) {
    for (const auto& field : headers)
        if (containsIgnoringCase(field.name, text) || containsIgnoringCase(field.value, text)) return true;
    return false;
}

} // namespace

bool exchangeMatchesSearch(const ExchangeRecord& record, std::string_view text, ExchangeSearchScope scope) {
    // An empty text or a URL match wins before any scope check, so the URL is searched in every
    // scope.
    if (text.empty() || containsIgnoringCase(record.url, text)) return true;
    if (scope != ExchangeSearchScope::bodies) {
        // Headers as received and as passed on, for both request and response, are all searched.
        for (const auto* headers : {&record.requestHeaders, &record.forwardedRequestHeaders, &record.responseHeaders,
                                    &record.clientResponseHeaders})
            if (headersContain(*headers, text)) return true;
    }
    if (scope != ExchangeSearchScope::headers) {
        // Body bytes are searched as stored, without undoing any content encoding.
        if (containsIgnoringCase(record.requestBody.data, text) || containsIgnoringCase(record.responseBody.data, text))
            return true;
    }
    return false;
}

// MARK: Compare

namespace {

/// Past this depth two values are compared whole: a hostile body cannot exhaust the stack.
constexpr int maximumDepth = 64;

// Escapes per JSON Pointer: '~' becomes ~0 and '/' becomes ~1, so the key "a/b~" gives "a~1b~0".
std::string escapePointer(const std::string& key) {
    std::string escaped;
    for (char c : key) {
        if (c == '~') escaped += "~0";
        else if (c == '/') escaped += "~1";
        else escaped += c;
    }
    return escaped;
}

void collect(const nlohmann::json& a, const nlohmann::json& b, const std::string& path, int depth, size_t limit,
             nlohmann::json& out, bool& truncated) {
    // Equal subtrees return at once, and so does every call after the limit was reached; the
    // whole-value comparison at each level stops descent into equal branches.
    if (truncated || a == b) return;
    auto note = [&](const nlohmann::json& left, const nlohmann::json& right) {
        if (out.size() >= limit) {
            truncated = true;
            return;
        }
        out.push_back({{"path", path.empty() ? "/" : path}, {"a", left}, {"b", right}});
    };
    // Scalars, values of different types, and anything at maximumDepth are reported whole at the
    // current path; the root path is shown as "/".
    if (depth >= maximumDepth || a.type() != b.type() || (!a.is_object() && !a.is_array())) {
        note(a, b);
        return;
    }
    if (a.is_object()) {
        // Keys of a are taken in a's order, followed by the keys only b has, so each key is
        // visited once.
        std::vector<std::string> keys;
        for (const auto& item : a.items()) keys.push_back(item.key());
        for (const auto& item : b.items())
            if (!a.contains(item.key())) keys.push_back(item.key());
        for (const auto& key : keys) {
            const std::string child = path + "/" + escapePointer(key);
            auto left = a.find(key), right = b.find(key);
            // A key missing on one side is recorded with null for that side under the child's
            // path; note is not used here because it records the parent's path.
            if (left == a.end()) {
                out.size() >= limit ? void(truncated = true)
                                    : out.push_back({{"path", child}, {"a", nullptr}, {"b", *right}});
            } else if (right == b.end()) {
                out.size() >= limit ? void(truncated = true)
                                    : out.push_back({{"path", child}, {"a", *left}, {"b", nullptr}});
            } else {
                collect(*left, *right, child, depth + 1, limit, out, truncated);
            }
            if (truncated) return;
        }
        return;
    }
    // Arrays are compared index by index, and extra elements on the longer side are recorded
    // against null. For example, [1,2] against [1,2,3] gives one entry, /2, with a null and b 3.
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < std::max(a.size(), b.size()) && !truncated; ++i) {
        const std::string child = path + "/" + std::to_string(i);
        if (i < common) {
            collect(a[i], b[i], child, depth + 1, limit, out, truncated);
        } else if (out.size() >= limit) {
            truncated = true;
        } else {
            out.push_back({{"path", child}, {"a", i < a.size() ? a[i] : nlohmann::json()},
                           {"b", i < b.size() ? b[i] : nlohmann::json()}});
        }
    }
}

/// Headers as {lower-cased name: values joined by ", "}.
std::map<std::string, std::string> headerMap(const nlohmann::json& headers) {
    // Fields that are not objects are skipped. Repeated names, in any case, merge in order:
    // "Accept: a" then "accept: b" become {"accept": "a, b"}.
    std::map<std::string, std::string> map;
    if (!headers.is_array()) return map;
    for (const auto& field : headers) {
        if (!field.is_object()) continue;
        std::string name = field.value("name", std::string());
        for (auto& c : name) c = lower(c);
        std::string value = field.value("value", std::string());
        auto [it, inserted] = map.emplace(name, value);
        if (!inserted) it->second += ", " + value;
    }
    return map;
}

void compareHeaders(const nlohmann::json& a, const nlohmann::json& b, const std::string& path, nlohmann::json& out,
                    bool& truncated) {
    // A name on only one side leaves the other side as a default json, which is null. The std::map
    // yields the names sorted.
    auto left = headerMap(a), right = headerMap(b);
    std::map<std::string, std::pair<nlohmann::json, nlohmann::json>> all;
    for (const auto& [name, value] : left) all[name].first = value;
    for (const auto& [name, value] : right) all[name].second = value;
    for (const auto& [name, values] : all) {
        if (values.first == values.second) continue;
        // The limit is the shared maximumDifferences, counted over the list that already holds the
        // head differences and any earlier header differences.
        if (out.size() >= maximumDifferences) {
            truncated = true;
            return;
        }
        out.push_back({{"path", path + "/" + escapePointer(name)}, {"a", values.first}, {"b", values.second}});
    }
}

// A missing key at either level, or a value that is not an object, yields the static null, so
// callers can chain lookups without checks.
const nlohmann::json& at(const nlohmann::json& json, const char* first, const char* second = nullptr) {
    static const nlohmann::json null;
    auto it = json.find(first);
    if (it == json.end()) return null;
    if (!second) return *it;
    auto inner = it->find(second);
    return inner == it->end() ? null : *inner;
}

nlohmann::json compareBodies(const nlohmann::json& a, const nlohmann::json& b) {
    // A body marked base64 on either side is treated as binary, and only equality of the stored
    // texts is reported.
    const bool binary = a.value("encoding", std::string()) == "base64" || b.value("encoding", std::string()) == "base64";
    const std::string left = a.value("text", std::string()), right = b.value("text", std::string());
    nlohmann::json result = {{"equal", left == right}};
    if (a.value("cut", false) || b.value("cut", false)) result["cut"] = true;
    // Both texts must be non-empty and both must parse for a JSON comparison; otherwise the plain
    // text equality stands.
    if (!binary && !left.empty() && !right.empty()) {
        auto leftJSON = nlohmann::json::parse(left, nullptr, false), rightJSON = nlohmann::json::parse(right, nullptr, false);
        if (!leftJSON.is_discarded() && !rightJSON.is_discarded()) {
            result["format"] = "json";
            // Equal as JSON even when spacing or key order differ.
            result["equal"] = leftJSON == rightJSON;
            bool truncated = false;
            result["differences"] = jsonDifferences(leftJSON, rightJSON, maximumDifferences, truncated);
            if (truncated) result["truncated"] = true;
            return result;
        }
    }
    result["format"] = binary ? "binary" : "text";
    // Differing texts are included whole in the result; binary ones are not.
    if (!binary && left != right) {
        result["a"] = left;
        result["b"] = right;
    }
    return result;
}

} // namespace

nlohmann::json jsonDifferences(const nlohmann::json& a, const nlohmann::json& b, size_t limit, bool& truncated) {
    // truncated is only ever set, never cleared, so the caller must pass it in as false.
    auto out = nlohmann::json::array();
    collect(a, b, "", 0, limit, out, truncated);
    return out;
}

nlohmann::json compareExchangeJSON(const nlohmann::json& a, const nlohmann::json& b) {
    auto differences = nlohmann::json::array();
    bool truncated = false;
    // Head fields are pushed without checking the limit; there are only five of them.
    auto field = [&](const char* path, const nlohmann::json& left, const nlohmann::json& right) {
        if (left != right) differences.push_back({{"path", path}, {"a", left}, {"b", right}});
    };
    // method, url, status, reason and outcome are read from the top level of each exchange's JSON.
    field("/request/method", at(a, "method"), at(b, "method"));
    field("/request/url", at(a, "url"), at(b, "url"));
    field("/response/status", at(a, "status"), at(b, "status"));
    field("/response/reason", at(a, "reason"), at(b, "reason"));
    field("/outcome", at(a, "outcome"), at(b, "outcome"));
    compareHeaders(at(a, "request", "headers"), at(b, "request", "headers"), "/request/headers", differences, truncated);
    // What the client got: the proxy's own headers and rules' changes included.
    auto answerHeaders = [](const nlohmann::json& json) -> const nlohmann::json& {
        const auto& sent = at(json, "response", "clientHeaders");
        // clientHeaders is used when it is a non-empty array; otherwise the received response
        // headers are used.
        return sent.is_array() && !sent.empty() ? sent : at(json, "response", "headers");
    };
    compareHeaders(answerHeaders(a), answerHeaders(b), "/response/headers", differences, truncated);
    auto requestBody = compareBodies(at(a, "request", "body"), at(b, "request", "body"));
    auto responseBody = compareBodies(at(a, "response", "body"), at(b, "response", "body"));
    // equal requires no head or header differences and both bodies equal. JSON bodies that differ
    // only in spacing or key order still count as equal.
    nlohmann::json result = {
        {"a", at(a, "id")},
        {"b", at(b, "id")},
        {"equal", differences.empty() && requestBody["equal"].get<bool>() && responseBody["equal"].get<bool>()},
        {"differences", std::move(differences)},
        {"requestBody", std::move(requestBody)},
        {"responseBody", std::move(responseBody)},
    };
    if (truncated) result["truncated"] = true;
    return result;
}

} // namespace quorvel
