// The tool's answers match what it did: ids that work, saves that happened, the group a row
// went to, the codes it can emit, and explanations that match the proxy's decisions.
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestFiles.hpp"
#include "CliHarness.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "quorvelctl/CommandLine.hpp"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class HonestAnswersTest : public ::testing::Test {
protected:
    IsolatedHome home;
    fs::path storeFile() const { return QuorvelDefaults::appDefaults()->file(); }
    /// Installed applications of this test only: one browser.
    std::map<std::string, std::string> withOneBrowser() {
        fs::path apps = home.root() / "share" / "applications";
        fs::create_directories(apps);
        writeFile(apps / "firefox.desktop",
                  "[Desktop Entry]\nType=Application\nName=Firefox\nExec=firefox %u\nCategories=Network;WebBrowser;\n");
        return {{"XDG_DATA_DIRS", (home.root() / "share").string()}};
    }
};

} // namespace

// `config` takes "--" and "--name=value" like every command, so MCP (which passes positional
// values after "--") can import and validate files.
TEST_F(HonestAnswersTest, ConfigTakesTheOptionsEndAndInlineValues) {
    auto file = writeFile(home.root() / "in.json",
                          snapshotJSON({{"corsRules", {{{"id", "0000000A-0000-4000-8000-000000000000"}, {"urlContains", "api"},
                                                        {"isEnabled", true}}}}})
                              .dump());
    EXPECT_EQ(expectOk(runCli({"config", "validate", "--", file.string()}))["corsRules"].size(), 1u);
    EXPECT_EQ(expectOk(runCli({"config", "import", "--mode=merge", "--", file.string()}))["corsRules"].size(), 1u);
    expectOk(runCli({"config", "export", "--output=" + (home.root() / "out.json").string()}));
    EXPECT_TRUE(fs::exists(home.root() / "out.json"));
    // serve parses the same way: a bad port is a usage error before anything starts.
    expectError(runCli({"serve", "--port=+1"}), "usage", 2);
    expectError(runCli({"serve", "--port=0", "--config=" + (home.root() / "missing.json").string()}), "config_unreadable");

    // Validation details name their case with one key, whichever command reports them.
    auto badMock = writeFile(home.root() / "bad.json",
                             snapshotJSON({{"mockRules", {{{"id", "0000000B-0000-4000-8000-000000000000"}, {"urlContains", "/x"},
                                                           {"methods", ""}, {"statusCodeText", "700"}, {"responseBody", ""},
                                                           {"isEnabled", true}}}}})
                                 .dump());
    auto refused = runCli({"config", "validate", badMock.string()});
    expectError(refused, "validation_failed");
    EXPECT_EQ(refused.envelope["error"]["details"]["kind"], "invalidMock");

    std::string input;
    int id = 1;
    for (const char* tool : {"config_validate", "config_import"})
        input += json{{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", {{"file", file.string()}}}}}}
                     .dump() +
                 "\n";
    auto mcp = ProcessRunner::run((binDir() / "quorvelctl").string(), {"mcp"}, input,
                                  {{"HOME", home.root().string()},
                                   {"XDG_CONFIG_HOME", home.configHome().string()},
                                   {"XDG_DATA_HOME", home.dataHome().string()}});
    std::istringstream lines(mcp.standardOutput);
    int answers = 0;
    for (std::string line; std::getline(lines, line); ++answers) {
        auto answer = json::parse(line);
        EXPECT_EQ(answer["result"]["isError"], false) << line;
    }
    EXPECT_EQ(answers, 2);
}

TEST_F(HonestAnswersTest, TheDefaultHeaderRuleKeepsItsIdBeforeTheFirstSave) {
    auto first = expectOk(runCli({"header", "list"}));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(expectOk(runCli({"header", "list"})), first);
    EXPECT_FALSE(fs::exists(storeFile()));  // listing saved nothing
    EXPECT_EQ(expectOk(runCli({"header", "disable", first[0]["id"]}))["isEnabled"], false);

    // An export of an unsaved store merged into another unsaved store lands on its own rule.
    IsolatedHome other;
    auto exported = expectOk(runCli({"config", "export"}));
    auto file = writeFile(home.root() / "export.json", exported.dump());
    EXPECT_EQ(expectOk(runCli({"config", "import", file.string(), "--mode", "merge"}))["headerRules"].size(), 1u);
}

// Text that is not UTF-8 is refused before anything is written, naming where it is; a save
// that cannot happen is never reported as success.
TEST_F(HonestAnswersTest, InputThatIsNotUTF8IsRefusedAndFailedSavesAreErrors) {
    expectOk(runCli({"cors", "add", "--url-contains", "keep"}));
    const std::string before = fileBytes(storeFile());
    auto latin1 = writeFile(home.root() / "body.json", "{\"name\":\"caf\xe9\"}");
    auto gbk = writeFile(home.root() / "rules.txt", "a.example.com http://127.0.0.1:1/\n\xc4\xe3\xba\xc3.example http://127.0.0.1:2/\n");
    auto snapshot = writeFile(home.root() / "snapshot.json", snapshotJSON({{"sourceApps", "x"}}).dump() + " \xff");
    struct Case {
        std::vector<std::string> argv;
        const char* where;  // details.path or details.argument
        const char* offset;
    };
    const Case cases[] = {
        {{"mock", "add", "--url-contains", "/x", "--body-file", latin1.string()}, "path", "12"},
        {{"forward", "import", "--file", gbk.string()}, "path", "34"},
        {{"config", "import", snapshot.string()}, "path", nullptr},
        {{"apps", "set", "--apps", "fire\xe9"}, "argument", "4"},
        {{"mock", "add", "--url-contains", "/x", "--body", "ok \xc0\xaf"}, "argument", "3"},  // an overlong "/"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        auto run = runCli(c.argv);
        expectError(run, "invalid_input");
        EXPECT_TRUE(run.envelope["error"]["details"].contains(c.where)) << run.standardOutput;
        if (c.offset) {
            EXPECT_EQ(run.envelope["error"]["details"]["offset"], c.offset);
        }
    }
    EXPECT_EQ(fileBytes(storeFile()), before);

    // The repository refuses the whole save rather than skipping the list it cannot encode.
    QuorvelConfigurationRepository repository(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
    auto broken = repository.loadSnapshot();
    MockRule mock;
    mock.urlContains = "/x";
    mock.responseBody = "caf\xe9";
    broken.mockRules.push_back(mock);
    broken.corsRules.clear();
    EXPECT_THROW(repository.saveSnapshot(broken, false), QuorvelDefaultsError);
    EXPECT_EQ(fileBytes(storeFile()), before);

    // A store that cannot be written answers storage_failed, exit 1.
    fs::remove(storeFile());
    fs::create_directories(storeFile());
    expectError(runCli({"cors", "add", "--url-contains", "lost"}), "storage_failed");
    expectError(runCli({"config", "reset"}), "storage_failed");
}

TEST(StrictNumbersTest, NumbersAreDigitsOnlyAndInRange) {
    const auto& m = ctl::builtInManifest();
    for (const char* bad : {"+8080", " 8080", "8080 ", "-1", "0x10", "", "8080a", "99999999999999999999", "0", "65536"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ctl::parseCommandLine(m, {"system-proxy", "apply", "--port", bad}), ctl::UsageError);
    }
    auto inv = ctl::parseCommandLine(m, {"system-proxy", "apply", "--port=8080"});
    EXPECT_EQ(inv.integer("port"), 8080);
    EXPECT_EQ(ctl::parseStrictInteger("007"), 7);
    EXPECT_FALSE(ctl::parseStrictInteger("+7"));
}

// The rule commands' read-modify-write lock also covers whole-store writes.
TEST_F(HonestAnswersTest, MergeImportAndResetWaitForTheEditLock) {
    auto file = writeFile(home.root() / "in.json", snapshotJSON({}).dump());
    const std::vector<std::vector<std::string>> writers = {{"config", "import", file.string(), "--mode", "merge"},
                                                           {"config", "reset"}};
    for (const auto& argv : writers) {
        SCOPED_TRACE(argv[1]);
        fs::remove(storeFile());
        fs::create_directories(storeFile().parent_path());
        int lock = ::open((storeFile().string() + ".edit-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        CliRun run;
        std::thread writer([&] { run = runCli(argv); });
        // While the lock is held nothing may be written (a command that skipped the lock would
        // finish well within this time).
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_FALSE(fs::exists(storeFile()));
        ::close(lock);
        writer.join();
        expectOk(run);
        EXPECT_TRUE(fs::exists(storeFile()));
    }
}

TEST_F(HonestAnswersTest, ForwardAddGoesToAnEnabledGroupAndSaysWhich) {
    auto disabled = expectOk(runCli({"forward", "group", "add", "--name", "off", "--disabled", "--rules",
                                     "off.example.com http://127.0.0.1:1/"}))["group"];
    auto added = expectOk(runCli({"forward", "add", "--match", "on.example.com", "--target", "http://127.0.0.1:2/"}));
    EXPECT_NE(added["groupId"], disabled["id"]);
    EXPECT_EQ(added["group"]["isEnabled"], true);
    EXPECT_EQ(added["group"]["name"], "转发规则 2");  // named as the panel names a new group
    auto again = expectOk(runCli({"forward", "add", "--match", "two.example.com", "--target", "http://127.0.0.1:3/"}));
    EXPECT_EQ(again["groupId"], added["groupId"]);
    // Into a disabled group only when asked, and the answer says it is disabled.
    auto asked = expectOk(runCli({"forward", "add", "--group", disabled["id"], "--match", "x", "--target", "http://127.0.0.1:4/"}));
    EXPECT_EQ(asked["group"]["isEnabled"], false);
}

// An older group that holds only rule text keeps its rules when a row is added: the text
// becomes rows that apply exactly as the text did (text lines carry no method filter).
TEST_F(HonestAnswersTest, AddingARowToATextOnlyGroupKeepsItsTextRules) {
    const std::string groupId = "0000000C-0000-4000-8000-000000000000";
    json group = {{"id", groupId}, {"name", "legacy"}, {"isEnabled", true}, {"rules", json::array()},
                  {"rulesText", "a.example.com http://127.0.0.1:1/a method://POST\n# note\nb.example.com http://127.0.0.1:2/ excludeFilter://skip"}};
    auto file = writeFile(home.root() / "legacy.json", snapshotJSON({{"forwardRuleGroups", {group}}}).dump());
    expectOk(runCli({"config", "import", file.string()}));
    auto before = expectOk(runCli({"explain", "http://a.example.com/x", "--method", "GET", "--app", "any"}));
    ASSERT_EQ(before["outcome"], "forward");

    expectOk(runCli({"forward", "add", "--group", groupId, "--match", "c.example.com", "--target", "http://127.0.0.1:3/"}));
    auto groups = expectOk(runCli({"forward", "list"}));
    ASSERT_EQ(groups[0]["rules"].size(), 3u);
    EXPECT_EQ(groups[0]["rules"][0]["methods"], "");
    EXPECT_EQ(groups[0]["rules"][1]["excludeFilter"], "skip");
    for (const char* url : {"http://a.example.com/x", "http://b.example.com/y", "http://c.example.com/z"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(expectOk(runCli({"explain", url, "--app", "any"}))["outcome"], "forward");
    }
    EXPECT_EQ(expectOk(runCli({"explain", "http://b.example.com/skip", "--app", "any"}))["outcome"], "direct");
}

// Every error code a command can put into an envelope is documented in the manifest, and
// every documented code is one the tool emits.
TEST(ErrorTaxonomyTest, EmittedCodesAreTheManifestsCodes) {
    std::set<std::string> emitted;
    auto codeAt = [](const std::string& text, size_t at) -> std::string {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || text[at] != '"') return {};
        size_t end = text.find('"', at + 1);
        std::string code = text.substr(at + 1, end - at - 1);
        bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
        return plain ? code : std::string();
    };
    for (const auto& entry : fs::directory_iterator(sourceDir() / "quorvelctl")) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string text = fileBytes(entry.path());
        // A code is the first argument of these calls ...
        for (const std::string call : {"CommandError(", "printError(", "ServeConfigurationError(", "errorEnvelope("})
            for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1))
                if (auto code = codeAt(text, at + call.size()); !code.empty()) emitted.insert(code);
        // ... the code readInputFile is given ...
        for (size_t at = text.find("readInputFile("); at != std::string::npos; at = text.find("readInputFile(", at + 1)) {
            size_t end = text.find(';', at), comma = text.find(", \"", at);
            if (comma < end)
                if (auto code = codeAt(text, comma + 1); !code.empty()) emitted.insert(code);
        }
        // ... or a table of codes.
        if (size_t at = text.find("codes[] = {"); at != std::string::npos)
            for (size_t q = text.find('"', at); q < text.find('}', at); q = text.find('"', text.find('"', q + 1) + 1))
                if (auto code = codeAt(text, q); !code.empty()) emitted.insert(code);
    }
    ASSERT_TRUE(emitted.count("usage") && emitted.count("ca_failed") && emitted.count("resource_not_found"));
    std::set<std::string> documented;
    for (const auto& [code, meaning] : ctl::builtInManifestJSON()["output"]["errorCodes"].items()) documented.insert(code);
    for (const auto& code : emitted) EXPECT_TRUE(documented.count(code)) << code << " is emitted but not in errorCodes";
    for (const auto& code : documented) EXPECT_TRUE(emitted.count(code)) << code << " is documented but never emitted";
}

// What a description promises, the MCP hints say too.
TEST(ManifestAgreementTest, IdempotentDescriptionsCarryTheFlag) {
    for (const auto& c : ctl::builtInManifestJSON()["commands"]) {
        const std::string description = c["description"];
        SCOPED_TRACE(c["id"].get<std::string>());
        const bool saysNot = description.find("Not idempotent") != std::string::npos ||
                             description.find("not idempotent") != std::string::npos;
        bool says = false;
        for (const char* word : {"Idempotent.", "idempotent.", "idempotent,"}) says = says || description.find(word) != std::string::npos;
        says = says && !saysNot;
        if (says) {
            EXPECT_EQ(c["annotations"]["idempotent"], true);
        }
        if (saysNot) {
            EXPECT_EQ(c["annotations"]["idempotent"], false);
        }
    }
}

// A certificate folder that cannot be created is a certificate failure, not a bind failure.
TEST_F(HonestAnswersTest, ServeReportsACertificateAuthorityFailureAsSuch) {
    writeFile(home.root() / "not-a-folder", "");
    auto run = runCli({"-c", "exec timeout 60 \"$0\" serve --port=0", (binDir() / "quorvelctl").string()},
                      {{"XDG_DATA_HOME", (home.root() / "not-a-folder").string()}}, {}, "/bin/sh");
    expectError(run, "ca_failed");
}

// Reading rules needs no list of installed applications; only an answer that depends on the
// default selection computes it.
TEST_F(HonestAnswersTest, ReadOnlyCommandsDoNotScanApplications) {
    auto env = withOneBrowser();
    fs::path apps = home.root() / "share" / "applications";
    int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(::inotify_add_watch(watcher, apps.c_str(), IN_OPEN | IN_ACCESS), 0);
    auto opened = [&] {
        char buffer[4096];
        bool any = false;
        while (::read(watcher, buffer, sizeof buffer) > 0) any = true;
        return any;
    };
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"header", "list"}, {"forward", "list"}, {"mock", "list"}, {"cors", "list"}, {"schema", "status"}}) {
        SCOPED_TRACE(argv[0]);
        expectOk(runCli(argv, env));
        EXPECT_FALSE(opened()) << "scanned the installed applications";
    }
    // status needs the default selection on a store that has none ...
    auto status = expectOk(runCli({"status"}, env))["configuration"]["sourceApps"];
    EXPECT_TRUE(opened());
    EXPECT_EQ(status["source"], "default");
    EXPECT_EQ(status["apps"], json::array({"firefox"}));
    // ... but not once one is stored.
    expectOk(runCli({"apps", "set", "--apps", "curl"}, env));
    opened();
    status = expectOk(runCli({"status"}, env))["configuration"]["sourceApps"];
    EXPECT_FALSE(opened());
    EXPECT_EQ(status["source"], "stored");
    EXPECT_EQ(status["apps"], json::array({"curl"}));
    ::close(watcher);
}

