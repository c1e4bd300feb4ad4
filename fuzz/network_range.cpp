// Allow-lists of client networks: one CIDR text, and a typed list. Whatever parses must print
// canonically, read back to itself, and contain its own network address; a list holds at most
// its limit of networks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VarnockCore/DeviceAccess.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto range = NetworkRange::tryParse(text)) {
        FUZZ_CHECK(text.size() <= NetworkRange::maximumTextLength);
        FUZZ_CHECK(range->prefixLength <= 128);
        FUZZ_CHECK(!range->isIPv4 || range->prefixLength >= 96);
        const std::string canonical = range->text();
        auto again = NetworkRange::tryParse(canonical);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *range);
        FUZZ_CHECK(range->contains(range->address));
    }
    try {
        auto list = parseNetworkList(text);
        FUZZ_CHECK(list.size() <= DeviceAccess::maximumNetworks);
        for (const auto& item : list) FUZZ_CHECK(NetworkRange::tryParse(item).has_value());
    } catch (const DeviceAccessError&) {
    }
    return 0;
}
