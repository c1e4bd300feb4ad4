#pragma once
// Placeholder: the CORS and mock rule types are filled in by the rule engine.
namespace quorvel {
struct CORSConfiguration {
    bool operator==(const CORSConfiguration&) const = default;
};
struct MockRule {
    bool operator==(const MockRule&) const = default;
};
} // namespace quorvel
