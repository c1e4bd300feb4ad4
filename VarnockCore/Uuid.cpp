/*
 * Creates, parses and prints 128-bit identifiers held as 16 bytes. random() fills them from a
 * per-thread 64-bit Mersenne Twister and sets the version-4 and variant bits. parse() and string()
 * convert the 8-4-4-4-12 hex form, and the JSON functions carry that text form.
 */
#include "VarnockCore/Uuid.hpp"

#include <random>

#include "VarnockCore/HexDigits.hpp"

namespace quorvel {
namespace {

std::mt19937_64& generator() {
    // Seeded per thread from the system's entropy source.
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

} // namespace

Uuid Uuid::random() {
    std::array<uint8_t, 16> bytes{};
    auto& engine = generator();
    const uint64_t high = engine(), low = engine();
    // Big-endian: the top byte of high becomes bytes[0], and the top byte of low becomes bytes[8].
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(high >> (56 - 8 * i));
        bytes[static_cast<std::size_t>(8 + i)] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
    // Keeps the low nibble and sets the high nibble to 4.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    // Sets the top two bits to 10 and keeps the other six.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Dashes sit at offsets 8, 13, 18 and 23. The 32 digits between them fill exactly 16
        // bytes, and each group has an even length, so text[i + 1] never passes the end.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

void to_json(nlohmann::json& j, const Uuid& id) { j = id.string(); }

void from_json(const nlohmann::json& j, Uuid& id) {
    if (!j.is_string())
        throw nlohmann::json::type_error::create(302, "UUID must be a string, not " + std::string(j.type_name()), &j);
    const auto parsed = Uuid::parse(j.get_ref<const std::string&>());
    if (!parsed)
        throw nlohmann::json::other_error::create(
            501, "invalid UUID text \"" + j.get_ref<const std::string&>() + "\"", &j);
    id = *parsed;
}

} // namespace quorvel
