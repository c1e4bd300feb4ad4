#include "Varnock/ProxyServer/SecretRedaction.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quorvel {

namespace {

using nlohmann::json;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? char(x + 32) : x) == (y >= 'A' && y <= 'Z' ? char(y + 32) : y);
           });
}

// "http://user:secret@host/" keeps the user and loses the password; "http://token@host/"
// loses the token (a user name alone is often the credential).
bool redactURL(std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const size_t authority = scheme + 3;
    const size_t end = url.find_first_of("/?#", authority);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return false;
    const size_t colon = url.find(':', authority);
    const size_t start = colon != std::string::npos && colon < at ? colon + 1 : authority;
    if (std::string_view(url).substr(start, at - start) == redactionMarker) return false;
    url.replace(start, at - start, redactionMarker);
    return true;
}

size_t redactValue(json& pair) {
    auto value = pair.find("value");
    if (value == pair.end() || !value->is_string() || *value == redactionMarker) return 0;
    *value = redactionMarker;
    return 1;
}

size_t walk(json& node, int depth) {
    // Our documents nest a few levels; the bound keeps a hostile one from exhausting the stack.
    if (depth > 64) return 0;
    size_t replaced = 0;
    if (node.is_object()) {
        auto name = node.find("name");
        if (name != node.end() && name->is_string() && isCredentialHeader(name->get_ref<const std::string&>()))
            replaced += redactValue(node);
        for (auto it = node.begin(); it != node.end(); ++it) {
            if (it.key() == "cookies" && it->is_array()) {
                for (auto& cookie : *it)
                    if (cookie.is_object()) replaced += redactValue(cookie);
            } else if (it.key() == "url" && it->is_string()) {
                replaced += redactURL(it->get_ref<std::string&>()) ? 1 : 0;
            } else if (it->is_structured()) {
                replaced += walk(*it, depth + 1);
            }
        }
    } else if (node.is_array()) {
        for (auto& element : node) replaced += walk(element, depth + 1);
    }
    return replaced;
}

} // namespace

bool isCredentialHeader(std::string_view name) {
    static constexpr std::array<std::string_view, 15> names = {
        "authorization",  "proxy-authorization", "cookie",          "set-cookie",     "set-cookie2",
        "x-api-key",      "api-key",             "x-auth-token",    "x-access-token", "x-csrf-token",
        "x-xsrf-token",   "x-amz-security-token", "x-goog-api-key", "x-session-token", "x-refresh-token"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsIgnoringCase(n, name); });
}

size_t redactCredentials(nlohmann::json& document) { return walk(document, 0); }

} // namespace quorvel
