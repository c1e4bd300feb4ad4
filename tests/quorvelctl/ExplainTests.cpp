/*
 * Checks the explain subcommand's JSON report against configuration files written into an isolated
 * home. A shared snapshot has forwarding groups with a length tie, method and exclude filters and
 * a disabled group, plus header, CORS and mock rules; single tests add local file rules or an
 * upstream proxy. Each case runs explain and reads the winning rule, the reason or reasons each
 * other rule stood aside, the application selection verdict, the upstream proxy, the outcome and
 * the error envelopes. No server is started, so port 9 only has to appear in URLs.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "CliHarness.hpp"

using namespace quorvel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 4 gives "00000000-0000-4000-8000-000000000004"; the same number always yields the same id, so
// tests can look rules up by it.
std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// One forwarding row: the match text, its target, and optional method and exclude filters.
json row(int id, const std::string& match, const std::string& target, const std::string& methods = "",
         const std::string& exclude = "") {
    return {{"id", uuid(id)}, {"matchText", match}, {"targetURL", target}, {"methods", methods}, {"excludeFilter", exclude}};
}

// rulesText is left empty; rows carries the rules that explain evaluates.
json group(int id, const std::string& name, bool enabled, json rows) {
    return {{"id", uuid(id)}, {"name", name}, {"rulesText", ""}, {"rules", std::move(rows)}, {"isEnabled", enabled}};
}

// A header rule with a single condition set; sourceApps inside it is always empty here.
json header(int id, const std::string& text, const std::string& stage, bool enabled, const std::string& url,
            const std::string& methods) {
    return {{"id", uuid(id)}, {"name", ""}, {"value", ""}, {"headersText", text}, {"stage", stage}, {"isEnabled", enabled},
            {"rules", {{"urlContains", url}, {"methods", methods}, {"sourceApps", ""}}}};
}

// The body embeds the id, so each mock's answer is distinguishable.
json mock(int id, const std::string& url, const std::string& methods, const std::string& status, bool enabled = true) {
    return {{"id", uuid(id)}, {"urlContains", url}, {"methods", methods}, {"statusCodeText", status},
            {"responseBody", "{\"mock\":" + std::to_string(id) + "}"}, {"isEnabled", enabled}};
}

/// Rules on origin `base` (scheme, host and port): ties, method and exclude filters, a disabled
/// group, header, CORS and mock rules.
json snapshot(const std::string& base, const std::string& sourceApps) {
    const std::string hostPort = base.substr(base.find("//") + 2);
    return {{"schemaVersion", 1},
            {"appIdentifier", "com.ostrevane.quorvel"},
            {"forwardRuleGroups",
             {group(100, "first", true,
                    {row(1, hostPort + "/api", base + "/one"), row(2, "/api/users", base + "/post", "POST"),
                     row(3, "/api/list", base + "/excluded", "", "secret")}),
              group(200, "second", true,
                    {row(4, hostPort + "/api/users", base + "/long"), row(5, hostPort + "/api", base + "/tie")}),
              group(300, "off", false, {row(6, hostPort + "/api/users/1", base + "/disabled")})}},
            {"headerRules",
             {header(11, "X-A: 1", "request", true, "/api", "GET"), header(12, "X-Off: 1", "request", false, "", ""),
              header(13, "X-R: 2", "response", true, "", "")}},
            {"corsRules", {{{"id", uuid(21)}, {"urlContains", "/cors"}, {"isEnabled", true}}}},
            {"mockRules", {mock(31, "/mock", "GET", "201"), mock(32, "/mock", "", "202"), mock(33, "/cors", "", "203")}},
            {"sourceApps", sourceApps}};
}

// Returns the written path so it can be passed straight to --config.
fs::path writeConfig(const fs::path& dir, const json& config, const std::string& name = "config.json") {
    std::ofstream(dir / name) << config.dump();
    return dir / name;
}

// Forwarding entries are keyed by "ruleId" and the others by "id". A missing rule records a
// non-fatal failure and returns null, so later comparisons fail as well.
json ruleById(const json& list, const std::string& key, const std::string& id) {
    for (const auto& r : list)
        if (r.value(key, "") == id) return r;
    ADD_FAILURE() << "no rule " << id;
    return {};
}

} // namespace

// The four cases cover a cross-group win, a tie, an exclusion and no match at all.
TEST(ExplainCommandTest, NamesTheWinningRowAndWhyEveryOtherRuleStoodAside) {
    IsolatedHome home;
    const std::string base = "http://127.0.0.1:9";
    auto config = writeConfig(home.root(), snapshot(base, "")).string();

    struct Case {
        std::string url, method, app;
        std::string winner;                       // forwarding row id, empty for none
        std::map<std::string, std::string> why;   // forwarding row id -> reason
    };
    const Case cases[] = {
        // 20 characters beat 14, even in a later group; the equal-length row of the later group loses the tie.
        {base + "/api/users/1", "GET", "", uuid(4),
         {{uuid(1), "lowerPriority"}, {uuid(2), "method"}, {uuid(5), "lowerPriority"}, {uuid(6), "groupDisabled"}}},
        {base + "/api/other", "GET", "", uuid(1), {{uuid(5), "lowerPriority"}, {uuid(4), "url"}}},
        {base + "/api/list?q=secret", "GET", "", uuid(1), {{uuid(3), "excluded"}}},
        {base + "/elsewhere", "GET", "", "", {{uuid(1), "url"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto data = expectOk(runCli({"explain", c.url, "--method", c.method, "--config", config}));
        EXPECT_EQ(data["forwarding"]["matched"], !c.winner.empty());
        if (!c.winner.empty()) {
            EXPECT_EQ(data["forwarding"]["rule"]["ruleId"], c.winner);
        }
        for (const auto& [id, reason] : c.why) EXPECT_EQ(ruleById(data["forwardRules"], "ruleId", id)["reason"], reason) << id;
    }

    // Lower-case "post" still fails the GET-only header rule 11 on method. Disabled rule 12 says
    // disabled, and the response rule 13 with no conditions applies.
    auto post = expectOk(runCli({"explain", base + "/api/users", "--method", "post", "--config", config}));
    EXPECT_EQ(ruleById(post["headerRules"], "id", uuid(11))["reason"], "method");
    EXPECT_EQ(ruleById(post["headerRules"], "id", uuid(12))["reason"], "disabled");
    EXPECT_EQ(ruleById(post["headerRules"], "id", uuid(13))["applied"], true);

    // Without --method, the GET-only mock 31 applies and 32 stands aside as an earlier mock. A
    // POST fails 31 on method and lets 32 answer.
    auto mocked = expectOk(runCli({"explain", base + "/mock", "--config", config}));
    EXPECT_EQ(ruleById(mocked["mockRules"], "id", uuid(31))["applied"], true);
    EXPECT_EQ(ruleById(mocked["mockRules"], "id", uuid(32))["reason"], "earlierMock");
    auto mockedPost = expectOk(runCli({"explain", base + "/mock", "--method", "POST", "--config", config}));
    EXPECT_EQ(ruleById(mockedPost["mockRules"], "id", uuid(31))["reason"], "method");
    EXPECT_EQ(ruleById(mockedPost["mockRules"], "id", uuid(32))["applied"], true);

    // A preflight OPTIONS to a /cors path applies CORS rule 21.
    auto cors = expectOk(runCli({"explain", base + "/cors", "--method", "OPTIONS", "--config", config}));
    EXPECT_EQ(ruleById(cors["corsRules"], "id", uuid(21))["applied"], true);
}

// The added rules each fail more than one condition: row 7 is POST-only and excludes "internal",
// header 14 is disabled, on /nowhere and PUT-only, and mock 34 is disabled and DELETE-only.
TEST(ExplainCommandTest, ListsEveryConditionOfARuleThatFailed) {
    IsolatedHome home;
    const std::string base = "http://127.0.0.1:9";
    auto config = snapshot(base, "");
    config["forwardRuleGroups"].push_back(group(400, "admin", true, {row(7, "/api/admin", base + "/admin", "POST", "internal")}));
    config["headerRules"].push_back(header(14, "X-B: 1", "request", false, "/nowhere", "PUT"));
    config["mockRules"].push_back(mock(34, "/mock", "DELETE", "204", false));
    auto path = writeConfig(home.root(), config).string();

    struct Case {
        std::string url, method;
        std::string listKey, idKey, id;
        std::vector<std::string> reasons;
    };
    const Case cases[] = {
        // A GET to an excluded path fails the method and the exclusion, not only the first.
        {base + "/api/admin/internal", "GET", "forwardRules", "ruleId", uuid(7), {"method", "excluded"}},
        {base + "/elsewhere/internal", "GET", "forwardRules", "ruleId", uuid(7), {"url", "method", "excluded"}},
        {base + "/api/admin/x", "GET", "forwardRules", "ruleId", uuid(7), {"method"}},
        {base + "/api/x", "POST", "forwardRules", "ruleId", uuid(6), {"groupDisabled", "url"}},
        {base + "/api/users", "GET", "headerRules", "id", uuid(14), {"disabled", "url", "method"}},
        {base + "/api/users", "POST", "headerRules", "id", uuid(11), {"method"}},
        {base + "/mock", "GET", "mockRules", "id", uuid(34), {"disabled", "method"}},
        {base + "/other", "POST", "mockRules", "id", uuid(31), {"url", "method"}},
    };
    // The reasons appear in a fixed order: disabled or groupDisabled first, then url, method and
    // excluded, as the expected lists show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url + " " + c.listKey);
        auto data = expectOk(runCli({"explain", c.url, "--method", c.method, "--config", path}));
        auto rule = ruleById(data[c.listKey], c.idKey, c.id);
        EXPECT_EQ(rule["applied"], false);
        // reasons lists every failed condition, not only the first.
        EXPECT_EQ(rule["reasons"], json(c.reasons));
        EXPECT_EQ(rule["reason"], c.reasons.front()) << "the first failing condition, as before";
    }
}

// Two applications are selected, so clients outside them are turned away.
TEST(ExplainCommandTest, UnselectedApplicationsGetNoRulesAndAreToldWhy) {
    IsolatedHome home;
    const std::string base = "http://127.0.0.1:9";
    auto config = writeConfig(home.root(), snapshot(base, "firefox\nchromium")).string();
    // The client is not selected: it is not allowed, nothing matched it, and each rule gives
    // sourceApp as its reason.
    auto run = runCli({"explain", base + "/api/users", "--app", "curl", "--config", config});
    auto other = expectOk(run);
    EXPECT_EQ(other["sourceApp"]["allowed"], false);
    EXPECT_EQ(other["sourceApp"]["matchedBy"], nullptr);
    // The envelope's message names the client, the selection and the way to include it.
    const std::string message = run.envelope.value("message", "");
    for (const char* part : {"curl is not in the application selection (firefox, chromium)", "quorvelctl apps add curl"})
        EXPECT_NE(message.find(part), std::string::npos) << message;
    // The note in the data is the same text as the envelope's message.
    EXPECT_EQ(other["sourceApp"]["note"], message);
    EXPECT_EQ(other["forwarding"]["matched"], false);
    EXPECT_EQ(ruleById(other["forwardRules"], "ruleId", uuid(4))["reason"], "sourceApp");
    EXPECT_EQ(ruleById(other["headerRules"], "id", uuid(11))["reason"], "sourceApp");
    EXPECT_EQ(other["debugHeaders"], json::array());
    // A helper process whose name contains the selected one is covered.
    auto helperRun = runCli({"explain", base + "/api/users", "--app", "firefox-bin", "--config", config});
    auto helper = expectOk(helperRun);
    EXPECT_EQ(helper["sourceApp"]["allowed"], true);
    EXPECT_EQ(helper["sourceApp"]["matchedBy"], "firefox");
    EXPECT_FALSE(helperRun.envelope.contains("message"));
    EXPECT_EQ(helper["forwarding"]["rule"]["ruleId"], uuid(4));

    // An https URL from an unselected client is tunnelled: both reasons are said.
    auto tunnel = runCli({"explain", "https://127.0.0.1/api/users", "--app", "curl", "--config", config});
    EXPECT_EQ(expectOk(tunnel)["outcome"], "tunnel");
    EXPECT_NE(tunnel.envelope.value("message", "").find("quorvelctl apps add curl"), std::string::npos);

    // With nothing selected every client is covered.
    auto everyone = writeConfig(home.root(), snapshot(base, ""), "everyone.json").string();
    // An empty selection allows any client, and the note says that nothing is selected.
    auto open = expectOk(runCli({"explain", base + "/api/users", "--app", "curl", "--config", everyone}));
    EXPECT_EQ(open["sourceApp"]["allowed"], true);
    EXPECT_NE(open["sourceApp"]["note"].get<std::string>().find("Nothing is selected"), std::string::npos);
}

TEST(ExplainCommandTest, NamesTheUpstreamProxyThatWouldCarryTheRequest) {
    IsolatedHome home;
    auto config = snapshot("http://127.0.0.1:9", "");
    // Explicit mode with a no-proxy suffix list. The second file switches the proxy off.
    config["upstreamProxy"] = {{"mode", "explicit"}, {"url", "http://proxy.corp.test:3128"}, {"noProxy", {".corp.test"}}};
    const auto withProxy = writeConfig(home.root(), config, "proxy.json").string();
    config["upstreamProxy"] = {{"mode", "none"}};
    const auto withoutProxy = writeConfig(home.root(), config, "none.json").string();

    struct Case {
        std::string url, config;
        json proxy;
    };
    const Case cases[] = {
        {"http://api.example.test/x", withProxy, "proxy.corp.test:3128"},
        {"https://api.example.test:8443/x", withProxy, "proxy.corp.test:3128"},  // a tunnel goes through it too
        {"http://127.0.0.1:9/api/users", withProxy, nullptr},                     // forwarded to loopback: direct
        {"http://wiki.corp.test/", withProxy, nullptr},                           // on the no-proxy list
        {"http://api.example.test/x", withoutProxy, nullptr},
    };
    // The proxy is shown as host and port without its scheme, or null when the request goes
    // direct.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " with " + c.config);
        auto data = expectOk(runCli({"explain", c.url, "--config", c.config}));
        EXPECT_EQ(data["upstream"]["proxy"], c.proxy) << data["upstream"].dump();
    }
}

TEST(ExplainCommandTest, HTTPSOutsidePort443IsTunnelledAndErrorsAreReported) {
    IsolatedHome home;
    auto config = writeConfig(home.root(), snapshot("http://127.0.0.1:9", "")).string();
    // https on a port other than 443 is tunnelled and not intercepted.
    auto tunnel = expectOk(runCli({"explain", "https://127.0.0.1:8443/api", "--config", config}));
    EXPECT_EQ(tunnel["outcome"], "tunnel");
    EXPECT_EQ(tunnel["https"]["intercepted"], false);

    auto broken = snapshot("http://127.0.0.1:9", "");
    // Mock 40 has status text 700, so loading this file fails validation.
    broken["mockRules"].push_back(mock(40, "/x", "", "700"));
    auto brokenPath = writeConfig(home.root(), broken, "broken.json").string();
    std::ofstream(home.root() / "garbage.json") << "{not json";
    struct Case {
        std::vector<std::string> argv;
        const char* code;
        int exit;
    };
    // Scheme, relative path and port 70000 (above 65535) are invalid_argument with status 1. A
    // missing URL is usage with status 2. A bad file gives validation_failed or invalid_json, and
    // a missing file gives io_error.
    const Case cases[] = {
        {{"explain", "ftp://example.com/"}, "invalid_argument", 1},
        {{"explain", "/relative/path"}, "invalid_argument", 1},
        {{"explain", "http://127.0.0.1:70000/"}, "invalid_argument", 1},
        {{"explain"}, "usage", 2},
        {{"explain", "http://127.0.0.1/", "--config", brokenPath}, "validation_failed", 1},
        {{"explain", "http://127.0.0.1/", "--config", (home.root() / "garbage.json").string()}, "invalid_json", 1},
        {{"explain", "http://127.0.0.1/", "--config", (home.root() / "missing.json").string()}, "io_error", 1},
    };
    for (const auto& c : cases) {
        // The last argument tells the cases apart in failure output.
        SCOPED_TRACE(c.argv.back());
        expectError(runCli(c.argv), c.code, c.exit);
    }
}

// Without --config, explain reads the stored configuration, so the row just added by forward add
// wins, and the id it returned is the one reported.
TEST(ExplainCommandTest, UsesTheStoredConfigurationByDefault) {
    IsolatedHome home;
    auto added = expectOk(runCli({"forward", "add", "--match", "127.0.0.1:9/app", "--target", "http://127.0.0.1:3000/"}));
    auto data = expectOk(runCli({"explain", "http://127.0.0.1:9/app/page"}));
    EXPECT_EQ(data["forwarding"]["rule"]["ruleId"], added["rule"]["id"]);
}

TEST(ExplainCommandTest, ShowsTheLocalFileThatWouldBeServedAndWhetherItExists) {
    IsolatedHome home;
    const fs::path site = home.root() / "site";
    fs::create_directories(site / "js");
    std::ofstream(site / "js" / "app.js") << "console.log(1);";
    const std::string base = "http://127.0.0.1:9";
    json config = snapshot(base, "");
    // Rule 41 maps a directory, matches only this origin and excludes /static/skip. Rule 42
    // overlaps the mocks, and rule 43 maps a single file for /api.
    config["localFileRules"] = {
        {{"id", uuid(41)}, {"urlContains", "127.0.0.1:9/static"}, {"methods", ""}, {"excludeFilter", "/static/skip"},
         {"path", site.string()}, {"isEnabled", true}},
        {{"id", uuid(42)}, {"urlContains", "/mock"}, {"path", site.string()}, {"isEnabled", true}},
        {{"id", uuid(43)}, {"urlContains", "/api"}, {"path", (site / "js" / "app.js").string()}, {"isEnabled", true}},
    };
    const auto path = writeConfig(home.root(), config).string();

    // The rest of the path after the match is resolved under the directory with the query dropped.
    // The file exists, so the answer is 200 with a JavaScript content type, and 43 fails on url.
    auto served = expectOk(runCli({"explain", base + "/static/js/app.js?v=1", "--config", path}));
    EXPECT_EQ(served["outcome"], "localFile");
    EXPECT_EQ(served["answeredLocally"], true);
    EXPECT_EQ(served["localAnswer"]["localFileId"], uuid(41));
    EXPECT_EQ(served["localAnswer"]["path"], (site / "js" / "app.js").string());
    EXPECT_EQ(served["localAnswer"]["exists"], true);
    EXPECT_EQ(served["localAnswer"]["status"], 200);
    EXPECT_EQ(served["localAnswer"]["contentType"], "text/javascript; charset=utf-8");
    EXPECT_EQ(ruleById(served["localFileRules"], "id", uuid(41))["applied"], true);
    EXPECT_EQ(ruleById(served["localFileRules"], "id", uuid(43))["reason"], "url");
    // The debugging header names the matching local rule by its match text.
    EXPECT_NE(served["debugHeaders"].dump().find("local=127.0.0.1:9/static"), std::string::npos);
    // Its response-stage rule stays applied: a file answer gets it.
    EXPECT_EQ(ruleById(served["headerRules"], "id", uuid(13))["applied"], true);

    // A missing file still gets a resolved path under the directory, and a status of 404.
    auto missing = expectOk(runCli({"explain", base + "/static/gone.js", "--config", path}));
    EXPECT_EQ(missing["localAnswer"]["exists"], false);
    EXPECT_EQ(missing["localAnswer"]["status"], 404);
    EXPECT_EQ(missing["localAnswer"]["path"], (site / "gone.js").string());
    // An encoded ".." segment is refused with 403 instead of being resolved outside the directory.
    auto refused = expectOk(runCli({"explain", base + "/static/%2e%2e/x", "--config", path}));
    EXPECT_EQ(refused["localAnswer"]["status"], 403);
    // POST to a file rule with no method filter is answered with 405.
    auto posted = expectOk(runCli({"explain", base + "/static/js/app.js", "--method", "POST", "--config", path}));
    EXPECT_EQ(posted["localAnswer"]["status"], 405);

    // A mock goes first; a local file goes before forwarding.
    auto mocked = expectOk(runCli({"explain", base + "/mock", "--config", path}));
    EXPECT_EQ(mocked["outcome"], "mock");
    // Mock 31 takes /mock first, so local rule 42 stands aside with the reason mock.
    EXPECT_EQ(ruleById(mocked["localFileRules"], "id", uuid(42))["reason"], "mock");
    auto api = expectOk(runCli({"explain", base + "/api/users", "--config", path}));
    // Local rule 43 answers /api/users, so forwarding row 4, which wins without it, reports
    // localFile.
    EXPECT_EQ(api["outcome"], "localFile");
    EXPECT_EQ(api["forwarding"]["matched"], false);
    EXPECT_EQ(ruleById(api["forwardRules"], "ruleId", uuid(4))["reason"], "localFile");
    // The exclude filter turns rule 41 aside for /static/skip paths.
    auto skipped = expectOk(runCli({"explain", base + "/static/skip/a.js", "--config", path}));
    EXPECT_EQ(ruleById(skipped["localFileRules"], "id", uuid(41))["reason"], "excluded");
}
