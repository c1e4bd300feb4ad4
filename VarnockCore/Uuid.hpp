#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

/// A 128-bit identifier of a rule record. Written as 8-4-4-4-12 upper-case hexadecimal digits,
/// read in either case.
class Uuid {
public:
    /// The nil UUID (all zero); use random() for identities.
    Uuid() = default;
    explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    /// A fresh random (version 4) UUID.
    static Uuid random();
    /// Parses the textual form (either case); nothing for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    /// The textual form in upper case.
    std::string string() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

/// Writes the upper-case text.
void to_json(nlohmann::json& j, const Uuid& id);
/// Reads a textual UUID; anything else throws nlohmann::json::type_error / other_error.
void from_json(const nlohmann::json& j, Uuid& id);

} // namespace quorvel

template <>
struct std::hash<quorvel::Uuid> {
    std::size_t operator()(const quorvel::Uuid& id) const noexcept {
        std::size_t h = 0;
        for (uint8_t b : id.bytes()) h = h * 131 + b;
        return h;
    }
};
