#pragma once

// Breakpoints: a matching request (before it goes upstream) or response (before it goes to the
// client) is held until someone looks at it, maybe changes it, and lets it go on or aborts it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VarnockCore/Uuid.hpp"

namespace quorvel {

/// A breakpoint value that cannot be stored or used; what() is the user-facing message.
class BreakpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where an exchange is held: its request after the rules decided it, its response after the
/// response-stage rules, or both.
enum class BreakpointStage { request, response, both };

std::string_view breakpointStageName(BreakpointStage stage);
/// "request", "response" or "both" (ASCII case ignored); nothing otherwise.
std::optional<BreakpointStage> parseBreakpointStage(std::string_view text);

/// One breakpoint rule. Texts are kept as typed; matching trims them.
struct BreakpointRule {
    Uuid id = Uuid::random();
    /// Text searched for in the request URL, ignoring case.
    std::string urlContains;
    /// Methods separated as a forwarding row's; empty means every method.
    std::string methods;
    BreakpointStage stage = BreakpointStage::request;
    bool isEnabled = true;

    static constexpr size_t maximumTextLength = 2048;

    /// Enabled, the URL text in `url` ignoring case, the method among the tokens (if any), and
    /// the rule holds at `stage` (request or response).
    bool matches(std::string_view url, std::string_view method, BreakpointStage stage) const;
    /// No URL text and no methods.
    bool isEmptyDraft() const;

    friend bool operator==(const BreakpointRule&, const BreakpointRule&) = default;
};

/// The first rule, in list order, that holds `url`/`method` at `stage`; nullptr when none does.
const BreakpointRule* firstBreakpointMatch(const std::vector<BreakpointRule>& rules, std::string_view url,
                                           std::string_view method, BreakpointStage stage);

/// The master switch and how long an exchange stays held.
struct BreakpointSettings {
    /// "断点": off by default, so rules can stay defined without holding anything.
    bool enabled = false;
    /// A held exchange goes on unchanged after this long.
    uint32_t timeoutSeconds = 300;

    static constexpr uint32_t minimumTimeoutSeconds = 1;
    static constexpr uint32_t maximumTimeoutSeconds = 24 * 3600;

    friend bool operator==(const BreakpointSettings&, const BreakpointSettings&) = default;
};

/// At most this many rules.
inline constexpr size_t kMaximumBreakpointRules = 256;

/// Trimmed texts, empty drafts dropped, enabled rules with URL text; texts valid UTF-8 without
/// control characters and within their limits. Throws BreakpointError.
std::vector<BreakpointRule> normalizedBreakpointRules(const std::vector<BreakpointRule>& rules);
/// The timeout within its limits. Throws BreakpointError.
BreakpointSettings normalizedBreakpointSettings(const BreakpointSettings& settings);

void to_json(nlohmann::json& j, const BreakpointRule& rule);
/// "methods", "stage" and "isEnabled" may be absent; "id" and "urlContains" are required.
void from_json(const nlohmann::json& j, BreakpointRule& rule);
void to_json(nlohmann::json& j, const BreakpointSettings& settings);
/// Missing keys keep their defaults; a wrong type throws.
void from_json(const nlohmann::json& j, BreakpointSettings& settings);

} // namespace quorvel
