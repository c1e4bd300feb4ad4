/*
 * Drives the `quorvelctl mcp` server as a child process: runMcp writes each request as one
 * newline-terminated line to its stdin under an IsolatedHome's HOME and XDG folders, and
 * responses() splits stdout back into one JSON value per line, so tests index answers in request
 * order. Two tests call ctl::mcpAnswer directly with a fake runner to see the command words a tool
 * call becomes and how a timed-out run is reported. Other tests compare tools/list with the
 * `manifest` command, check how tools that write files handle existing paths, and run the official
 * TypeScript client installed by npm.
 */
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CliHarness.hpp"
#include "quorvelctl/McpCommand.hpp"
#include "support/TestFiles.hpp"

#include <set>
#include <sys/stat.h>

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Every stdout line must parse as JSON. A line that does not parse fails the test but is still
// appended as a discarded value, so it also shows up as a wrong count. Empty output yields an
// empty vector.
std::vector<json> responses(const std::string& output) {
    std::vector<json> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions disabled the parser returns a discarded value instead of throwing, so
        // one bad line cannot abort the test.
        auto message = json::parse(line, nullptr, false);
        EXPECT_FALSE(message.is_discarded()) << "not a protocol message on stdout: " << line;
        out.push_back(message);
    }
    return out;
}

// Each line gets a trailing newline, so the server sees exactly lines.size() messages and then end
// of input. HOME and the XDG config and data variables point at the isolated home, so the real
// user's stored state is neither read nor changed.
ProcessResult runMcp(const std::vector<std::string>& lines, const IsolatedHome& home) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    return ProcessRunner::run((binDir() / "quorvelctl").string(), {"mcp"}, input,
                              {{"HOME", home.root().string()},
                               {"XDG_CONFIG_HOME", home.configHome().string()},
                               {"XDG_DATA_HOME", home.dataHome().string()}});
}

} // namespace

// Eleven lines go in, but the notification carries no id and gets no answer. That is why ten
// answers are expected and answers[2] belongs to request id 2.
TEST(McpServerTest, AnswersEveryRequestAndSurvivesMalformedLines) {
    IsolatedHome home;
    auto result = runMcp({
        "this is not json",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
        R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])",
        R"({"jsonrpc":"2.0","id":4,"method":"no/such/method"})",
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"no_such_tool"}})",
        R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"mock_add","arguments":{"urlContains":"/api","status":"404","bogus":1}}})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"mock_add","arguments":{"urlContains":"/api","status":404,"body":"{}"}}})",
        R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"mock_show","arguments":{"id":"--pretty"}}})",
        R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
    }, home);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    auto answers = responses(result.standardOutput);
    ASSERT_EQ(answers.size(), 10u) << result.standardOutput;

    // -32700 is the JSON-RPC parse error code. No id could be read from the line, so the answer's
    // id is null.
    EXPECT_EQ(answers[0]["error"]["code"], -32700);
    EXPECT_TRUE(answers[0]["id"].is_null());
    EXPECT_EQ(answers[1]["result"]["protocolVersion"], "2025-03-26");  // the client's, when supported
    EXPECT_EQ(answers[2]["result"]["protocolVersion"], "2025-06-18");  // else ours
    // A one-element array is refused as a whole with invalid request and is not unwrapped into its
    // single ping.
    EXPECT_EQ(answers[3]["error"]["code"], -32600);                     // batches are not part of 2025-06-18
    // -32601 is method not found and -32602 is invalid params. An unknown tool name counts as a
    // bad parameter of tools/call, not as an unknown method.
    EXPECT_EQ(answers[4]["error"]["code"], -32601);
    EXPECT_EQ(answers[5]["error"]["code"], -32602);

    // A tool result carries the command's JSON envelope as the text of its first content item.
    // Tool failures come back inside a successful JSON-RPC result with isError true, not as
    // protocol errors.
    auto envelopeOf = [](const json& answer) { return json::parse(answer["result"]["content"][0]["text"].get<std::string>()); };
    EXPECT_EQ(answers[6]["result"]["isError"], true);
    // The call that gives status as the string "404" together with an unknown bogus argument
    // yields a usage envelope from the tool.
    EXPECT_EQ(envelopeOf(answers[6])["error"]["code"], "usage");
    EXPECT_EQ(answers[7]["result"]["isError"], false);
    EXPECT_EQ(envelopeOf(answers[7])["data"]["statusCodeText"], "404");
    // structuredContent holds the same envelope as the text content, so a client reading either
    // one sees identical data.
    EXPECT_EQ(answers[7]["result"]["structuredContent"], envelopeOf(answers[7]));
    // The id "--pretty" looks like a flag. It must reach the command as the id value, where it
    // fails as usage, and must not switch the output format.
    EXPECT_EQ(envelopeOf(answers[8])["error"]["code"], "usage");  // a value is never taken for an option
    // The final ping shows the server kept serving after every earlier error. A ping is answered
    // with an empty result object.
    EXPECT_EQ(answers[9]["id"], 9);
    EXPECT_EQ(answers[9]["result"], json::object());
}

