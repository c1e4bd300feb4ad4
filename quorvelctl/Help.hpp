#pragma once

// Texts for people, all generated from the command manifest so they cannot drift from it:
// the --help pages, the man page, the shell completions and the Markdown reference.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/QuorvelCommandManifest.hpp"

namespace quorvel::ctl {

/// `quorvelctl --help`: usage, then every command with a one-line summary.
std::string overviewHelp(const QuorvelCommandManifest& manifest);
/// `quorvelctl help forward add`: usage line, options with type, default and description, examples.
std::string commandHelp(const Command& command);
/// The commands whose argv starts with the given words (for `help forward`).
std::vector<const Command*> commandsStartingWith(const QuorvelCommandManifest& manifest,
                                                 const std::vector<std::string>& words);
/// A command's usage line: "quorvelctl forward add --match TEXT --target URL [--methods TEXT] …".
std::string usageLine(const Command& command);
/// The first sentence of a command's description.
std::string summary(const Command& command);

/// The man page quorvelctl(1) in roff, for the given version (the raw manifest carries the
/// exit and error codes).
std::string manPage(const nlohmann::json& manifestJSON, const std::string& version);
/// The bash completion script (self-contained: needs no bash-completion helpers).
std::string bashCompletion(const QuorvelCommandManifest& manifest);
/// The zsh completion function (_quorvelctl).
std::string zshCompletion(const QuorvelCommandManifest& manifest);
/// The fish completions.
std::string fishCompletion(const QuorvelCommandManifest& manifest);
/// The Markdown command reference (docs/cli.md).
std::string markdownReference(const nlohmann::json& manifestJSON);

} // namespace quorvel::ctl
