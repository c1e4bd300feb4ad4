#include "quorvelctl/Commands.hpp"

namespace quorvel::ctl {

// Answers not_implemented until the engine's decision code is part of the build.
void registerExplainCommand(HandlerTable& t) {
    t["explain"] = [](const Invocation&) -> CommandOutcome {
        throw CommandError("not_implemented", "explain is not available yet", {{"command", "explain"}});
    };
}

} // namespace quorvel::ctl
