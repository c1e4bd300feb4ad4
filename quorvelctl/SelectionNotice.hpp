#pragma once

// Why the rules may not act for a client: the application selection, said where it matters
// (`run` on standard error, the messages of the commands that add rules).

#include <optional>
#include <string>

namespace quorvel::ctl {

/// The name the proxy will know a command by: the file name of the executable it runs (for a
/// script, its interpreter's), found through PATH with links followed; nothing when not found.
std::optional<std::string> executableNameOf(const std::string& command);

/// The selected names as one text ("firefox, chromium"); empty for an empty selection.
std::string selectedAppsText(const std::string& selection);

/// One line saying that the rules will not apply to `name` under the stored application
/// selection, with the command that adds it; nothing when they apply.
std::optional<std::string> selectionNotice(const std::string& name);

/// For a command that added a rule: that the rules act only for the applications of
/// `selection`, naming them, and how to change that; nothing when the selection is empty.
std::optional<std::string> ruleSelectionNote(const std::string& selection);

} // namespace quorvel::ctl
