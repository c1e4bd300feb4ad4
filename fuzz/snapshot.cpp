// Snapshot documents: decoding, normalisation and encoding. Normalising twice must equal
// normalising once, and a normalised snapshot must survive its own JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorvelConfigurationSnapshot snapshot;
    try {
        snapshot = decodeSnapshot(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const QuorvelSnapshotDecodingError&) {
        return 0;
    }
    QuorvelConfigurationSnapshot once;
    try {
        once = QuorvelConfigurationValidator::normalizedSnapshot(snapshot);
    } catch (const std::runtime_error&) {
        return 0;  // refused with a message
    }
    const QuorvelConfigurationSnapshot twice = QuorvelConfigurationValidator::normalizedSnapshot(once);
    FUZZ_CHECK(twice == once);

    const std::string encoded = nlohmann::json(once).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const QuorvelConfigurationSnapshot decoded = decodeSnapshot(encoded);
    // Texts that are not UTF-8 come back with replacement characters, so only UTF-8 input
    // must round-trip exactly.
    if (nlohmann::json(once).dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) == encoded) {
        FUZZ_CHECK(decoded == once);
        for (size_t i = 0; i < once.headerRules.size(); ++i) FUZZ_CHECK(decoded.headerRules[i].id == once.headerRules[i].id);
    }
    return 0;
}
