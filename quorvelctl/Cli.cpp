#include "quorvelctl/Commands.hpp"

#include <cstdio>
#include <functional>
#include <map>

namespace quorvel::ctl {

namespace {
void printUsageError(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    std::printf("{\"error\":{\"code\":\"usage\",\"details\":{},\"message\":\"%s\"},\"ok\":false}\n", escaped.c_str());
}
} // namespace

int run(int argc, char** argv) {
    static const std::map<std::string, std::function<int(const Arguments&)>> commands = {
        {"serve", serveCommand},
        {"config", configCommand},
    };
    if (argc < 2) {
        printUsageError("usage: quorvelctl <command> [arguments]");
        return 2;
    }
    auto found = commands.find(argv[1]);
    if (found == commands.end()) {
        printUsageError(std::string("unknown command: ") + argv[1]);
        return 2;
    }
    return found->second(Arguments(argv + 2, argv + argc));
}

} // namespace quorvel::ctl
