/*
 * Tests the quorvelctl command manifest, its command-line parser and the CLI binary's JSON output.
 * The expanded manifest from the build folder is checked against its schema with a small checker
 * defined here, and compared with the copy built into the tool. Other tests check its ids,
 * examples, defaults and handler coverage, and feed example lines through parseCommandLine. The
 * tests that start the binary set up a test::IsolatedHome and go through test::runCli. Those tests
 * check error codes and exit statuses, pretty printing, the resource and skill commands, the
 * exchange log field descriptions, and which resource folder wins inside an app bundle.
 */
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliHarness.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"
#include "quorvelctl/CommandLine.hpp"
#include "quorvelctl/Commands.hpp"
#include "support/TestPaths.hpp"
#include "VarnockCore/ConfigurationSections.hpp"

using namespace quorvel;
using namespace quorvel::ctl;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A missing or malformed file makes json::parse throw, which fails the calling test rather than
// letting it compare against an empty value.
json readJSON(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// The schema, examples and SKILL.md are read from the source tree, while the manifest is read from
// the build folder, because only the build expands its rule families.
fs::path resourceDir() { return test::sourceDir() / "resources" / "QuorvelAI"; }
/// The manifest with its rule families expanded, as the build puts it beside the binaries.
fs::path manifestFile() { return test::binDir() / "QuorvelAI" / "command-manifest.json"; }

/// The subset of JSON Schema the manifest schema uses: $ref into $defs, type, enum, required,
/// properties, additionalProperties, items, minItems. Collects every violation with its path.
class TinySchemaChecker {
public:
    // The whole schema is kept so that "$ref" pointers met at any depth can be resolved against
    // its root.
    explicit TinySchemaChecker(json root) : root_(std::move(root)) {}
    // Errors are cleared first, so one checker can be reused; the first test calls check twice and
    // expects only the second call's faults.
    std::vector<std::string> check(const json& value) {
        errors_.clear();
        visit(root_, value, "$");
        return errors_;
    }

private:
    // A type name the checker does not know matches nothing, so it is reported as a wrong type
    // rather than ignored. "integer" accepts only values stored as JSON integers.
    static bool hasType(const json& v, const std::string& type) {
        if (type == "object") return v.is_object();
        if (type == "array") return v.is_array();
        if (type == "string") return v.is_string();
        if (type == "integer") return v.is_number_integer();
        if (type == "number") return v.is_number();
        if (type == "boolean") return v.is_boolean();
        if (type == "null") return v.is_null();
        return false;
    }
    // Each call reports unsupported keywords in the schema node, follows "$ref", and then applies
    // the sibling keywords to the same value. An object or array value is then checked against its
    // keys or items. Violations are appended with a JSONPath-like location such as
    // "$.commands[0].argv".
    void visit(const json& schema, const json& v, const std::string& path) {
        static const std::set<std::string> known = {"$schema", "$id", "$defs", "$ref", "title", "description", "type", "enum",
                                                    "required", "properties", "additionalProperties", "items", "minItems"};
        // Rejecting unknown keywords keeps the schema from quietly relying on a rule this checker
        // would skip. A node visited for many values reports the same keyword each time.
        for (auto it = schema.begin(); it != schema.end(); ++it)
            if (!known.count(it.key())) errors_.push_back("schema keyword not supported by the checker: " + it.key());
        if (schema.contains("$ref")) {
            std::string ref = schema["$ref"];
            // substr(1) drops the leading "#", so "#/$defs/command" becomes the pointer
            // "/$defs/command". Only local references work, and at() throws if the target is
            // absent.
            visit(root_.at(json::json_pointer(ref.substr(1))), v, path);
        }
        if (schema.contains("type")) {
            // "type" may be one name or a list. A single name is wrapped so both forms share the
            // loop; for example, ["string","null"] accepts null.
            auto types = schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
            bool any = false;
            for (const auto& t : types) any = any || hasType(v, t);
            if (!any) errors_.push_back(path + ": wrong type, expected " + schema["type"].dump());
        }
        // The enum test uses whole-value JSON equality, so the string "1" does not match the
        // number 1.
        if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), v) == schema["enum"].end())
            errors_.push_back(path + ": not one of " + schema["enum"].dump());
        // Object rules run only on objects; a value of the wrong type has already been reported
        // above and is not examined further.
        if (v.is_object()) {
            for (const auto& key : schema.value("required", json::array()))
                if (!v.contains(key)) errors_.push_back(path + ": missing key " + key.get<std::string>());
            auto props = schema.value("properties", json::object());
            // The loop runs over the value's keys. A key with no matching property and no
            // "additionalProperties" in the schema is accepted without a check.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (props.contains(it.key())) {
                    visit(props[it.key()], it.value(), path + "." + it.key());
                } else if (schema.contains("additionalProperties")) {
                    const auto& extra = schema["additionalProperties"];
                    if (extra.is_boolean()) {
                        if (!extra.get<bool>()) errors_.push_back(path + ": unexpected key " + it.key());
                    } else {
                        visit(extra, it.value(), path + "." + it.key());
                    }
                }
            }
        }
        if (v.is_array()) {
            // minItems is only read when present, and it must hold an unsigned integer or
            // get<size_t> throws.
            if (schema.contains("minItems") && v.size() < schema["minItems"].get<size_t>())
                errors_.push_back(path + ": too few items");
            if (schema.contains("items"))
                for (size_t i = 0; i < v.size(); ++i) visit(schema["items"], v[i], path + "[" + std::to_string(i) + "]");
        }
    }
    // The full schema, the base for every "$ref".
    json root_;
    // Filled during one check call and returned by value.
    std::vector<std::string> errors_;
};

