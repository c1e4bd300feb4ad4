// What the kernel and tools print about sockets: /proc/net/tcp and tcp6 rows, and `lsof -Fpcn`
// records, plus the browser helper names the resolver maps.
//
// Input: the first byte picks the parser, the next four the ports, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Varnock/Host/SocketOwnerLookup.hpp"
#include "Varnock/Host/SourceAppResolver.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint16_t localPort = uint16_t(data[1] << 8 | data[2]);
    const uint16_t remotePort = uint16_t(data[3] << 8 | data[4]);
    const std::string_view text(reinterpret_cast<const char*>(data + 5), size - 5);

    switch (data[0] % 3) {
    case 0: {
        size_t rows = 0;
        const std::optional<uint16_t> remote = (data[0] & 4) ? std::optional(remotePort) : std::nullopt;
        for (const auto& socket : parseProcNetTCP(text, localPort, remote, &rows)) {
            FUZZ_CHECK(socket.localPort == localPort);
            if (remote) FUZZ_CHECK(socket.remotePort == *remote);
        }
        for (const auto& socket : parseProcNetTCPListeners(text, localPort))
            FUZZ_CHECK(socket.localPort == localPort && socket.state == 10);
        break;
    }
    case 1:
        for (const auto& [owner, name] : SourceAppResolver::connectionOwners(text)) {
            FUZZ_CHECK(name.find('\n') == std::string::npos);
            FUZZ_CHECK(owner.command.find('\n') == std::string::npos);
        }
        break;
    case 2:
        if (auto name = SourceAppResolver::normalizedHelperName(text)) FUZZ_CHECK(!name->empty());
        break;
    }
    return 0;
}
