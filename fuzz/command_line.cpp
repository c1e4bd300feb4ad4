// The command-line parser: an argument vector matched against the built-in manifest, and the
// manifest examples' line splitter. A vector either fits one command or is a usage error.
//
// Input: arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvelctl/CommandLine.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && arguments.size() < 64) {
        size_t cut = rest.find('\0');
        arguments.emplace_back(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    try {
        ctl::Invocation invocation = ctl::parseCommandLine(ctl::builtInManifest(), arguments);
        FUZZ_CHECK(invocation.command != nullptr);
        for (const auto& name : invocation.given) FUZZ_CHECK(invocation.has(name));
        for (const auto& argument : invocation.command->arguments) {
            if (!invocation.has(argument.name)) continue;
            if (argument.type == "integer") (void)invocation.integer(argument.name);
            if (argument.type == "boolean") (void)invocation.flag(argument.name);
            if (argument.type == "uuid") FUZZ_CHECK(ctl::isUUIDText(invocation.string(argument.name)));
        }
    } catch (const ctl::UsageError&) {
    }

    const std::string line(reinterpret_cast<const char*>(data), size);
    (void)ctl::splitExampleLine(line);
    return 0;
}
