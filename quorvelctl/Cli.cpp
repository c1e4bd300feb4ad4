/*
 * Dispatches one command line: run strips --pretty, answers help and version requests, hands the
 * words after a self-parsing noun to that noun, and otherwise matches the words against the
 * built-in manifest and calls the handler registered under the matched command's id. Handlers come
 * from a table built once by the register functions, while the self-parsing nouns live in a
 * separate map. A noun that prints a single JSON envelope can be re-emitted indented: its standard
 * output is captured in a memory file and re-encoded. Nouns that stream, or that hand over the
 * terminal, run uncaptured.
 */
#include "quorvelctl/Commands.hpp"

#include <cstdio>
#include <algorithm>
#include <functional>
#include <optional>
#include <map>

#include <sys/mman.h>
#include <unistd.h>

#include "VarnockCore/QuorvelAIManifest.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "VarnockCore/Text.hpp"
#include "quorvelctl/Help.hpp"

namespace quorvel::ctl {

namespace {
using RawCommand = std::function<int(const Arguments&)>;

// A function-local static built on first use; std::map keeps the nouns sorted, so
// selfParsingNounNames lists them alphabetically.
const std::map<std::string, RawCommand>& selfParsingNouns() {
    static const std::map<std::string, RawCommand> nouns = {
        {"serve", serveCommand},
        {"mcp", mcpCommand},
        {"env", envCommand},
        {"run", runCommand},
        {"browser", browserCommand},
    };
    return nouns;
}
} // namespace

// Consults the same map that run dispatches through, so the answer agrees with what run does with
// the first word.
bool isSelfParsingNoun(const std::string& noun) { return selfParsingNouns().count(noun) != 0; }

// Names come out in map order: browser, env, mcp, run, serve.
std::vector<std::string> selfParsingNounNames() {
    std::vector<std::string> names;
    for (const auto& [noun, command] : selfParsingNouns()) names.push_back(noun);
    return names;
}

// Filled once on first call by the register functions. run looks the matched command's id up here,
// and an id with no entry gets the not_implemented error with exit status 1.
const HandlerTable& commandHandlers() {
    static const HandlerTable table = [] {
        HandlerTable t;
        registerMetaCommands(t);
        registerStatusCommand(t);
        registerConfigCommands(t);
        registerForwardCommands(t);
        registerRuleCommands(t);
        registerAppsCommands(t);
        registerKeepAliveCommands(t);
        registerCACommands(t);
        registerExplainCommand(t);
        registerSystemProxyCommands(t);
        registerInstalledAppsCommand(t);
        registerLogCommands(t);
        registerUpstreamCommands(t);
        registerThrottleCommands(t);
        registerDevicesCommands(t);
        registerBreakCommands(t);
        return t;
    }();
    return table;
}

namespace {

/// Runs a noun that prints its own single envelope, capturing it so that --pretty can be applied
/// the same way as for every other command.
int runPrettified(const RawCommand& command, const Arguments& arguments) {
    // Flushes pending stdio output so that nothing written before the redirect lands in the
    // capture.
    std::fflush(stdout);
    // An anonymous memory file holds the command's output; MFD_CLOEXEC keeps the descriptor out of
    // any program the command starts.
    int capture = ::memfd_create("quorvelctl-envelope", MFD_CLOEXEC);
    int saved = ::dup(STDOUT_FILENO);
    // If either descriptor can't be made, the command runs uncaptured and its output goes out as
    // printed, without pretty formatting.
    if (capture < 0 || saved < 0) {
        if (capture >= 0) ::close(capture);
        if (saved >= 0) ::close(saved);
        return command(arguments);
    }
    ::dup2(capture, STDOUT_FILENO);
    // Everything the command writes to descriptor 1, through stdio or directly, now goes into the
    // memory file.
    int status = command(arguments);
    // Flushes before restoring so that buffered stdio output reaches the capture rather than the
    // real standard output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    ::lseek(capture, 0, SEEK_SET);
    char buffer[65536];
    // Reads in 64 KiB chunks until read returns 0 at end of file or a negative value on error.
    for (ssize_t n; (n = ::read(capture, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(capture);
    // Parses with exceptions off; output that is not one JSON document is marked discarded and is
    // written back unchanged.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded()) text = QuorvelJSONOutput::encode(document, true) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The command's own exit status is returned, whatever the capture produced.
    return status;
}

/// Nouns that print one envelope of their own (serve streams events, mcp speaks JSON-RPC, run
/// and browser hand the terminal to another program).
bool printsOneEnvelope(const std::string& noun) {
    // Of the nouns in selfParsingNouns, this leaves only env. Any other word also gives true, but
    // run asks only about nouns it found in that map.
    return noun != "serve" && noun != "mcp" && noun != "run" && noun != "browser";
}

/// Text for people on standard output, exit 0.
int printText(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

/// Answers `--help`, `help …` and `--version`; nothing when the words ask for none of them.
std::optional<int> helpRequest(const Arguments& words) {
    // --version or -V is answered only when it is the sole word; alongside other words it falls
    // through to the parser.
    if (words.size() == 1 && (words.front() == "--version" || words.front() == "-V"))
        return printText("quorvelctl " + QuorvelAIManifest::toolVersion() + "\n");
    // A help flag after -- is a value, not a request, so the search stops there.
    const auto optionsEnd = std::find(words.begin(), words.end(), std::string("--"));
    const bool helpFlag = std::any_of(words.begin(), optionsEnd, [](const std::string& w) { return w == "--help" || w == "-h"; });
    const bool helpWord = !words.empty() && words.front() == "help";
    if (!helpFlag && !helpWord) return std::nullopt;
    // The command named: the words before the first option, without "help".
    std::vector<std::string> named;
    // Collects the leading words up to the first one starting with -. For example, help rule add
    // --id X gives {rule, add}, while --help rule gives nothing because the first word is already
    // an option, so the overview is shown.
    for (auto it = words.begin() + (helpWord ? 1 : 0); it != optionsEnd && it->rfind("-", 0) != 0; ++it) named.push_back(*it);
    const auto& manifest = builtInManifest();
    if (named.empty()) return printText(overviewHelp(manifest));
    // The longest command whose argv the named words start with (trailing values such as an ID are ignored).
    const Command* best = nullptr;
    // Words after a command's argv, such as an id, are ignored. With named words {a, b, x}, a
    // command with argv {a, b} beats one with argv {a}.
    for (const auto& c : manifest.commands)
        if (c.argv.size() <= named.size() && std::equal(c.argv.begin(), c.argv.end(), named.begin()) &&
            (!best || c.argv.size() > best->argv.size()))
            best = &c;
    if (best) return printText(commandHelp(*best));
    // With no full match, lists the usage line of each command that commandsStartingWith returns
    // for the named words.
    auto family = commandsStartingWith(manifest, named);
    // When nothing matches at all, this is a usage error with exit status 2, and it is printed
    // without pretty formatting.
    if (family.empty())
        return printError("usage", "unknown command: " + named.front() + "; `quorvelctl --help` lists the commands",
                          {{"command", named.front()}}, false, 2);
    std::string text;
    for (const Command* c : family) text += usageLine(*c) + "\n";
    return printText(text + "\n`quorvelctl help COMMAND` shows one command's options and examples.\n");
}

/// Refuses values that are not UTF-8: nothing could store them, and they would only fail later.
std::optional<CommandError> invalidArgumentText(const Invocation& invocation) {
    // Only values given on the command line are checked, because defaults filled in by the parser
    // are not in given.
    for (const auto& name : invocation.given) {
        const std::string value = invocation.string(name);
        // Stops at the first argument with bad text and reports the byte offset the text helper
        // returns.
        if (auto offset = text::firstInvalidUTF8Offset(value)) {
            std::string flag = name;
            // Reports the flag as declared, rather than the internal name, so the message matches
            // what the user typed.
            for (const auto& a : invocation.command->arguments)
                if (a.name == name) flag = a.flag;
            return CommandError("invalid_input", flag + " is not valid UTF-8 text (byte offset " + std::to_string(*offset) + ")",
                                {{"argument", flag}, {"offset", std::to_string(*offset)}});
        }
    }
    return std::nullopt;
}

} // namespace

// Order matters here. --pretty is removed first, so help and noun matching see clean words; help
// is answered before any noun; self-parsing nouns bypass the manifest parser entirely.
int run(const Arguments& arguments) {
    Arguments words = arguments;
    bool pretty = takePrettyFlag(words);
    if (auto status = helpRequest(words)) return *status;
    if (!words.empty()) {
        auto raw = selfParsingNouns().find(words.front());
        if (raw != selfParsingNouns().end()) {
            // Streaming and terminal-handing nouns always run directly. --pretty has already been
            // removed and has no effect on them.
            if (!printsOneEnvelope(words.front())) return raw->second(Arguments(words.begin() + 1, words.end()));
            Arguments rest(words.begin() + 1, words.end());
            return pretty ? runPrettified(raw->second, rest) : raw->second(rest);
        }
    }
    Invocation invocation;
    try {
        // parseCommandLine strips --pretty again but finds none left, so pretty is copied from the
        // first strip.
        invocation = parseCommandLine(builtInManifest(), words);
        invocation.pretty = pretty;
    } catch (const UsageError& e) {
        return printError("usage", e.what(), e.details, pretty, 2);
    }
    // Checked after parsing so that the error can name the flag of the matched command.
    if (auto refused = invalidArgumentText(invocation))
        return printError(refused->code, refused->what(), refused->details, pretty, refused->exitStatus);
    auto handler = commandHandlers().find(invocation.command->id);
    if (handler == commandHandlers().end())
        return printError("not_implemented", "command " + invocation.command->id + " is not available in this build",
                          {{"command", invocation.command->id}}, pretty, 1);
    return runHandler(handler->second, invocation);
}

// Drops argv[0], the program name.
int run(int argc, char** argv) { return run(Arguments(argv + 1, argv + argc)); }

} // namespace quorvel::ctl