// Deep nesting used to be copied recursively (a deep id overflowed the stack); members of the
// wrong type used to escape as exceptions and end the server.
TEST(McpServerTest, RefusesDeepNestingAndMembersOfTheWrongType) {
    IsolatedHome home;
    // nested(n) gives n opening brackets followed by n closing ones, a JSON value n arrays deep.
    // For example, nested(2) is "[[]]".
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto result = runMcp({
        R"({"jsonrpc":"2.0","id":)" + nested(500000) + R"(,"method":"ping"})",  // under the 1 MiB line limit
        std::string(1000000, '['),
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + nested(62) + "}}",  // 64 levels
        R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":)" + nested(63) + "}}",  // 65 levels
        R"({"jsonrpc":2,"id":3,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":5}})",
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":"mock_list"})",
        R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":["mock_list"]}})",
        R"({"jsonrpc":"2.0","id":{"deep":[1]},"method":"ping"})",
        R"({"jsonrpc":"2.0","id":7,"method":"ping","params":null})",
    }, home);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    auto answers = responses(result.standardOutput);
    ASSERT_EQ(answers.size(), 10u) << result.standardOutput;
    // Input nested too deeply is reported as a parse error with a null id, because the id itself
    // was not accepted.
    EXPECT_EQ(answers[0]["error"]["code"], -32700);
    EXPECT_TRUE(answers[0]["id"].is_null());
    // A million unclosed brackets is also a parse error, and the server still reads the following
    // lines.
    EXPECT_EQ(answers[1]["error"]["code"], -32700);
    EXPECT_EQ(answers[2]["id"], 1);
    EXPECT_EQ(answers[2]["result"], json::object());
    EXPECT_EQ(answers[3]["error"]["code"], -32700);
    // "jsonrpc" given as the number 2 instead of the string "2.0" makes an invalid request, yet
    // the readable id 3 is still echoed back.
    EXPECT_EQ(answers[4]["error"]["code"], -32600);
    EXPECT_EQ(answers[4]["id"], 3);
    // A protocolVersion that is not a string is not an error. The server falls back to its own
    // version.
    EXPECT_EQ(answers[5]["result"]["protocolVersion"], "2025-06-18");
    // params given as a string, or a tool name given as an array, is answered with invalid params
    // instead of ending the server.
    EXPECT_EQ(answers[6]["error"]["code"], -32602);
    EXPECT_EQ(answers[7]["error"]["code"], -32602);
    // An object id is not a valid JSON-RPC id, so the request is invalid and the answer carries a
    // null id.
    EXPECT_EQ(answers[8]["error"]["code"], -32600);
    EXPECT_TRUE(answers[8]["id"].is_null());
    // params set to null on a ping is accepted as if it were absent.
    EXPECT_EQ(answers[9]["result"], json::object());
}

