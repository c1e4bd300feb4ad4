#pragma once
// Placeholder: the forwarding rule types are filled in by the rule engine.
namespace quorvel {
struct ForwardRuleGroup {
    bool operator==(const ForwardRuleGroup&) const = default;
};
} // namespace quorvel
