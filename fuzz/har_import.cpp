// HAR import: any bytes as a HAR file. Reading must never crash, must keep every cap (entries,
// bytes per body, headers per message), and what it reads must survive the log's own JSON form.
//
// Input: the file's bytes as they are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/HARImport.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HARImportLimits limits;
    limits.maximumBytes = 1 << 16;
    limits.maximumEntries = 8;
    limits.bodyCap = 64;
    limits.maximumHeaders = 16;
    limits.maximumTextBytes = 256;
    std::vector<ExchangeRecord> records;
    try {
        records = readHAR(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    } catch (const HARImportError&) {
        return 0;
    }
    FUZZ_CHECK(records.size() <= limits.maximumEntries);
    for (const auto& record : records) {
        FUZZ_CHECK(record.imported);
        FUZZ_CHECK(record.requestBody.data.size() <= limits.bodyCap);
        FUZZ_CHECK(record.responseBody.data.size() <= limits.bodyCap);
        FUZZ_CHECK(record.requestHeaders.size() <= limits.maximumHeaders);
        FUZZ_CHECK(record.responseHeaders.size() <= limits.maximumHeaders);
        FUZZ_CHECK(record.url.size() <= limits.maximumTextBytes);
        FUZZ_CHECK(record.timings.end >= 0);
        (void)exchangeRecordJSON(record, true).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