// explain answers as the proxy decides: a client outside the default selection gets no rule,
// a request to its own host is not "forward", and response rules never reach local answers.
TEST_F(HonestAnswersTest, ExplainTellsWhatTheProxyDoes) {
    auto env = withOneBrowser();
    expectOk(runCli({"forward", "add", "--match", "api.example.com/", "--target", "http://127.0.0.1:3000/"}, env));
    auto noApp = expectOk(runCli({"explain", "http://api.example.com/v1"}, env));
    EXPECT_EQ(noApp["outcome"], "forward");
    EXPECT_EQ(noApp["sourceApp"]["given"], false);
    EXPECT_TRUE(noApp["sourceApp"]["note"].is_string());
    EXPECT_EQ(noApp["unselectedClient"]["allowed"], false);
    EXPECT_EQ(noApp["unselectedClient"]["outcome"], "direct");
    auto curl = expectOk(runCli({"explain", "http://api.example.com/v1", "--app", "curl"}, env));
    EXPECT_EQ(curl["sourceApp"]["allowed"], false);
    EXPECT_EQ(curl["outcome"], "direct");
    EXPECT_EQ(curl["upstream"]["url"], "http://api.example.com/v1");

    expectOk(runCli({"apps", "set", "--apps", ""}, env));
    expectOk(runCli({"header", "add", "--name", "X-Resp", "--value", "1", "--stage", "response"}, env));
    expectOk(runCli({"mock", "add", "--url-contains", "/mocked"}, env));
    auto mocked = expectOk(runCli({"explain", "http://other.example.com/mocked"}, env));
    EXPECT_EQ(mocked["outcome"], "mock");
    EXPECT_TRUE(mocked["responseHeaderRules"].empty());
    bool sawResponseRule = false;
    for (const auto& rule : mocked["headerRules"])
        if (rule["stage"] == "response") {
            sawResponseRule = true;
            EXPECT_EQ(rule["applied"], false);
            EXPECT_EQ(rule["reason"], "localAnswer");
        }
    EXPECT_TRUE(sawResponseRule);
    auto relayed = expectOk(runCli({"explain", "http://other.example.com/real"}, env));
    EXPECT_EQ(relayed["outcome"], "direct");
    EXPECT_EQ(relayed["responseHeaderRules"].size(), 1u);
}