// Splits an example line with splitExampleLine, checks that the first word is the program name,
// and returns the remaining words for parseCommandLine. An empty line records a failure and yields
// no words.
std::vector<std::string> wordsAfterTool(const std::string& line) {
    auto words = splitExampleLine(line);
    EXPECT_FALSE(words.empty());
    if (!words.empty()) {
        EXPECT_EQ(words.front(), "quorvelctl") << line;
        words.erase(words.begin());
    }
    return words;
}

} // namespace

// Validates the real manifest, then plants three distinct faults and expects exactly three errors.
// This shows that each fault is caught once and that nothing else in a valid manifest is flagged.
TEST(ManifestTest, ManifestValidatesAgainstItsSchemaAndTheCheckerCatchesFaults) {
    TinySchemaChecker checker(readJSON(resourceDir() / "manifest.schema.json"));
    auto manifest = readJSON(manifestFile());
    auto errors = checker.check(manifest);
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();

    // Works on a copy so the valid manifest is untouched. It assumes there are at least three
    // commands and that the second has an argument.
    auto broken = manifest;
    broken["commands"][0].erase("argv");
    broken["commands"][1]["arguments"][0]["type"] = "float";
    broken["commands"][2]["surprise"] = true;
    EXPECT_EQ(checker.check(broken).size(), 3u);
}

// nlohmann::json equality is structural, so key order and whitespace in the file do not matter.
TEST(ManifestTest, EmbeddedManifestIsTheResourceFile) {
    EXPECT_EQ(builtInManifestJSON(), readJSON(manifestFile()));
}

// The description of config.export must mention every configuration section key, so a new section
// cannot be added without being documented there. The ASSERT stops the test if the command is
// missing.
TEST(ManifestTest, ConfigExportNamesEverySectionKey) {
    std::string description;
    for (const auto& command : builtInManifestJSON()["commands"])
        if (command["id"] == "config.export") description = command["description"];
    ASSERT_FALSE(description.empty());
    for (const auto& section : configurationSections())
        EXPECT_NE(description.find(section.key), std::string::npos) << section.key;
}

// Besides uniqueness, each id must equal its argv joined with dots, for example argv
// {"mock","add"} gives "mock.add". Each command needs at least one example.
TEST(ManifestTest, CommandIdsAreUniqueAndNamedAfterTheirArgv) {
    std::set<std::string> ids;
    for (const auto& c : builtInManifest().commands) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(ids.insert(c.id).second) << "duplicate id";
        std::string dotted;
        for (const auto& w : c.argv) dotted += (dotted.empty() ? "" : ".") + w;
        EXPECT_EQ(c.id, dotted);
        EXPECT_FALSE(c.examples.empty());
        for (const auto& a : c.arguments) {
            // An argument with both a default and a list of allowed values must default to one of
            // them. std::get assumes such defaults are strings and throws otherwise.
            if (a.defaultValue && a.values) {
                EXPECT_NE(std::find(a.values->begin(), a.values->end(), std::get<std::string>(a.defaultValue->value)),
                          a.values->end());
            }
        }
    }
}

