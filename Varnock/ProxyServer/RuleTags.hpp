#pragma once

#include <string_view>
#include <vector>

namespace quorvel {

/// What the engine says about a rule (or an engine step) that acted on an exchange: its type in
/// the traffic log, its item in the "x-quorvel-rule" debug header, and its label in the traffic
/// window.
struct RuleTag {
    std::string_view type;
    /// The debug item's name ("forward=<text>"); empty when the rule's text is the whole item,
    /// or, for an engine step, when it has no debug item.
    std::string_view debugItem;
    bool inDebugHeader;
    std::string_view label;
};

namespace RuleTags {
// In the order of the debug header's items.
inline constexpr RuleTag header{"header", "", true, "请求/响应头"};
inline constexpr RuleTag forward{"forward", "forward", true, "转发"};
inline constexpr RuleTag cors{"cors", "cors", true, "CORS"};
inline constexpr RuleTag mock{"mock", "mock", true, "MOCK"};
inline constexpr RuleTag local{"local", "local", true, "本地文件"};
inline constexpr RuleTag preflight{"preflight", "", false, "预检"};
inline constexpr RuleTag interception{"interception", "", false, "HTTPS 拦截"};
inline constexpr RuleTag tunnel{"tunnel", "", false, "隧道"};
inline constexpr RuleTag upstreamProxy{"upstreamProxy", "", false, "上游代理"};
inline constexpr RuleTag throttle{"throttle", "", false, "网络模拟"};
inline constexpr RuleTag breakpoint{"breakpoint", "", false, "断点"};

/// Every tag, in the order above.
const std::vector<RuleTag>& all();
/// The tag of a log type, or nullptr.
const RuleTag* ofType(std::string_view type);
} // namespace RuleTags

} // namespace quorvel
