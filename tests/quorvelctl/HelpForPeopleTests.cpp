// Help, man page and completions: plain text for people, generated from the manifest.
#include <fstream>

#include <gtest/gtest.h>

#include "CliHarness.hpp"
#include "VarnockCore/QuorvelAIManifest.hpp"
#include "quorvelctl/CommandLine.hpp"
#include "quorvelctl/Help.hpp"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes unchanged, so the comparison with the generated markdown is exact. A
// file that cannot be opened reads as an empty string, and the test then fails instead of
// throwing.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Runs the generated bash completion for a command line whose last word is being completed.
std::vector<std::string> bashComplete(const fs::path& script, const std::vector<std::string>& words) {
    std::string array;
    // Each word is single-quoted so that an empty last word stays an array element: {"quorvelctl",
    // "forward", ""} becomes ( 'quorvelctl' 'forward' '').
    for (const auto& w : words) array += " '" + w + "'";
    // COMP_CWORD is the index of the last word, so three words give 2; words must not be empty or
    // size() - 1 wraps. The sed expression takes the function name registered with `complete -F`,
    // which is then called as bash would call it, and COMPREPLY is printed one entry per line.
    const std::string program = "source \"$1\"; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; "
                                "$(complete -p quorvelctl | sed -E 's/.*-F ([^ ]+).*/\\1/') quorvelctl; "
                                "printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The script path is passed as $1, with "bash" as $0, so the path never has to be quoted
    // inside the program text.
    auto run = ProcessRunner::run("/bin/bash", {"-c", program, "bash", script.string()});
    EXPECT_EQ(run.exitStatus, 0) << run.combinedOutput();
    std::vector<std::string> out;
    std::istringstream lines(run.standardOutput);
    // With an empty COMPREPLY, printf still prints one newline, so skipping empty lines turns "no
    // candidates" into an empty vector.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

TEST(HelpTest, OverviewListsEveryCommandOnOneLine) {
    IsolatedHome home;
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"--help"}, {"help"}, {"-h"}}) {
        SCOPED_TRACE(argv.front());
        auto run = runCli(argv);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_FALSE(run.singleDocument);  // text for people, not an envelope
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the prefix.
        EXPECT_EQ(run.standardOutput.rfind("quorvelctl: ", 0), 0u) << run.standardOutput;
        for (const auto& c : ctl::builtInManifest().commands) {
            std::string name;
            // The argv words are joined with spaces, so {"forward", "group", "rename"} becomes
            // "forward group rename". The search for "\n  name " then requires each command to
            // start its own line, indented two spaces and followed by a space.
            for (const auto& w : c.argv) name += (name.empty() ? "" : " ") + w;
            EXPECT_NE(run.standardOutput.find("\n  " + name + " "), std::string::npos) << name;
        }
        std::istringstream lines(run.standardOutput);
        // The overview must fit an 80-column terminal on every line, for each of the three help
        // spellings.
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
    auto version = runCli({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // The version request prints exactly one line, built from the manifest's tool version.
    EXPECT_EQ(version.standardOutput, "quorvelctl " + QuorvelAIManifest::toolVersion() + "\n");
}

TEST(HelpTest, CommandHelpShowsUsageOptionsAndExamples) {
    IsolatedHome home;
    const auto* command = ctl::builtInManifest().command("mock.add");
    ASSERT_TRUE(command);
    // The expected text comes straight from commandHelp, so every spelling below must print byte
    // for byte what that function builds.
    const std::string expected = ctl::commandHelp(*command);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"help", "mock", "add"}, {"mock", "add", "--help"}, {"mock", "add", "--url-contains", "x", "-h"}}) {
        auto run = runCli(argv);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.standardOutput, expected);
    }
    EXPECT_EQ(expected.rfind("Usage: quorvelctl mock add --url-contains TEXT [--methods TEXT] [--status N]", 0), 0u) << expected;
    EXPECT_NE(expected.find("  --status N\n      integer 100-599; default 200\n"), std::string::npos) << expected;
    EXPECT_NE(expected.find("Examples:\n  quorvelctl mock add "), std::string::npos);
    // A positional value is not a help request, and a noun lists its verbs.
    expectError(runCli({"mock", "show", "--", "--help"}), "usage", 2);
    auto noun = runCli({"help", "forward", "group"});
    EXPECT_EQ(noun.exitStatus, 0);
    EXPECT_NE(noun.standardOutput.find("quorvelctl forward group rename ID --name TEXT\n"), std::string::npos);
    // An unknown help topic is a usage error with exit status 2, not empty help.
    expectError(runCli({"help", "frobnicate"}), "usage", 2);
}

TEST(GeneratedDocsTest, CheckedInReferenceIsCurrent) {
    const std::string current = ctl::markdownReference(ctl::builtInManifestJSON());
    // The docs file is compared whole against a fresh generation, and the failure message gives
    // the command that regenerates it.
    EXPECT_TRUE(fileText(sourceDir() / "docs" / "cli.md") == current)
        << "docs/cli.md is out of date: run build/bin/quorvelctl-docgen markdown docs/cli.md";
}

