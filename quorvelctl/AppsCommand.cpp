// apps [--browsers]: the installed applications the source-app selection can name.
#include "quorvelctl/Commands.hpp"

#include "Varnock/Host/InstalledAppScanner.hpp"

namespace quorvel::ctl {

// The browsers flag goes straight to InstalledAppScanner::scan, and each scanned app becomes one
// JSON object with four fields.
void registerInstalledAppsCommand(HandlerTable& table) {
    table["apps"] = [](const Invocation& invocation) {
        nlohmann::json apps = nlohmann::json::array();
        for (const auto& app : InstalledAppScanner::scan(invocation.flag("browsers"))) {
            apps.push_back({{"displayName", app.displayName},
                            {"executableName", app.executableName},
                            {"bundleIdentifier", app.bundleIdentifier},
                            {"icon", app.icon}});
        }
        // The count is read before apps is moved into the result, because the moved-from array can
        // no longer be counted.
        const auto count = apps.size();
        return CommandOutcome{{{"apps", std::move(apps)}, {"count", count}}, std::nullopt};
    };
}

} // namespace quorvel::ctl