// Each manifest example, with the program name removed, must parse to the command it is listed
// under, and not merely to some command.
TEST(ManifestTest, EveryManifestExampleParsesToItsOwnCommand) {
    for (const auto& c : builtInManifest().commands) {
        for (const auto& example : c.examples) {
            SCOPED_TRACE(example);
            auto words = wordsAfterTool(example);
            // These two pass the words after -- (after the program's name, for run) to the
            // program they start.
            if (c.id == "run" || c.id == "browser") {
                // If no "--" is present, rest is end() and nothing is erased.
                auto rest = std::find(words.begin(), words.end(), "--");
                // For run, "--" and the program name stay. For example, {"run","--","npm","start"}
                // is cut at "start" and leaves {"run","--","npm"}. std::min keeps the iterator
                // from passing end() when nothing follows "--".
                if (c.id == "run" && rest != words.end()) rest = std::min(rest + 2, words.end());
                words.erase(rest, words.end());
            }
            // A UsageError becomes a recorded failure with its message, so the remaining examples
            // are still checked.
            try {
                auto inv = parseCommandLine(builtInManifest(), words);
                EXPECT_EQ(inv.command->id, c.id);
            } catch (const UsageError& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

// examples.json holds an "examples" list whose entries carry a "task" string and a list of command
// lines, each of which must parse.
TEST(ManifestTest, EveryExamplesFileCommandParses) {
    auto examples = readJSON(resourceDir() / "examples.json");
    ASSERT_FALSE(examples["examples"].empty());
    for (const auto& task : examples["examples"]) {
        ASSERT_TRUE(task["task"].is_string());
        for (const auto& line : task["commands"]) {
            SCOPED_TRACE(line.get<std::string>());
            EXPECT_NO_THROW(parseCommandLine(builtInManifest(), wordsAfterTool(line)));
        }
    }
}

// Coverage is checked both ways. Each manifest command needs a handler unless its noun parses its
// own arguments, each handler needs a manifest entry, and each self-parsing noun needs at least
// one command.
TEST(ManifestTest, HandlersAndManifestCoverTheSameCommands) {
    std::set<std::string> manifestIds;
    for (const auto& c : builtInManifest().commands) {
        manifestIds.insert(c.id);
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(commandHandlers().count(c.id) || isSelfParsingNoun(c.argv.front())) << "no handler";
    }
    for (const auto& [id, handler] : commandHandlers()) EXPECT_TRUE(manifestIds.count(id)) << id << " is not in the manifest";
    // Nouns that parse their own arguments must be described too.
    for (const auto& noun : selfParsingNounNames()) {
        bool described = std::any_of(builtInManifest().commands.begin(), builtInManifest().commands.end(),
                                     [&](const Command& c) { return c.argv.front() == noun; });
        EXPECT_TRUE(described) << noun << " is not in the manifest";
    }
}

TEST(CommandLineTest, ParsesTypesDefaultsAndRejectsMisfits) {
    const auto& m = builtInManifest();
    // Shows both the "--name=value" and the separate-word option forms, and that the global
    // --pretty is accepted after the verb.
    auto inv = parseCommandLine(m, {"mock", "add", "--url-contains=/api", "--pretty", "--disabled"});
    EXPECT_EQ(inv.command->id, "mock.add");
    EXPECT_TRUE(inv.pretty);
    EXPECT_EQ(inv.string("urlContains"), "/api");
    // status was not given, so the integer comes from the manifest default, and isGiven below
    // still reports it as absent.
    EXPECT_EQ(inv.integer("status"), 200);  // default from the manifest
    EXPECT_TRUE(inv.flag("disabled"));
    EXPECT_FALSE(inv.isGiven("status"));

    struct Case {
        std::vector<std::string> argv;
        const char* why;
    };
    // Each case must throw UsageError on its own; the why text shows in the trace and names the
    // rule it breaks.
    const Case bad[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown noun"},
        {{"forward", "ad"}, "unknown verb"},
        {{"mock", "add"}, "missing required"},
        {{"mock", "add", "--url-contains", "x", "--status", "99"}, "below min"},
        {{"mock", "add", "--url-contains", "x", "--status", "6OO"}, "not an integer"},
        {{"mock", "add", "--url-contains"}, "missing value"},
        {{"mock", "add", "--url-contains", "x", "--bogus", "1"}, "unknown option"},
        {{"mock", "add", "--url-contains", "x", "--url-contains", "y"}, "given twice"},
        {{"header", "add", "--stage", "both"}, "not an allowed value"},
        {{"mock", "show", "not-a-uuid"}, "bad uuid"},
        {{"mock", "list", "extra"}, "unexpected positional"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.why);
        EXPECT_THROW(parseCommandLine(m, c.argv), UsageError);
    }
}

// Every command prints exactly one envelope and exits 0, 1 or 2 accordingly.
TEST(EnvelopeTest, UsageAndResourceErrorsAreEnvelopes) {
    // Usage errors exit with 2, and failures such as a missing command or workspace exit with 1.
    // In both cases an error envelope carries the code.
    test::IsolatedHome home;
    struct Case {
        std::vector<std::string> argv;
        const char* code;
        int exit;
    };
    const Case cases[] = {
        {{}, "usage", 2},
        {{"nope"}, "usage", 2},
        {{"forward", "ad"}, "usage", 2},
        {{"skill", "install"}, "usage", 2},
        {{"schema", "no.such.command"}, "command_not_found", 1},
        {{"skill", "install", "--workspace", (home.root() / "missing").string()}, "workspace_not_found", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv.front());
        test::expectError(test::runCli(c.argv), c.code, c.exit);
    }
}

// Pretty output must parse to the same envelope as the compact form. Compact output is one line,
// while pretty output is indented by two spaces with its keys sorted, so "data" comes before "ok"
// and "code" before "details" before "message".
TEST(EnvelopeTest, PrettyOutputIsSortedAndIndented) {
    test::IsolatedHome home;
    auto compact = test::runCli({"schema", "cors.add"});
    auto pretty = test::runCli({"schema", "--pretty", "cors.add"});
    expectOk(compact);
    expectOk(pretty);
    EXPECT_EQ(compact.envelope, pretty.envelope);
    EXPECT_EQ(std::count(compact.standardOutput.begin(), compact.standardOutput.end(), '\n'), 1);
    EXPECT_NE(pretty.standardOutput.find("\n  \"data\""), std::string::npos);
    EXPECT_LT(pretty.standardOutput.find("\"data\""), pretty.standardOutput.find("\"ok\""));
    // Nouns that print their own envelope get the same treatment.
    auto config = test::runCli({"--pretty", "config", "validate", (home.root() / "missing.json").string()});
    EXPECT_TRUE(config.singleDocument);
    EXPECT_NE(config.standardOutput.find("\n  \"error\": {"), std::string::npos) << config.standardOutput;
    auto error = test::runCli({"--pretty", "schema", "nope"});
    EXPECT_LT(error.standardOutput.find("\"code\""), error.standardOutput.find("\"details\""));
    EXPECT_LT(error.standardOutput.find("\"details\""), error.standardOutput.find("\"message\""));
}

// The manifest command returns the built manifest, while schema, examples and skill show return
// the source files unchanged. schema with an id returns just that command.
TEST(MetaCommandsTest, ResourceCommandsHandOutTheFiles) {
    test::IsolatedHome home;
    EXPECT_EQ(expectOk(test::runCli({"manifest"})), readJSON(manifestFile()));
    EXPECT_EQ(expectOk(test::runCli({"schema"})), readJSON(resourceDir() / "manifest.schema.json"));
    EXPECT_EQ(expectOk(test::runCli({"examples"})), readJSON(resourceDir() / "examples.json"));
    EXPECT_EQ(expectOk(test::runCli({"schema", "forward.add"}))["id"], "forward.add");
    std::ifstream skill(resourceDir() / "SKILL.md");
    std::string text{std::istreambuf_iterator<char>(skill), {}};
    EXPECT_EQ(expectOk(test::runCli({"skill", "show"}))["markdown"], text);
}

// A second install without a flag fails with skill_exists, and --force overwrites the file without
// keeping a backup.
TEST(MetaCommandsTest, SkillInstallRefusesASecondInstallUnlessForced) {
    test::IsolatedHome home;
    test::TempDir workspace;
    auto first = expectOk(test::runCli({"skill", "install", "--workspace", workspace.path().string()}));
    EXPECT_EQ(first["path"], (workspace.path() / ".trae" / "skills" / "quorvel-cli" / "SKILL.md").string());
    test::expectError(test::runCli({"skill", "install", "--workspace", workspace.path().string()}), "skill_exists");
    EXPECT_TRUE(expectOk(test::runCli({"skill", "install", "--workspace", workspace.path().string(), "--force"}))["backup"]
                    .is_null());

    // --backup keeps a locally edited skill beside the new one, under a free name each time.
    const fs::path skill = first["path"].get<std::string>();
    const fs::path folder = skill.parent_path();
    const std::string installed = [&] {
        std::ifstream in(skill);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    }();
    // Each round writes local edits and reinstalls with --backup. The first round keeps them as
    // SKILL.md.bak and the second as SKILL.md.bak.2 because the first name is taken. The installed
    // text is restored each time.
    for (const char* name : {"SKILL.md.bak", "SKILL.md.bak.2"}) {
        std::ofstream(skill) << "my local edits " << name;
        auto kept = expectOk(test::runCli({"skill", "install", "--workspace", workspace.path().string(), "--backup"}));
        ASSERT_EQ(kept["backup"], (folder / name).string());
        std::ifstream backup(folder / name), now(skill);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), {}), std::string("my local edits ") + name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), installed);
    }
    // Nothing to keep when the file is the installed text already.
    EXPECT_TRUE(expectOk(test::runCli({"skill", "install", "--workspace", workspace.path().string(), "--backup"}))["backup"]
                    .is_null());
    // The backup was skipped because the file already matched the installed text, so no third
    // backup name was used.
    EXPECT_FALSE(fs::exists(folder / "SKILL.md.bak.3"));

    // The usage names the folder as one, and --force (which overwrites local edits) is destructive.
    for (const auto& command : ctl::builtInManifestJSON()["commands"])
        if (command["id"] == "skill.install") {
            EXPECT_EQ(command["annotations"]["destructive"], true);
        }
    auto help = test::runCli({"skill", "install", "--help"});
    // The help text must show the flag's value as a folder and mention no file at all.
    EXPECT_NE(help.standardOutput.find("--workspace FOLDER"), std::string::npos) << help.standardOutput;
    EXPECT_EQ(help.standardOutput.find("FILE"), std::string::npos) << help.standardOutput;
}