TEST_F(HonestAnswersTest, RowsAndListsAreWrittenInOneForm) {
    // Methods: one normal form whichever command writes them.
    EXPECT_EQ(expectOk(runCli({"forward", "add", "--match", "a", "--target", "http://h/", "--methods", "post put"}))["rule"]["methods"],
              "POST, PUT");
    EXPECT_EQ(expectOk(runCli({"forward", "import", "--text", "b http://h/ method://post|put"}))["added"][0]["methods"], "POST, PUT");
    EXPECT_EQ(expectOk(runCli({"header", "add", "--name", "X", "--value", "1", "--methods", "post,put"}))["rules"]["methods"],
              "POST, PUT");
    EXPECT_EQ(expectOk(runCli({"mock", "add", "--url-contains", "/m", "--methods", "Post\tput"}))["methods"], "POST, PUT");

    // An unusable target: one code, naming the row's own text rather than a line of the group.
    auto bad = runCli({"forward", "add", "--match", "x", "--target", "ftp://example.com"});
    expectError(bad, "invalid_argument");
    EXPECT_EQ(bad.envelope["error"]["details"]["targetURL"], "ftp://example.com");
    EXPECT_EQ(bad.envelope["error"]["details"]["kind"], "invalidTarget");

    // Skipped import lines say why.
    auto imported = expectOk(runCli({"forward", "import", "--text", "ok.example http://h/\nlonely\nx ftp://nope"}));
    ASSERT_EQ(imported["skipped"].size(), 2u);
    EXPECT_EQ(imported["skipped"][0], (json{{"line", 2}, {"text", "lonely"}, {"reason", "missingTarget"},
                                            {"message", imported["skipped"][0]["message"]}}));
    EXPECT_EQ(imported["skipped"][1]["reason"], "invalidTarget");
    EXPECT_EQ(imported["skipped"][1]["text"], "x ftp://nope");
    EXPECT_EQ(imported["skippedLineNumbers"], json::array({2, 3}));
}
