// Commands whose implementation has not landed yet answer not_implemented.
#include "quorvelctl/Commands.hpp"

namespace quorvel::ctl {

namespace {
// Gives every manifest command whose id starts with `prefix` a handler that throws
// not_implemented. Ids already in the table are skipped, so handlers registered before this keep
// their place.
void pending(HandlerTable& table, const std::string& prefix) {
    for (const auto& c : builtInManifest().commands) {
        if (c.id.rfind(prefix, 0) != 0 || table.count(c.id)) continue;
        // The id is copied into the lambda, so each handler names its own command.
        table[c.id] = [id = c.id](const Invocation&) -> CommandOutcome {
            throw CommandError("not_implemented", "command " + id + " is not available yet", {{"command", id}});
        };
    }
}
} // namespace

void registerStatusCommand(HandlerTable& t) { pending(t, "status"); }
void registerCACommands(HandlerTable& t) { pending(t, "ca."); }
void registerExplainCommand(HandlerTable& t) { pending(t, "explain"); }

} // namespace quorvel::ctl