TEST(GeneratedDocsTest, ManPageCoversEveryCommandAndCode) {
    const std::string page = ctl::manPage(ctl::builtInManifestJSON(), "9.9");
    // The .TH header must start exactly the second line: find('\n') + 1 is where that line begins.
    EXPECT_EQ(page.find(".TH QUORVELCTL 1"), page.find('\n') + 1);
    for (const auto& c : ctl::builtInManifest().commands) {
        std::string name;
        for (const auto& w : c.argv) name += (name.empty() ? "" : " ") + w;
        std::string escaped;
        // Hyphens are escaped as roff expects, so "system-proxy apply" is searched for as
        // "system\-proxy apply".
        for (char ch : name) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(page.find(".SS \"" + escaped + "\""), std::string::npos) << name;
    }
    for (const auto& [code, meaning] : ctl::builtInManifestJSON()["output"]["errorCodes"].items()) {
        std::string escaped;
        for (char ch : code) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
        // Each error code in the manifest must appear as its own bolded .B line.
        EXPECT_NE(page.find(".B " + escaped + "\n"), std::string::npos) << code;
    }
    // Every line a roff request or text; no stray leading dot from a description.
    auto man = ProcessRunner::run("/bin/sh", {"-c", "command -v groff"});
    // Rendering is checked only where groff is installed.
    if (man.exitStatus == 0) {
        TempDir dir;
        std::ofstream(dir.path() / "quorvelctl.1") << page;
        // -ww turns on all warnings, -z discards the formatted page, and 2>&1 sends diagnostics to
        // stdout, so any warning makes the output non-empty.
        auto render = ProcessRunner::run("/bin/sh", {"-c", "preconv \"$1\" | groff -man -Tutf8 -ww -z 2>&1", "sh", (dir.path() / "quorvelctl.1").string()});
        EXPECT_EQ(render.standardOutput, "");
    }
}

TEST(GeneratedDocsTest, BashCompletesNounsVerbsAndOptions) {
    TempDir dir;
    const fs::path script = dir.path() / "quorvelctl";
    std::ofstream(script) << ctl::bashCompletion(ctl::builtInManifest());

    // The prefix "forw" matches only one top-level word.
    EXPECT_EQ(bashComplete(script, {"quorvelctl", "forw"}), std::vector<std::string>{"forward"});
    auto verbs = bashComplete(script, {"quorvelctl", "forward", ""});
    for (const char* verb : {"list", "show", "add", "update", "remove", "import", "group"}) EXPECT_TRUE(contains(verbs, verb)) << verb;
    auto options = bashComplete(script, {"quorvelctl", "forward", "add", "--"});
    for (const char* option : {"--match", "--target", "--methods", "--exclude", "--group", "--help", "--pretty"})
        EXPECT_TRUE(contains(options, option)) << option;
    // --url-contains belongs to mock add, so the offered options are per command, not a global
    // list.
    EXPECT_FALSE(contains(options, "--url-contains"));
    // Options after values, an option's fixed values, and nested nouns.
    EXPECT_EQ(bashComplete(script, {"quorvelctl", "forward", "add", "--match", "x", "--tar"}), std::vector<std::string>{"--target"});
    // An option with fixed values completes from those values: "m" matches only merge.
    EXPECT_EQ(bashComplete(script, {"quorvelctl", "config", "import", "f.json", "--mode", "m"}), std::vector<std::string>{"merge"});
    EXPECT_EQ(bashComplete(script, {"quorvelctl", "forward", "group", "ren"}), std::vector<std::string>{"rename"});
    // A command path after "help" completes the same way as the command itself.
    EXPECT_EQ(bashComplete(script, {"quorvelctl", "help", "system-proxy", "ap"}), std::vector<std::string>{"apply"});
    // "apps" is a command and a noun: both its verbs and its option.
    EXPECT_TRUE(contains(bashComplete(script, {"quorvelctl", "apps", "se"}), "selected"));
    EXPECT_TRUE(contains(bashComplete(script, {"quorvelctl", "apps", "--b"}), "--browsers"));
}

TEST(GeneratedDocsTest, ZshAndFishScriptsNameEveryCommand) {
    const std::string zsh = ctl::zshCompletion(ctl::builtInManifest());
    const std::string fish = ctl::fishCompletion(ctl::builtInManifest());
    // zsh treats the file as a completion for quorvelctl only when #compdef is on its first line.
    EXPECT_EQ(zsh.rfind("#compdef quorvelctl\n", 0), 0u);
    for (const auto& c : ctl::builtInManifest().commands) {
        std::string path = "quorvelctl";
        for (const auto& w : c.argv) path += " " + w;
        // Each full command path, quoted, must appear in both scripts.
        EXPECT_NE(zsh.find("'" + path + "'"), std::string::npos) << path;
        EXPECT_NE(fish.find("'" + path + "'"), std::string::npos) << path;
    }
    // The fish script declares --match as taking a value (-r).
    EXPECT_NE(fish.find("-l match -r"), std::string::npos);
    for (const char* shell : {"zsh", "fish"}) {
        auto found = ProcessRunner::run("/bin/sh", {"-c", std::string("command -v ") + shell});
        // Shells that are not installed are skipped, so only the generated text is checked for
        // them.
        if (found.exitStatus != 0) continue;
        TempDir dir;
        std::ofstream(dir.path() / "script") << (std::string(shell) == "zsh" ? zsh : fish);
        // Only the first line of `command -v` output is kept, which is the shell's path.
        const std::string program = found.standardOutput.substr(0, found.standardOutput.find('\n'));
        // -n parses the script without running it, so a non-zero status means a syntax error.
        auto check = ProcessRunner::run(program, {"-n", (dir.path() / "script").string()});
        EXPECT_EQ(check.exitStatus, 0) << check.combinedOutput();
    }
}
