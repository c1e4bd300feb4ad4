/*
 * Serializes the success and error envelopes to nlohmann JSON, turns JSON values into the printed
 * text, and measures array and object nesting on raw text so over-deep input can be refused before
 * it is parsed.
 */
#include "VarnockCore/QuorvelJSONOutput.hpp"

namespace quorvel {

void to_json(nlohmann::json& j, const QuorvelErrorResponse::ErrorBody& body) {
    j = nlohmann::json{{"code", body.code}, {"message", body.message}, {"details", nlohmann::json::object()}};
    // Details are added after the object is built, so an empty map still prints "details":{}
    // rather than null.
    for (const auto& [key, value] : body.details) j["details"][key] = value;
}

void to_json(nlohmann::json& j, const QuorvelErrorResponse& response) {
    j = nlohmann::json{{"ok", response.ok}, {"error", response.error}};
}

std::string QuorvelJSONOutput::encode(const nlohmann::json& value, bool pretty) {
    // nlohmann's objects keep their keys sorted, so pretty output is sorted at every level.
    return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool jsonNestsDeeperThan(std::string_view text, size_t maximumDepth) {
    size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Example: "[[1]]" with maximumDepth 1 reaches depth 2 at the second bracket and
            // returns true at once; brackets inside strings, even after escaped quotes, never
            // count.
            if (++depth > maximumDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace quorvel
