// The request headers a local file answer reads (Range, If-None-Match, If-Modified-Since,
// If-Range) against a file of a size and time from the input: the planned part lies within the
// file and the head's Content-Length says its length. Dates written are read back the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "Varnock/ProxyServer/LocalFiles.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    struct stat info {};
    uint32_t fileSize = 0, modified = 0;
    std::memcpy(&fileSize, data, 4);
    std::memcpy(&modified, data + 4, 4);
    info.st_size = off_t(fileSize % (1u << 24));
    info.st_mtim.tv_sec = time_t(modified);
    info.st_ino = 42;
    const auto parts = fuzz::segments(data + 8, size - 8, 5);

    HTTPHeaders headers;
    if (!parts[1].empty()) headers.add("Range", parts[1]);
    if (!parts[2].empty()) headers.add("If-None-Match", parts[2]);
    if (!parts[3].empty()) headers.add("If-Modified-Since", parts[3]);
    if (!parts[4].empty()) headers.add("If-Range", parts[4]);
    const std::string method = parts[0].empty() ? "GET" : parts[0];
    const FileAnswerPlan plan = planFileAnswer(method, headers, info, "text/plain");
    const uint64_t fileLength = uint64_t(info.st_size);
    switch (plan.head.status) {
    case 200:
        FUZZ_CHECK(plan.offset == 0 && plan.length == fileLength);
        FUZZ_CHECK(*plan.head.headers.first("Content-Length") == std::to_string(plan.length));
        break;
    case 206:
        FUZZ_CHECK(plan.length > 0 && plan.offset + plan.length <= fileLength);
        FUZZ_CHECK(*plan.head.headers.first("Content-Length") == std::to_string(plan.length));
        FUZZ_CHECK(plan.sendsFile);
        break;
    case 304:
    case 405:
    case 416: FUZZ_CHECK(!plan.sendsFile); break;
    default: FUZZ_CHECK(false);
    }
    if (plan.sendsFile) FUZZ_CHECK(method == "GET");

    const auto range = parseByteRange(parts[1], fileLength);
    if (range.kind == ByteRangeRequest::Kind::range) FUZZ_CHECK(range.first <= range.last && range.last < fileLength);
    if (parseHTTPDate(parts[3])) (void)httpDate(*parseHTTPDate(parts[3]));
    FUZZ_CHECK(parseHTTPDate(httpDate(time_t(modified))) == time_t(modified));
    return 0;
}
