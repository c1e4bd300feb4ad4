#pragma once

#include <string>
#include <vector>

#include "quorvelctl/Envelope.hpp"

namespace quorvel {
class ExchangeLogBusError;
}

namespace quorvel::ctl {

/// Arguments after the command's own name, e.g. for `quorvelctl config export --output f`
/// the config command receives {"export", "--output", "f"}. Each command prints exactly what
/// it answers on standard output and returns the process exit status.
using Arguments = std::vector<std::string>;

/// Entry point of the tool: dispatches on the first word.
int run(int argc, char** argv);
/// The same for an argument vector without the program name.
int run(const Arguments& arguments);

/// Nouns that parse their own arguments.
int serveCommand(const Arguments& arguments);
int mcpCommand(const Arguments& arguments);
int envCommand(const Arguments& arguments);
int runCommand(const Arguments& arguments);
int browserCommand(const Arguments& arguments);

/// The tool's error for a failed call to a running proxy's traffic log bus.
CommandError exchangeLogBusFailure(const ExchangeLogBusError& error);

/// Every manifest command handled through the manifest-driven parser, by id.
const HandlerTable& commandHandlers();
/// The first words whose commands parse their own arguments (serve, mcp).
bool isSelfParsingNoun(const std::string& noun);
/// All of those first words.
std::vector<std::string> selfParsingNounNames();

void registerMetaCommands(HandlerTable& table);
void registerStatusCommand(HandlerTable& table);
void registerConfigCommands(HandlerTable& table);
void registerForwardCommands(HandlerTable& table);
void registerRuleCommands(HandlerTable& table);
void registerAppsCommands(HandlerTable& table);
void registerKeepAliveCommands(HandlerTable& table);
void registerCACommands(HandlerTable& table);
void registerExplainCommand(HandlerTable& table);
void registerSystemProxyCommands(HandlerTable& table);
void registerInstalledAppsCommand(HandlerTable& table);
void registerLogCommands(HandlerTable& table);
void registerUpstreamCommands(HandlerTable& table);
void registerThrottleCommands(HandlerTable& table);
void registerDevicesCommands(HandlerTable& table);
void registerBreakCommands(HandlerTable& table);

/// Whether a proxy offers its traffic log on the session bus, and its port: {"running":…}.
nlohmann::json runningProxyState();

} // namespace quorvel::ctl
