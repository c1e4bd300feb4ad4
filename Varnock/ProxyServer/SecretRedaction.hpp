#pragma once

// Credentials in recorded traffic (HAR files, `log show`, answers to an agent) are replaced with
// a marker unless the caller asks to keep them: a shared HAR must not carry a session.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

/// What a redacted value becomes.
inline constexpr const char* redactionMarker = "[redacted]";

/// Whether a header (any letter case) carries a credential: Authorization, Proxy-Authorization,
/// Cookie, Set-Cookie and the usual token and key headers.
bool isCredentialHeader(std::string_view name);

/// Replaces, anywhere in `document` (a HAR document, an exchange as `log show` prints it, a list
/// of summaries): the value of every {name, value} pair named by isCredentialHeader, the value of
/// every cookie in a `cookies` list, and the password of every URL in a `url` member. Returns
/// how many values were replaced.
size_t redactCredentials(nlohmann::json& document);

} // namespace quorvel