namespace {

/// Every key path of a JSON value: keys joined with dots, "[]" for the items of a list.
void collectPaths(const json& value, const std::string& prefix, std::set<std::string>& paths) {
    // Traced example: {"a":[{"b":1}]} yields "a" and "a[].b". The list key itself gets no "[]"
    // path, and list items that are not objects add nothing.
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            const std::string path = prefix.empty() ? key : prefix + "." + key;
            paths.insert(path);
            collectPaths(item, path, paths);
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (item.is_object()) collectPaths(item, prefix + "[]", paths);
    }
}

// Collects the keys of a command's output.fields and expects each to have a non-empty meaning. An
// unknown command id gives an empty set.
std::set<std::string> describedFields(const std::string& commandId) {
    std::set<std::string> fields;
    for (const auto& command : ctl::builtInManifestJSON()["commands"])
        if (command["id"] == commandId)
            for (const auto& [path, meaning] : command["output"]["fields"].items()) {
                EXPECT_FALSE(meaning.get<std::string>().empty()) << path;
                fields.insert(path);
            }
    return fields;
}

} // namespace

// Compares the printed key paths of log.show and log.list with their manifest field descriptions
// in both directions, so a field printed but not described fails, and so does one described but
// never printed.
TEST(ManifestTest, EveryFieldOfAnExchangeIsDescribed) {
    // Records that between them fill every field: text and binary bodies, an error, headers
    // on both hops, rules with and without text and group, a content encoding.
    ExchangeRecord full;
    full.id = 7;
    full.app = "firefox";
    full.method = "POST";
    full.url = "http://app.test/api";
    full.target = "http://127.0.0.1:3000/api";
    full.requestHeaders.add("Host", "app.test");
    full.forwardedRequestHeaders.add("Host", "127.0.0.1:3000");
    full.responseHeaders.add("Content-Encoding", "gzip");
    full.clientResponseHeaders.add("Content-Encoding", "gzip");
    full.rules = {{"forward", "app.test/api", "开发"}, {"interception", {}, {}}};
    full.requestBody.append("text", 1024);
    // The length argument keeps the NUL byte, which a plain C string would cut off, giving a
    // non-text body.
    full.responseBody.append(std::string("\xff\x00", 2), 1024);
    full.error = "upstream went away";
    full.replayOf = 3;
    full.imported = true;
    // A copy whose request body is replaced by a single non-text byte, so that body takes its
    // other form.
    ExchangeRecord textResponse = full;
    textResponse.requestBody = {};
    textResponse.requestBody.append(std::string("\xfe", 1), 1024);

    ExchangeRecord webSocket = full;
    webSocket.kind = ExchangeKind::websocket;
    webSocket.throttleProfile = "3G";
    webSocket.throttleWaitMicroseconds = 1500;

    std::set<std::string> shown, listed;
    for (const auto* record : {&full, &textResponse, &webSocket}) {
        collectPaths(exchangeRecordJSON(*record, true), "", shown);
        // The summary is wrapped in a list, so its paths start with "[]." just as the items of a
        // list do.
        collectPaths(json::array({exchangeSummaryJSON(*record)}), "", listed);
    }
    const auto forShow = describedFields("log.show"), forList = describedFields("log.list");
    for (const auto& path : shown) EXPECT_TRUE(forShow.count(path)) << "log.show does not describe " << path;
    for (const auto& path : listed) EXPECT_TRUE(forList.count(path)) << "log.list does not describe " << path;
    // And nothing is described that the tool does not print.
    for (const auto& path : forShow) EXPECT_TRUE(shown.count(path)) << "log.show describes a field it never prints: " << path;
    for (const auto& path : forList) EXPECT_TRUE(listed.count(path)) << "log.list describes a field it never prints: " << path;
    EXPECT_TRUE(forShow.count("bytesUp") && forShow.count("bytesDown"));

    // `schema` hands the description out with the command.
    test::IsolatedHome home;
    auto schema = expectOk(test::runCli({"schema", "log.show"}));
    EXPECT_TRUE(schema["output"]["fields"].contains("bytesDown")) << schema;
    EXPECT_EQ(schema["annotations"]["readOnly"], true);
}

