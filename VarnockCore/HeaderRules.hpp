#pragma once
// Placeholder: the header rule types are filled in by the rule engine.
namespace quorvel {
struct HTTPHeader {
    bool operator==(const HTTPHeader&) const = default;
};
} // namespace quorvel
