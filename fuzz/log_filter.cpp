// The log filter of `quorvelctl log list/follow/export`: a status class text, a URL text and an
// application text against a logged exchange's summary, as the summary arrives over the bus
// (written with invalid UTF-8 replaced, read back). The status class is 0–5 or nothing; the
// filter matches exactly when each of its parts does; a URL holding the text (ignoring ASCII
// case) always matches it; an exchange without an application never matches an application
// text.
//
// Input: a 3-byte prefix (status, whether an app is known), then the status class text, the URL
// text, the application text, the exchange's URL and its application, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "VarnockCore/Text.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;
using nlohmann::json;

namespace {

std::string asciiLowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    auto parts = fuzz::segments(data + 3, size - 3, 5);

    ExchangeRecord record;
    record.status = int(uint16_t(data[0] << 8 | data[1]) % 1000);
    record.method = "GET";
    record.url = parts[3];
    if (data[2] & 1) record.app = parts[4];
    const json summary = json::parse(exchangeSummaryJSON(record).dump(-1, ' ', false, json::error_handler_t::replace),
                                     nullptr, false);
    FUZZ_CHECK(summary.is_object());

    const auto statusClass = ExchangeFilter::parseStatusClass(parts[0]);
    if (statusClass) {
        FUZZ_CHECK(*statusClass >= 0 && *statusClass <= 5);
        FUZZ_CHECK(ExchangeFilter::parseStatusClass(std::to_string(*statusClass) + "xx") == statusClass);
    }

    ExchangeFilter all{parts[1], statusClass, parts[2]};
    ExchangeFilter byText{parts[1], std::nullopt, ""}, byStatus{"", statusClass, ""}, byApp{"", std::nullopt, parts[2]};
    FUZZ_CHECK(ExchangeFilter{}.empty() && ExchangeFilter{}.matches(summary));
    FUZZ_CHECK(all.empty() == (parts[1].empty() && !statusClass && parts[2].empty()));
    FUZZ_CHECK(all.matches(summary) == (byText.matches(summary) && byStatus.matches(summary) && byApp.matches(summary)));

    if (statusClass) FUZZ_CHECK(byStatus.matches(summary) == (record.status / 100 == *statusClass));
    const bool urlIsText = text::isValidUTF8(record.url) && text::isValidUTF8(parts[1]);
    if (urlIsText && asciiLowered(record.url).find(asciiLowered(parts[1])) != std::string::npos)
        FUZZ_CHECK(byText.matches(summary));
    if (!record.app && !parts[2].empty()) FUZZ_CHECK(!byApp.matches(summary));
    if (record.app && text::isValidUTF8(*record.app) && text::isValidUTF8(parts[2]) &&
        asciiLowered(*record.app).find(asciiLowered(parts[2])) != std::string::npos)
        FUZZ_CHECK(byApp.matches(summary));
    return 0;
}
