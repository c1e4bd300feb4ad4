// keep-alive …: whether client connections stay open after complete answers.
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// Reports the setting as JSON; an unset value in the snapshot reads as false, so show answers
// false before keep-alive was ever turned on.
json setting(const QuorvelConfigurationSnapshot& snapshot) {
    return {{"keepClientConnectionsAlive", snapshot.keepClientConnectionsAlive.value_or(false)}};
}

// Builds the enable and disable handlers, which differ only in the value stored; setting goes
// along with the change so the answer has the same shape as show's.
Handler settingChange(bool on) {
    return [on](const Invocation&) {
        ConfigurationEditor editor;
        return editor.edit([on](QuorvelConfigurationSnapshot& s) { s.keepClientConnectionsAlive = on; }, setting);
    };
}

} // namespace

void registerKeepAliveCommands(HandlerTable& t) {
    t["keep-alive.show"] = [](const Invocation&) {
        ConfigurationEditor editor;
        return CommandOutcome{setting(editor.loadRules()), std::nullopt};
    };
    t["keep-alive.enable"] = settingChange(true);
    t["keep-alive.disable"] = settingChange(false);
}

} // namespace quorvel::ctl
