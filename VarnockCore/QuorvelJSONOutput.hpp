#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

/// The document a command prints when it succeeds: {"ok":true,"data":…[,"message":…]}.
template <typename Payload = nlohmann::json>
struct QuorvelSuccessResponse {
    bool ok = true;
    Payload data;
    /// Left out of the document when absent.
    std::optional<std::string> message;

    explicit QuorvelSuccessResponse(Payload payload, std::optional<std::string> note = std::nullopt)
        : data(std::move(payload)), message(std::move(note)) {}
};

template <typename Payload>
void to_json(nlohmann::json& j, const QuorvelSuccessResponse<Payload>& response) {
    j = nlohmann::json::object();
    j["ok"] = response.ok;
    j["data"] = response.data;
    if (response.message) j["message"] = *response.message;
}

/// The document a command prints when it fails: {"ok":false,"error":{"code","message","details"}}.
struct QuorvelErrorResponse {
    struct ErrorBody {
        /// Machine-readable, stable, lower case (e.g. "invalid_json").
        std::string code;
        /// Human-readable.
        std::string message;
        /// Extra facts; written as an empty object when there are none.
        std::map<std::string, std::string> details;
    };

    bool ok = false;
    ErrorBody error;

    QuorvelErrorResponse(std::string code, std::string message, std::map<std::string, std::string> details)
        : error{std::move(code), std::move(message), std::move(details)} {}
};

void to_json(nlohmann::json& j, const QuorvelErrorResponse::ErrorBody& body);
void to_json(nlohmann::json& j, const QuorvelErrorResponse& response);

/// Turns envelopes and payloads into the text a command prints.
struct QuorvelJSONOutput {
    /// Pretty-printed with keys sorted, or compact. Invalid UTF-8 in strings is replaced by
    /// U+FFFD; throws the JSON writer's error for a value it cannot write.
    static std::string encode(const nlohmann::json& value, bool pretty);

    template <typename T>
    static std::string encode(const T& value, bool pretty) {
        return encode(nlohmann::json(value), pretty);
    }
};

/// Whether arrays and objects in a JSON text nest deeper than `maximumDepth`. Counted on the
/// text, before parsing: a parsed value is printed, copied and destroyed recursively.
bool jsonNestsDeeperThan(std::string_view text, size_t maximumDepth);

} // namespace quorvel