// A bundle-shaped install prefers its own resources over a copy in the current folder,
// also when the tool is started through a symbolic link in another folder.
TEST(ResourceSearchTest, BundleCopyWinsOverCurrentFolderEvenThroughALink) {
    // Builds a fake bundle with the binary in Contents/MacOS and a marked examples.json in both
    // the bundle Resources folder and a work folder. Starting from the work folder must still pick
    // the bundle copy, both directly and through a symlink in another folder.
    test::IsolatedHome home;
    test::TempDir tmp;
    fs::path macos = tmp.path() / "quorvel.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    std::error_code ec;
    fs::create_hard_link(test::binDir() / "quorvelctl", macos / "quorvelctl", ec);
    // Hard links can fail, for example across file systems, so a plain copy is used then.
    if (ec) fs::copy_file(test::binDir() / "quorvelctl", macos / "quorvelctl");
    auto writeExamples = [](const fs::path& dir, const std::string& marker) {
        fs::create_directories(dir);
        std::ofstream(dir / "examples.json") << json{{"marker", marker}}.dump();
    };
    writeExamples(tmp.path() / "quorvel.app" / "Contents" / "Resources" / "QuorvelAI", "bundle");
    fs::path cwd = tmp.path() / "work";
    writeExamples(cwd / "Resources" / "QuorvelAI", "cwd");
    fs::create_directories(tmp.path() / "bin");
    fs::create_symlink(macos / "quorvelctl", tmp.path() / "bin" / "quorvelctl");

    // ProcessRunner runs in the test's folder; start the tool from inside `cwd` through sh's cd.
    for (const fs::path& program : {macos / "quorvelctl", tmp.path() / "bin" / "quorvelctl"}) {
        SCOPED_TRACE(program.string());
        // This runs /bin/sh, not the tool. "sh" becomes $0, the folder $1 and the program $2, and
        // exec hands output and exit status straight to the tool.
        auto run = test::runCli({"-c", "cd \"$1\" && exec \"$2\" examples", "sh", cwd.string(), program.string()}, {}, {},
                                "/bin/sh");
        EXPECT_EQ(expectOk(run)["marker"], "bundle");
    }
    // Outside a bundle, the copy in the current folder is still found when nothing else is.
    fs::remove_all(tmp.path() / "quorvel.app" / "Contents" / "Resources");
    auto run = test::runCli({"-c", "cd \"$1\" && exec \"$2\" examples", "sh", cwd.string(), (macos / "quorvelctl").string()},
                            {}, {}, "/bin/sh");
    EXPECT_EQ(expectOk(run)["marker"], "cwd");
}