// Maps each tool by name from tools/list and checks every manifest command against it. A tool's
// name is the command id with dots turned into underscores, so "config.export" becomes
// "config_export"; log.export is the one exception.
TEST(McpServerTest, ToolsMirrorTheManifest) {
    IsolatedHome home;
    auto result = runMcp({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}, home);
    auto answers = responses(result.standardOutput);
    ASSERT_EQ(answers.size(), 1u);
    auto manifest = expectOk(runCli({"manifest"}));
    std::map<std::string, json> tools;
    for (const auto& t : answers[0]["result"]["tools"]) tools[t["name"]] = t;
    for (const auto& c : manifest["commands"]) {
        std::string id = c["id"];
        SCOPED_TRACE(id);
        std::string name = id;
        std::replace(name.begin(), name.end(), '.', '_');
        if (id == "log.export") name = "log_export_har";
        // These commands have no tool. The check only requires that their derived names are absent
        // from the list.
        if (id == "mcp" || id == "serve" || id == "env" || id == "run" || id == "browser" ||
            id == "log.follow") {
            EXPECT_FALSE(tools.count(name));
            continue;
        }
        ASSERT_TRUE(tools.count(name));
        const auto& tool = tools[name];
        EXPECT_EQ(tool["description"], c["description"]);
        EXPECT_EQ(tool["annotations"]["readOnlyHint"], c["annotations"]["readOnly"]);
        EXPECT_EQ(tool["annotations"]["destructiveHint"], c["annotations"]["destructive"]);
        // --redact becomes includeSecrets; a file-writing tool takes overwrite.
        size_t expected = c["arguments"].size();
        bool writes = false;
        for (const auto& a : c["arguments"]) writes = writes || a.value("writes", false);
        if (writes) {
            ++expected;
            EXPECT_TRUE(tool["inputSchema"]["properties"].contains("overwrite"));
        }
        EXPECT_EQ(tool["inputSchema"]["properties"].size(), expected);
        for (const auto& a : c["arguments"]) {
            // Every required manifest argument must appear in the schema's required list. Extra
            // entries in that list are not checked.
            if (a.value("required", false)) {
                EXPECT_NE(std::find(tool["inputSchema"]["required"].begin(), tool["inputSchema"]["required"].end(), a["name"]),
                          tool["inputSchema"]["required"].end());
            }
        }
    }
    // Changes to what the user's browsers trust or route, and wholesale replacements, are flagged.
    for (const char* name : {"ca_trust", "ca_untrust", "ca_delete", "config_reset", "config_import",
                             "system-proxy_apply", "system-proxy_restore", "skill_install"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(tools.count(name));
        EXPECT_EQ(tools[name]["annotations"]["destructiveHint"], true);
        EXPECT_EQ(tools[name]["annotations"]["readOnlyHint"], false);
    }
    // Traffic is redacted unless the call asks for the secrets.
    for (const char* name : {"log_list", "log_show", "log_export_har"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(tools[name]["inputSchema"]["properties"].contains("redact"));
        EXPECT_EQ(tools[name]["inputSchema"]["properties"]["includeSecrets"]["default"], false);
    }
    // Numeric bounds and enum choices from the manifest carry over into the tool schemas.
    EXPECT_EQ(tools["mock_add"]["inputSchema"]["properties"]["status"]["maximum"], 599);
    EXPECT_EQ(tools["header_add"]["inputSchema"]["properties"]["stage"]["enum"], json::array({"request", "response"}));
}

// The official TypeScript SDK, installed from npm into the build tree on first use.
TEST(McpServerTest, OfficialTypeScriptClientListsAndCallsTools) {
    // The package file and the script are copied over on every run, so source edits are picked up.
    // node_modules stays in place between runs.
    fs::path source = sourceDir() / "tests" / "quorvelctl" / "mcp";
    fs::path dir = fs::path(QUORVEL_BINARY_DIR) / "mcp-client";
    fs::create_directories(dir);
    fs::copy_file(source / "package.json", dir / "package.json", fs::copy_options::overwrite_existing);
    fs::copy_file(source / "client.mjs", dir / "client.mjs", fs::copy_options::overwrite_existing);
    {
        // One installer at a time when several test processes start together.
        int lock = ::open((dir / ".install-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ::flock(lock, LOCK_EX);
        // The SDK's own package.json marks a finished install. While it exists, npm is not run
        // again.
        if (!fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
            // The folder is passed as $1 instead of being spliced into the script text, so spaces
            // or quotes in the path cannot change the command. timeout stops npm after 200
            // seconds.
            auto install = ProcessRunner::run("/bin/sh", {"-c", "cd \"$1\" && timeout 200 npm install --no-audit --no-fund --loglevel=error --fetch-timeout=60000 --fetch-retries=1", "sh", dir.string()});
            // The lock is released before skipping, because GTEST_SKIP returns from the test
            // immediately.
            if (install.exitStatus != 0) {
                ::close(lock);
                GTEST_SKIP() << "npm could not install @modelcontextprotocol/sdk (registry unreachable?): "
                             << install.combinedOutput();
            }
        }
        ::close(lock);
    }
    // node is resolved through the shell's PATH, and only the first line of the output is used as
    // the executable path.
    auto node = ProcessRunner::run("/bin/sh", {"-c", "command -v node"});
    if (node.exitStatus != 0) GTEST_SKIP() << "node is not installed";
    std::string nodePath = node.standardOutput.substr(0, node.standardOutput.find('\n'));

    IsolatedHome home;
    // The client script receives the quorvelctl path and starts the server itself. It prints one
    // JSON summary, which the checks below read.
    auto run = ProcessRunner::run(nodePath, {(dir / "client.mjs").string(), (binDir() / "quorvelctl").string()}, {},
                                  {{"HOME", home.root().string()},
                                   {"XDG_CONFIG_HOME", home.configHome().string()},
                                   {"XDG_DATA_HOME", home.dataHome().string()}});
    ASSERT_EQ(run.exitStatus, 0) << run.combinedOutput();
    auto summary = json::parse(run.standardOutput);
    EXPECT_EQ(summary["serverVersion"]["name"], "quorvelctl");
    EXPECT_GT(summary["toolCount"].get<int>(), 40);
    EXPECT_EQ(summary["corsList"]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(summary["forwardAdd"]["inputSchema"]["required"], json::array({"match", "target"}));
    EXPECT_EQ(summary["added"]["isError"], false);
    EXPECT_EQ(summary["added"]["envelope"]["data"]["urlContains"], "localhost:3000/api");
    EXPECT_EQ(summary["added"]["structured"], summary["added"]["envelope"]);
    EXPECT_EQ(summary["listed"]["envelope"]["data"].size(), 1u);
    EXPECT_EQ(summary["missing"]["isError"], true);
    EXPECT_EQ(summary["missing"]["envelope"]["error"]["code"], "not_found");
    // The change went to the stored configuration like a command-line change.
    EXPECT_EQ(expectOk(runCli({"cors", "list"}))[0]["urlContains"], "localhost:3000/api");
}

// Every command that writes a path the caller names is labelled as changing things and able to
// destroy data: an agent told "read-only" would export over ~/.bashrc when a page asks it to.
TEST(McpServerTest, CommandsThatWriteAPathAreLabelledDestructive) {
    // Collects every command that has at least one writing argument. Each such argument must be of
    // type path, and its command must be marked not read-only and destructive. The set comparison
    // fails whenever a writing command is added or removed without this list being updated.
    auto manifest = expectOk(runCli({"manifest"}));
    std::set<std::string> writing;
    for (const auto& c : manifest["commands"])
        for (const auto& a : c["arguments"])
            if (a.value("writes", false)) {
                SCOPED_TRACE(c["id"].get<std::string>());
                writing.insert(c["id"]);
                EXPECT_EQ(a["type"], "path");
                EXPECT_EQ(c["annotations"]["readOnly"], false);
                EXPECT_EQ(c["annotations"]["destructive"], true);
            }
    EXPECT_EQ(writing, (std::set<std::string>{"config.export", "log.export"}));
}

// Four config_export calls: an existing file without overwrite, overwrite given as the string
// "yes", a fresh file, and an existing file with overwrite true.
TEST(McpServerTest, WritingToolsRefuseAnExistingFileUnlessTheCallSaysOverwrite) {
    IsolatedHome home;
    const fs::path existing = home.root() / "bashrc";
    std::ofstream(existing) << "keep me\n";
    const fs::path fresh = home.root() / "fresh.json";
    auto call = [](int id, const json& arguments) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", "config_export"}, {"arguments", arguments}}}}.dump();
    };
    auto result = runMcp({call(1, {{"output", existing.string()}}),
                          call(2, {{"output", existing.string()}, {"overwrite", "yes"}}),
                          call(3, {{"output", fresh.string()}}),
                          call(4, {{"output", existing.string()}, {"overwrite", true}})},
                         home);
    auto answers = responses(result.standardOutput);
    ASSERT_EQ(answers.size(), 4u) << result.standardOutput;
    auto envelopeOf = [](const json& answer) { return answer["result"]["structuredContent"]; };
    // Only the boolean true permits replacing a file. The string "yes" is a usage error and is not
    // treated as truthy.
    EXPECT_EQ(envelopeOf(answers[0])["error"]["code"], "file_exists");
    EXPECT_EQ(envelopeOf(answers[1])["error"]["code"], "usage");
    EXPECT_EQ(envelopeOf(answers[2])["ok"], true) << answers[2].dump();
    EXPECT_EQ(envelopeOf(answers[3])["ok"], true) << answers[3].dump();
    // Once call 4 has replaced it, the existing file holds an export. Two exports of the same
    // configuration have identical bytes.
    EXPECT_EQ(json::parse(fileBytes(existing))["schemaVersion"], 1);
    EXPECT_EQ(fileBytes(fresh), fileBytes(existing));
    // Written through a temporary file and readable by its owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(existing.c_str(), &info), 0);
    // st_mode also carries the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A 200 MB line used to be read whole into memory; now anything past 1 MiB is dropped unread,
// answered with an error, and the next message is served.
TEST(McpServerTest, DropsLinesLongerThanOneMebibyte) {
    IsolatedHome home;
    // limit is 1,048,576 spaces. The second line is 40 bytes of JSON plus 1,048,536 spaces,
    // exactly 1,048,576 bytes before its newline. The first line carries 3 MiB of padding and must
    // be dropped.
    const std::string limit(1u << 20, ' ');
    auto result = runMcp({R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(3u << 20, 'x') + "\"}}",
                          R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + limit.substr(0, (1u << 20) - 40),
                          R"({"jsonrpc":"2.0","id":3,"method":"ping"})"},
                         home);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    auto answers = responses(result.standardOutput);
    ASSERT_EQ(answers.size(), 3u) << result.standardOutput.substr(0, 500);
    // The oversized line is answered with invalid request and a null id, because its id was never
    // read.
    EXPECT_EQ(answers[0]["error"]["code"], -32600);
    EXPECT_TRUE(answers[0]["id"].is_null());
    EXPECT_EQ(answers[1]["id"], 2) << "a line just under the limit is served";
    EXPECT_EQ(answers[2]["id"], 3);
}

// A tool call that outlives its time is stopped and answered as such; the server goes on.
TEST(McpServerTest, AToolCallThatTimesOutIsReportedAsATimeout) {
    // The runner returns a result with timedOut set, so mcpAnswer's timeout handling runs without
    // any process being started. The answer is a tool error with code timeout, not a protocol
    // error.
    ProcessResult stuck;
    stuck.timedOut = true;
    stuck.exitStatus = 137;
    auto answer = ctl::mcpAnswer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status"}})",
                            [&](const std::vector<std::string>&) { return stuck; });
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_EQ(answer["result"]["structuredContent"]["error"]["code"], "timeout");
}

// Over MCP the traffic tools add --redact unless the call says includeSecrets: true.
TEST(McpServerTest, TrafficToolsRedactUnlessTheCallIncludesSecrets) {
    std::vector<std::vector<std::string>> seen;
    // The fake runner records the command words each call would run and returns a minimal ok
    // envelope.
    auto runner = [&](const std::vector<std::string>& words) {
        seen.push_back(words);
        ProcessResult result;
        result.exitStatus = 0;
        result.standardOutput = R"({"ok":true,"data":{}})";
        return result;
    };
    ctl::mcpAnswer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"log_show","arguments":{"id":3}}})", runner);
    ctl::mcpAnswer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"log_show","arguments":{"id":3,"includeSecrets":true}}})", runner);
    ctl::mcpAnswer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"log_list"}})", runner);
    // A raw redact argument is refused as usage before the runner is reached. That is why only
    // three word lists are recorded for four calls.
    auto refused = ctl::mcpAnswer(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"log_list","arguments":{"redact":false}}})", runner);
    ASSERT_EQ(seen.size(), 3u);
    // --redact goes before the -- separator, and the id value goes after it, so the value cannot
    // be read as an option.
    EXPECT_EQ(seen[0], (std::vector<std::string>{"log", "show", "--redact", "--", "3"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"log", "show", "--", "3"}));
    EXPECT_EQ(seen[2], (std::vector<std::string>{"log", "list", "--redact"}));
    EXPECT_EQ(refused["result"]["structuredContent"]["error"]["code"], "usage");
}

