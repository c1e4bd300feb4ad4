// Destinations: "host:port" texts, request heads (absolute-form target or Host header), and the
// two absolute-URL parsers: the engine's lenient one for request targets and the forwarding
// rules' strict one for targets. Whatever the strict one accepts, the lenient one must read the
// same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Varnock/ProxyServer/Destination.hpp"
#include "VarnockCore/ForwardRules.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t defaultPort = uint16_t(data[0] << 8 | data[1]);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    try {
        Destination destination = Destination::fromHostPort(text, defaultPort);
        FUZZ_CHECK(!destination.host.empty());
        (void)destination.hostHeaderValue();
    } catch (const ProxyDestinationError& error) {
        FUZZ_CHECK(error.kind() == ProxyDestinationError::Kind::invalidHost);
        FUZZ_CHECK(error.text() == text);
    }

    for (bool asTarget : {true, false}) {
        HTTPRequestHead head;
        head.method = "GET";
        if (asTarget) head.uri = text;
        else head.headers.add("Host", text);
        try {
            Destination destination = Destination::fromHTTPHead(head, defaultPort);
            FUZZ_CHECK(!destination.host.empty());
        } catch (const ProxyDestinationError& error) {
            if (asTarget) FUZZ_CHECK(error.kind() == ProxyDestinationError::Kind::missingHost || error.text() == text);
        }
    }

    auto lenient = parseAbsoluteURL(text);
    if (lenient) {
        FUZZ_CHECK(!lenient->scheme.empty());
        FUZZ_CHECK(lenient->host.find_first_of(" \t\r\n") == std::string::npos);
        FUZZ_CHECK(lenient->path.find_first_of("?# \t\r\n") == std::string::npos);
    }
    // The engine refuses request targets with white space or control bytes on purpose; the two
    // parsers must agree on everything else.
    const bool plainText = std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
    try {
        RequestForwardTarget target(text, 1);
        FUZZ_CHECK(target.scheme == "http" || target.scheme == "https");
        if (!plainText) return 0;
        FUZZ_CHECK(lenient.has_value());
        FUZZ_CHECK(lenient->scheme == target.scheme);
        FUZZ_CHECK(lenient->host == target.host);
        FUZZ_CHECK(!lenient->portInvalid);
        FUZZ_CHECK(uint16_t(lenient->port.value_or(target.scheme == "https" ? 443 : 80)) == target.port);
        FUZZ_CHECK(lenient->path == target.pathPrefix);
        const std::string path = target.forwardedPath(text);
        FUZZ_CHECK(path.empty() || path.front() == '/' || path.front() == '?');
    } catch (const RequestForwardRuleError& error) {
        FUZZ_CHECK(error.kind() == RequestForwardRuleError::Kind::invalidTarget);
    }
    return 0;
}
