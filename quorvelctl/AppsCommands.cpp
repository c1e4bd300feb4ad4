// apps …: the source-application selection the rules are limited to.
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

json selection(const std::string& sourceApps) {
    return {{"sourceApps", sourceApps}, {"apps", SourceAppPolicy::tokens(sourceApps)}};
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "\n") + n;
    return out;
}

Handler selectionChange(std::function<void(std::string&, const Invocation&)> change) {
    return [change](const Invocation& inv) {
        ConfigurationEditor editor;
        return editor.edit([&](QuorvelConfigurationSnapshot& s) { change(s.sourceApps, inv); },
                           [](const QuorvelConfigurationSnapshot& s) { return selection(s.sourceApps); });
    };
}

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

void registerAppsCommands(HandlerTable& t) {
    t["apps.selected"] = [](const Invocation&) {
        ConfigurationEditor editor;
        return CommandOutcome{selection(editor.load().sourceApps), std::nullopt};
    };
    t["apps.set"] = selectionChange([](std::string& apps, const Invocation& inv) { apps = inv.string("apps"); });
    t["apps.add"] = selectionChange([](std::string& apps, const Invocation& inv) {
        auto names = SourceAppPolicy::tokens(apps);
        auto added = SourceAppPolicy::tokens(inv.string("name"));
        if (added.size() != 1)
            throw CommandError("invalid_argument", "NAME must be one application name", {{"name", inv.string("name")}});
        if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return sameName(n, added.front()); }))
            names.push_back(added.front());
        apps = joined(names);
    });
    t["apps.remove"] = selectionChange([](std::string& apps, const Invocation& inv) {
        auto names = SourceAppPolicy::tokens(apps);
        std::string name = inv.string("name");
        auto kept = names;
        std::erase_if(kept, [&](const auto& n) { return sameName(n, name); });
        if (kept.size() == names.size())
            throw CommandError("not_found", "应用不在选择中：" + name + "。", {{"name", name}});
        apps = joined(kept);
    });
    t["apps.default"] = selectionChange([](std::string& apps, const Invocation&) {
        apps = SourceAppPolicy::defaultBrowserExecutableNames();
    });
}

} // namespace quorvel::ctl