// The add template holds the placeholders ID and EXTRA, which call() replaces. call(2,
// ",\"allowMissing\":true") yields id 2 with allowMissing following path inside arguments.
TEST(McpServerTest, LocalFileToolsCheckThePathLikeTheCommandLine) {
    IsolatedHome home;
    const std::string missing = (home.root() / "build").string();
    const std::string add = R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"local_add","arguments":{"urlContains":"shop.example.com/static","path":")" +
                            missing + R"("EXTRA}}})";
    auto call = [&](int id, const std::string& extra) {
        std::string line = add;
        line.replace(line.find("ID"), 2, std::to_string(id));
        line.replace(line.find("EXTRA"), 5, extra);
        return line;
    };
    auto result = runMcp({call(1, ""), call(2, R"(,"allowMissing":true)"),
                          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"local_list","arguments":{}}})"},
                         home);
    auto answers = responses(result.standardOutput);
    ASSERT_EQ(answers.size(), 3u) << result.standardOutput;
    auto envelopeOf = [](const json& answer) { return json::parse(answer["result"]["content"][0]["text"].get<std::string>()); };
    EXPECT_EQ(answers[0]["result"]["isError"], true);
    // Without allowMissing, a path that does not exist is refused as invalid_argument, just as on
    // the command line. local_list then shows exactly one rule, so the refused call stored
    // nothing.
    EXPECT_EQ(envelopeOf(answers[0])["error"]["code"], "invalid_argument");
    EXPECT_EQ(answers[1]["result"]["isError"], false);
    EXPECT_EQ(envelopeOf(answers[1])["data"]["path"], missing);
    EXPECT_EQ(envelopeOf(answers[2])["data"].size(), 1u);
}
