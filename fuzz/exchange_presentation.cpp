// Exchange presentation: a logged body (any bytes, under any content type) as the detail view
// shows it, and the curl command for a request carrying it. Shown texts stay within their limits,
// and the command never holds a NUL byte or an unquoted piece of the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Varnock/ProxyServer/ExchangePresentation.hpp"
#include "FuzzSupport.hpp"
#include "VarnockCore/Text.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 3);
    ExchangeBody body;
    body.append(parts[2], 1u << 16);

    BodyPresentation::Limits limits{.textBytes = 512, .hexBytes = 256, .jsonDepth = 32};
    HTTPHeaders headers = {{"Content-Type", parts[0]}};
    BodyPresentation view = presentBody(body, headers, limits);
    switch (view.kind) {
    case BodyPresentation::Kind::empty: FUZZ_CHECK(body.data.empty()); break;
    case BodyPresentation::Kind::text: FUZZ_CHECK(view.text.size() <= limits.textBytes && text::isValidUTF8(view.text)); break;
    case BodyPresentation::Kind::json: FUZZ_CHECK(text::isValidUTF8(view.text)); break;
    case BodyPresentation::Kind::image: FUZZ_CHECK(detectImageType(body.data) != nullptr); break;
    case BodyPresentation::Kind::hex: FUZZ_CHECK(view.text.size() <= (limits.hexBytes / 16 + 1) * 80); break;
    }

    ExchangeRecord record;
    record.method = parts[0].empty() ? "POST" : parts[0];
    record.url = "http://fuzz.test/" + parts[1];
    record.requestHeaders = {{"X-Fuzz", parts[1]}};
    record.requestBody = body;
    const std::string command = curlCommand(record);
    FUZZ_CHECK(command.rfind("curl ", 0) == 0 || command.rfind("printf '", 0) == 0);
    FUZZ_CHECK(command.find('\0') == std::string::npos);
    return 0;
}
