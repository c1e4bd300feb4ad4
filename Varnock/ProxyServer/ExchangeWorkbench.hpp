#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

/// Where a search looks: header names and values (request and response, as received and as
/// passed on), bodies (the bytes the log holds, so within its caps), or both. The URL is
/// always searched.
enum class ExchangeSearchScope { headers, bodies, all };

/// "headers", "bodies" or "all"; nothing for anything else.
std::optional<ExchangeSearchScope> parseExchangeSearchScope(std::string_view text);

/// Whether `record` holds `text` (ignoring ASCII case) where `scope` says. An empty text
/// matches everything.
bool exchangeMatchesSearch(const ExchangeRecord& record, std::string_view text, ExchangeSearchScope scope);

/// Compares two exchanges in their full JSON form (`exchangeRecordJSON` with bodies):
///   {"a": idA, "b": idB, "equal": bool,
///    "differences": [{"path": "/request/method", "a": …, "b": …}, …],   heads: method, url,
///                    status, reason, outcome, headers by lower-cased name (null where absent)
///    "requestBody"/"responseBody": {"format": "json"|"text"|"binary", "equal": bool,
///                    "differences": [{"path": JSON pointer, "a", "b"}] (json),
///                    "a"/"b": the texts (text, when they differ)}}
/// Each list stops at `maximumDifferences` entries ("truncated": true then).
nlohmann::json compareExchangeJSON(const nlohmann::json& a, const nlohmann::json& b);

/// The structural differences between two JSON values as JSON-pointer paths, depth-first; at
/// most `limit` entries (`truncated` set when more were found).
nlohmann::json jsonDifferences(const nlohmann::json& a, const nlohmann::json& b, size_t limit, bool& truncated);

/// The most entries one list of differences holds.
constexpr size_t maximumDifferences = 1000;

} // namespace quorvel
