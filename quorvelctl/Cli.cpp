#include "quorvelctl/Commands.hpp"

#include <cstdio>
#include <functional>
#include <map>

#include <sys/mman.h>
#include <unistd.h>

#include "VarnockCore/QuorvelJSONOutput.hpp"

namespace quorvel::ctl {

namespace {
using RawCommand = std::function<int(const Arguments&)>;

const std::map<std::string, RawCommand>& selfParsingNouns() {
    static const std::map<std::string, RawCommand> nouns = {
        {"serve", serveCommand},
        {"config", configCommand},
        {"mcp", mcpCommand},
        {"env", envCommand},
        {"run", runCommand},
        {"browser", browserCommand},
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

namespace {

/// Runs a noun that prints its own single envelope, capturing it so that --pretty can be applied
/// the same way as for every other command.
int runPrettified(const RawCommand& command, const Arguments& arguments) {
    std::fflush(stdout);
    int capture = ::memfd_create("quorvelctl-envelope", MFD_CLOEXEC);
    int saved = ::dup(STDOUT_FILENO);
    if (capture < 0 || saved < 0) {
        if (capture >= 0) ::close(capture);
        if (saved >= 0) ::close(saved);
        return command(arguments);
    }
    ::dup2(capture, STDOUT_FILENO);
    int status = command(arguments);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    ::lseek(capture, 0, SEEK_SET);
    char buffer[65536];
    for (ssize_t n; (n = ::read(capture, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(capture);
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded()) text = QuorvelJSONOutput::encode(document, true) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return status;
}

/// Nouns that print one envelope of their own (serve streams events, mcp speaks JSON-RPC, run
/// and browser hand the terminal to another program).
bool printsOneEnvelope(const std::string& noun) {
    return noun != "serve" && noun != "mcp" && noun != "run" && noun != "browser";
}

} // namespace

int run(const Arguments& arguments) {
    Arguments words = arguments;
    bool pretty = takePrettyFlag(words);
    if (!words.empty()) {
        auto raw = selfParsingNouns().find(words.front());
        if (raw != selfParsingNouns().end()) {
            if (!printsOneEnvelope(words.front())) return raw->second(Arguments(words.begin() + 1, words.end()));
            Arguments rest(words.begin() + 1, words.end());
            return pretty ? runPrettified(raw->second, rest) : raw->second(rest);
        }
    }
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
