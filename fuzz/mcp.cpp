// The MCP server's handling of one protocol line: any line gets a JSON-RPC answer or none,
// and never brings the server down. Tool calls reach a stand-in that answers with an envelope
// instead of running the tool.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvelctl/McpCommand.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    // The server reads one line at a time.
    line = line.substr(0, line.find('\n'));
    size_t calls = 0;
    const json answer = ctl::mcpAnswer(line, [&](const std::vector<std::string>& words) {
        FUZZ_CHECK(!words.empty());
        ++calls;
        ProcessResult result;
        result.exitStatus = 0;
        result.standardOutput = calls % 2 ? R"({"ok":true,"data":{}})" "\n" : "not an envelope";
        return result;
    });
    if (answer.is_null()) return 0;
    FUZZ_CHECK(answer.is_object());
    FUZZ_CHECK(answer.at("jsonrpc") == "2.0");
    FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
    const json& id = answer.at("id");
    FUZZ_CHECK(id.is_null() || id.is_string() || id.is_number_integer());
    if (answer.contains("error")) FUZZ_CHECK(answer["error"].at("code").is_number_integer());
    (void)answer.dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
}
