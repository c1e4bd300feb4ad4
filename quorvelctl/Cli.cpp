#include "quorvelctl/Commands.hpp"

#include <functional>
#include <map>

namespace quorvel::ctl {

namespace {
using RawCommand = std::function<int(const Arguments&)>;

const std::map<std::string, RawCommand>& selfParsingNouns() {
    static const std::map<std::string, RawCommand> nouns = {
        {"serve", serveCommand},
        {"config", configCommand},
        {"mcp", mcpCommand},
    };
    return nouns;
}
} // namespace

bool isSelfParsingNoun(const std::string& noun) { return selfParsingNouns().count(noun) != 0; }

std::vector<std::string> selfParsingNounNames() {
    std::vector<std::string> names;
    for (const auto& [noun, command] : selfParsingNouns()) names.push_back(noun);
    return names;
}

const HandlerTable& commandHandlers() {
    static const HandlerTable table = [] {
        HandlerTable t;
        registerMetaCommands(t);
        registerStatusCommand(t);
        registerForwardCommands(t);
        registerRuleCommands(t);
        registerAppsCommands(t);
        registerCACommands(t);
        registerExplainCommand(t);
        registerSystemProxyCommands(t);
        registerInstalledAppsCommand(t);
        return t;
    }();
    return table;
}

int run(const Arguments& arguments) {
    if (!arguments.empty()) {
        auto raw = selfParsingNouns().find(arguments.front());
        if (raw != selfParsingNouns().end()) return raw->second(Arguments(arguments.begin() + 1, arguments.end()));
    }
    Arguments words = arguments;
    bool pretty = takePrettyFlag(words);
    Invocation invocation;
    try {
        invocation = parseCommandLine(builtInManifest(), words);
        invocation.pretty = pretty;
    } catch (const UsageError& e) {
        return printError("usage", e.what(), e.details, pretty, 2);
    }
    auto handler = commandHandlers().find(invocation.command->id);
    if (handler == commandHandlers().end())
        return printError("not_implemented", "command " + invocation.command->id + " is not available in this build",
                          {{"command", invocation.command->id}}, pretty, 1);
    return runHandler(handler->second, invocation);
}

int run(int argc, char** argv) { return run(Arguments(argv + 1, argv + argc)); }

} // namespace quorvel::ctl
