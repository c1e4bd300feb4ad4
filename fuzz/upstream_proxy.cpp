// The upstream proxy settings: proxy URLs, their masking and the no-proxy match. The input is
// cut at NUL bytes into a URL, a host and no-proxy entries (one per line).
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "VarnockCore/Text.hpp"
#include "VarnockCore/UpstreamSettings.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 3);
    const std::string& url = parts[0];
    const std::string& host = parts[1];
    const std::vector<std::string> noProxy = text::splitLines(parts[2]);

    // Masking leaves a URL without user information unchanged.
    if (url.find('@') == std::string::npos) FUZZ_CHECK(maskedProxyURL(url) == url);
    try {
        UpstreamProxyAddress address = parseUpstreamProxyURL(url);
        FUZZ_CHECK(!address.host.empty() && address.port != 0);
        FUZZ_CHECK(url.find('@') == std::string::npos);
        // The stored form reads back as the same address.
        FUZZ_CHECK(parseUpstreamProxyURL("http://" + address.hostPort()) == address);
        UpstreamProxySetting setting{UpstreamProxySetting::Mode::explicitProxy, url, noProxy};
        auto normalized = normalizedUpstreamProxy(setting);
        FUZZ_CHECK(normalizedUpstreamProxy(normalized) == normalized);
        auto chosen = upstreamProxyFor(host, normalized, std::nullopt);
        if (chosen) FUZZ_CHECK(*chosen == address && !isLoopbackHostName(host));
    } catch (const UpstreamSettingsError&) {
        // Refused: the messages are checked in the unit tests.
    }
    if (isLoopbackHostName(host)) FUZZ_CHECK(bypassesUpstreamProxy(host, noProxy));
    // An address range that is accepted holds its own network address.
    for (const auto& entry : noProxy) {
        const auto slash = entry.find('/');
        if (slash != std::string::npos && !noProxyEntryProblem(entry))
            FUZZ_CHECK(bypassesUpstreamProxy(entry.substr(0, slash), {entry}));
    }
    return 0;
}
