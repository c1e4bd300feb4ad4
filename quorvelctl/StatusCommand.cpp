// status: one look at everything the tool can tell without changing anything.
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "VarnockCore/QuorvelAIManifest.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

json certificateAuthorityState(CertificateAuthority& ca);

namespace {

template <typename List>
json counted(const List& list) {
    size_t enabled = 0;
    for (const auto& r : list) enabled += r.isEnabled ? 1 : 0;
    return {{"total", list.size()}, {"enabled", enabled}};
}

json systemProxyState(const QuorvelDefaults& defaults) {
    // The controller records the port it pointed the system proxy at, and the settings it
    // replaced, under these keys while the proxy is applied.
    json state = {{"applied", false}};
    if (auto port = defaults.integer("systemProxyAppliedPort")) {
        state["applied"] = true;
        state["port"] = *port;
    }
    state["snapshotSaved"] = defaults.contains("systemProxySnapshot");
    return state;
}

json unreadableListCopies(ConfigurationEditor& editor) {
    json copies = json::array();
    for (const auto& path : editor.repository().unreadableCopies()) copies.push_back(path.string());
    return copies;
}

CommandOutcome status(const Invocation&) {
    ConfigurationEditor editor;
    const auto& defaults = *editor.repository().defaults();
    // The default selection (an application scan) is computed only when none is stored: the
    // rules apply to it then, so it is part of the answer.
    bool selectionStored = false;
    auto snapshot = editor.repository().loadSnapshot(QuorvelConfigurationRepository::SelectionDefault::computed, &selectionStored);

    size_t rows = 0;
    for (const auto& g : snapshot.forwardRuleGroups) rows += g.rules.size();
    json forward = counted(snapshot.forwardRuleGroups);
    forward["rows"] = rows;

    const auto selected = SourceAppPolicy::tokens(snapshot.sourceApps);
    json apps = {{"stored", selectionStored},
                 {"source", selectionStored ? "stored" : "default"},
                 {"apps", selected},
                 {"allApplications", selected.empty()}};

    auto resources = QuorvelAIManifest::resourcePath("command-manifest", "json");
    json data = {
        {"version", QuorvelAIManifest::toolVersion()},
        {"configurationFile", defaults.file().string()},
        {"configuration",
         {{"forwardRuleGroups", forward},
          {"headerRules", counted(snapshot.headerRules)},
          {"corsRules", counted(snapshot.corsRules)},
          {"mockRules", counted(snapshot.mockRules)},
          {"localFileRules", counted(snapshot.localFileRules)},
          {"sourceApps", apps}}},
        {"certificateAuthority", certificateAuthorityState(CertificateAuthority::shared())},
        {"systemProxy", systemProxyState(defaults)},
        // Rule lists that could not be read, kept aside before a save replaced them.
        {"unreadableListCopies", unreadableListCopies(editor)},
        {"proxy", runningProxyState()},
        {"resourceDirectory", resources ? json(resources->parent_path().string()) : json(nullptr)},
    };
    return {data, std::nullopt};
}

} // namespace

void registerStatusCommand(HandlerTable& t) { t["status"] = status; }

} // namespace quorvel::ctl
