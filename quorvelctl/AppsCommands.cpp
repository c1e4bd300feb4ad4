// apps …: the source-application selection the rules are limited to.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

#include "Varnock/Host/InstalledAppScanner.hpp"
#include "VarnockCore/DeviceAccess.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// Reports the selection twice: as the stored text and as the tokens SourceAppPolicy::tokens splits
// it into, which are the names the policy works with.
json selection(const std::string& sourceApps) {
    return {{"sourceApps", sourceApps}, {"apps", SourceAppPolicy::tokens(sourceApps)}};
}

// Joins with newlines and no trailing separator: {"a","b"} gives "a\nb", and an empty list gives
// "". The add and remove commands write this form back into sourceApps.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "\n") + n;
    return out;
}

/// The names a process of this machine could be known by: the installed applications'
/// executable names and the programs on PATH.
std::set<std::string> knownProgramNames() {
    // A set, so an executable that is both an installed app and a file on PATH is counted once.
    std::set<std::string> names;
    for (const auto& app : InstalledAppScanner::scan()) names.insert(app.executableName);
    const char* path = std::getenv("PATH");
    // Without PATH set, this fixed folder list is searched instead.
    for (const auto& folder : text::split(path ? path : "/usr/local/bin:/usr/bin:/bin", U":")) {
        std::error_code error;
        // Empty and relative PATH entries are skipped, so the result does not depend on the
        // working directory.
        if (folder.empty() || folder.front() != '/') continue;
        // The error_code overloads stop an unreadable folder or a failed step from throwing. The
        // loop simply ends for that folder.
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code typeError;
            if (it->is_directory(typeError)) continue;
            // Keeps only the file name of each non-directory entry that access reports as
            // executable for this process.
            if (::access(it->path().c_str(), X_OK) == 0) names.insert(it->path().filename().string());
        }
    }
    return names;
}

/// A warning for each selected name that matches no installed application or program (as the
/// policy matches: the name contained in the program's, ignoring case). Such a name is kept:
/// the application may be installed later, or run from a folder not on PATH.
json unmatchedNameWarnings(const std::vector<std::string>& selected) {
    json warnings = json::array();
    // Returns early so an empty selection never triggers the installed-app and PATH scan.
    if (selected.empty()) return warnings;
    const auto known = knownProgramNames();
    for (const auto& name : selected) {
        // Devices on the network are no installed program.
        if (text::equalsIgnoringASCIICase(name, devicesSelectionToken) || isDeviceAppName(name)) continue;
        // A name counts as matched when SourceAppPolicy::allows accepts it for at least one known
        // program, with the program passed first and the selected name second.
        const bool matched = std::any_of(known.begin(), known.end(),
                                         [&](const std::string& program) { return SourceAppPolicy::allows(program, name); });
        if (matched) continue;
        warnings.push_back({{"kind", "noInstalledApplication"},
                            {"name", name},
                            {"message", "No installed application or program on PATH matches \"" + name +
                                            "\": it is kept in the selection and takes effect once such a program "
                                            "runs. `quorvelctl apps` lists the installed applications' executable names."}});
    }
    return warnings;
}

/// `named` gives the names the command put into the selection, to be checked against the
/// installed programs (data.warnings, and the envelope's message).
Handler selectionChange(std::function<void(std::string&, const Invocation&)> change,
                        std::function<std::vector<std::string>(const Invocation&)> named = {}) {
    // change and named are captured by value because the returned handler is stored in the table
    // and runs long after this call.
    return [change, named](const Invocation& inv) {
        ConfigurationEditor editor;
        // change edits sourceApps inside the snapshot that the editor passes in. The second lambda
        // builds the reported data from a snapshot.
        auto outcome = editor.edit([&](QuorvelConfigurationSnapshot& s) { change(s.sourceApps, inv); },
                                   [](const QuorvelConfigurationSnapshot& s) { return selection(s.sourceApps); });
        // Without named, as for apps.remove and apps.default, the outcome gets no warnings key at
        // all.
        if (!named) return outcome;
        json warnings = unmatchedNameWarnings(named(inv));
        std::string note;
        for (const auto& warning : warnings) note += (note.empty() ? "" : " ") + warning["message"].get<std::string>();
        // The warning messages are joined with spaces and placed before any message the editor
        // already set.
        if (!note.empty()) outcome.message = outcome.message ? note + " " + *outcome.message : note;
        outcome.data["warnings"] = std::move(warnings);
        return outcome;
    };
}

bool sameName(const std::string& a, const std::string& b) {
    // ASCII case-insensitive equality. The chars are converted to unsigned char before tolower, so
    // bytes above 127 are not passed as negative values. Strings of different lengths are never
    // equal.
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
    // apps.set replaces the whole selection with the raw argument text. Warnings are checked
    // against that text's tokens.
    t["apps.set"] = selectionChange([](std::string& apps, const Invocation& inv) { apps = inv.string("apps"); },
                                    [](const Invocation& inv) { return SourceAppPolicy::tokens(inv.string("apps")); });
    t["apps.add"] = selectionChange([](std::string& apps, const Invocation& inv) {
        auto names = SourceAppPolicy::tokens(apps);
        auto added = SourceAppPolicy::tokens(inv.string("name"));
        // The name argument must tokenize to exactly one name. An empty argument, or one that
        // splits into several names, is rejected.
        if (added.size() != 1)
            throw CommandError("invalid_argument", "NAME must be one application name", {{"name", inv.string("name")}});
        // Duplicates are detected ignoring case: adding "Firefox" when "firefox" is selected adds
        // nothing, but the selection is still rewritten in joined form.
        if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return sameName(n, added.front()); }))
            names.push_back(added.front());
        apps = joined(names);
    }, [](const Invocation& inv) { return SourceAppPolicy::tokens(inv.string("name")); });
    t["apps.remove"] = selectionChange([](std::string& apps, const Invocation& inv) {
        auto names = SourceAppPolicy::tokens(apps);
        std::string name = inv.string("name");
        auto kept = names;
        // Removes every entry equal to the name ignoring case. The name is compared as given,
        // without tokenizing.
        std::erase_if(kept, [&](const auto& n) { return sameName(n, name); });
        // No change in size means nothing matched, which is reported as not_found instead of a
        // silent no-op.
        if (kept.size() == names.size())
            throw CommandError("not_found", "应用不在选择中：" + name + "。", {{"name", name}});
        apps = joined(kept);
    });
    t["apps.default"] = selectionChange([](std::string& apps, const Invocation&) {
        // Restores the default browser names. This command passes no named callback, so no
        // warnings are produced.
        apps = SourceAppPolicy::defaultBrowserExecutableNames();
    });
}

} // namespace quorvel::ctl
