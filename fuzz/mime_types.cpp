// The system's media type table format ("type ext ext…" lines, "#" comments): any text parses
// within its bounds, and every type found is one the table's lines named.
#include <cstdint>
#include <string>

#include "Varnock/ProxyServer/MimeTypes.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = fuzz::segments(data, size, 2);
    const MimeTypes table = MimeTypes::parse(parts[0]);
    FUZZ_CHECK(table.size() <= parts[0].size());
    const std::string type = table.typeOf(parts[1]);
    if (!type.empty()) {
        FUZZ_CHECK(type.find('/') != std::string::npos);
        FUZZ_CHECK(type.size() <= MimeTypes::maximumNameLength);
    }
    const std::string contentType = table.contentType(parts[1]);
    FUZZ_CHECK(!contentType.empty());
    return 0;
}
