/*
 * Tests for local-file rules: matching a rule against a URL and method, mapping the rest of the
 * URL to a relative file path or refusing it, JSON coding, validation, and persistence through
 * snapshots, imports and merges. Matching yields the part of the URL after the rule's text, and
 * localFilePath turns that part into a relative path plus a flag for a folder request. The later
 * tests check that rules are dropped or refused on validation, that the snapshot key is optional,
 * that imports merge rules by id and that a three-way merge keeps edits from both sides.
 */
#include <gtest/gtest.h>

#include "VarnockCore/LocalFileRules.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "support/TestFiles.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;
using nlohmann::json;

namespace {

// Builds an enabled rule by default, with empty methods and exclude filter, which the cases below
// show place no restriction on the method or URL.
LocalFileRule localRule(std::string url, std::string path, std::string methods = "", std::string exclude = "",
                        bool enabled = true) {
    LocalFileRule rule;
    rule.urlContains = std::move(url);
    rule.path = std::move(path);
    rule.methods = std::move(methods);
    rule.excludeFilter = std::move(exclude);
    rule.isEnabled = enabled;
    return rule;
}

} // namespace

TEST(LocalFileRule, MatchesAsAForwardingRowAndKeepsTheRestOfTheURL) {
    // The host is mixed-case and the URL carries a query, so the first case shows matching ignores
    // case and keeps the query in the rest.
    const std::string url = "https://Shop.Example.com/static/js/app.js?v=2";
    struct Case {
        const char* name;
        LocalFileRule rule;
        const char* method;
        // std::nullopt means no match; otherwise it is the URL text after the matched text, e.g.
        // "/static" in the URL leaves "/js/app.js?v=2".
        std::optional<std::string> rest;
    };
    // The rule text is trimmed before matching, and text that is blank after trimming never
    // matches. Methods are a comma list compared without case, so "get, head" admits HEAD. The
    // exclude list is also comma separated and refuses the URL when any entry occurs in it.
    const Case cases[] = {
        {"folder match, ignoring case", localRule(" shop.example.com/static ", "/b"), "GET", "/js/app.js?v=2"},
        {"method among the tokens", localRule("/static", "/b", "get, head"), "HEAD", "/js/app.js?v=2"},
        {"method not among them", localRule("/static", "/b", "POST"), "GET", std::nullopt},
        {"excluded", localRule("/static", "/b", "", "/js/, /css/"), "GET", std::nullopt},
        {"exclude elsewhere", localRule("/static", "/b", "", "/img/"), "GET", "/js/app.js?v=2"},
        {"disabled", localRule("/static", "/b", "", "", false), "GET", std::nullopt},
        {"blank text", localRule("  ", "/b"), "GET", std::nullopt},
        {"not in the URL", localRule("/assets", "/b"), "GET", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rule.match(url, c.method), c.rest);
    }
    // Both "/static" and "/static/js" occur in the URL; the longer, more specific rule comes later
    // and must lose.
    const std::vector<LocalFileRule> rules = {localRule("/assets", "/a"), localRule("/static", "/first"),
                                              localRule("/static/js", "/second")};
    // firstLocalFileMatch returns the first matching rule in list order, together with a pointer
    // back to that rule.
    const auto first = firstLocalFileMatch(rules, url, "GET");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rule->path, "/first") << "list order, no ranking";
    // An empty rule list yields no match rather than failing.
    EXPECT_FALSE(firstLocalFileMatch({}, url, "GET"));
}

TEST(LocalFilePath, MapsTheRestOfTheURLOrRefusesIt) {
    struct Case {
        const char* rest;
        const char* relative; // nullptr: refused
        // Set when the rest names a folder: it is empty, or it ends in a slash once the query is
        // dropped.
        bool wantsIndex;
    };
    // The query and fragment are cut off before any check, so ".." after "?" is harmless. Leading,
    // repeated and "." segments collapse, and percent escapes decode to raw bytes. Names that
    // start with a dot but are not ".." are kept. A ".." segment is refused even when it stays
    // inside the root, as in "/a/..". Encoded dots, slashes and backslashes, raw backslashes, NUL,
    // and bad or cut-off escapes are refused too.
    const Case cases[] = {
        {"/js/app.js", "js/app.js", false},
        {"", "", true},
        {"/", "", true},
        {"/docs/", "docs", true},
        {"/js/app.js?v=1#top", "js/app.js", false},
        {"/docs/?q=..", "docs", true},
        {"js/app.js", "js/app.js", false},
        {"//a/./b//c", "a/b/c", false},
        {"/hello%20world.txt", "hello world.txt", false},
        {"/%E4%B8%AD.txt", "\xE4\xB8\xAD.txt", false},
        {"/.well-known/x", ".well-known/x", false},
        {"/.../x", ".../x", false},
        {"/../etc/passwd", nullptr, false},
        {"/a/../../b", nullptr, false},
        {"/a/..", nullptr, false},
        {"/%2e%2e/etc/passwd", nullptr, false},
        {"/%2E./x", nullptr, false},
        {"/.%2e/x", nullptr, false},
        {"/a%2fb", nullptr, false},
        {"/a%2F..%2Fb", nullptr, false},
        {"/a%5cb", nullptr, false},
        {"/a\\..\\b", nullptr, false},
        {"/a%00.txt", nullptr, false},
        {"/%zz", nullptr, false},
        {"/x%4", nullptr, false},
        {"/x%", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        const auto path = localFilePath(c.rest);
        if (!c.relative) {
            EXPECT_TRUE(path.refused());
            continue;
        }
        // The refusal text is printed only if a path that should map is refused.
        EXPECT_FALSE(path.refused()) << path.refusal;
        EXPECT_EQ(path.relative, c.relative);
        EXPECT_EQ(path.wantsIndex, c.wantsIndex);
    }
    // Built with an explicit length so the raw NUL byte stays in the string, unlike the encoded
    // %00 case.
    EXPECT_TRUE(localFilePath(std::string("/a\0b", 4)).refused());
    // A single name of 256 bytes is refused.
    EXPECT_TRUE(localFilePath("/" + std::string(256, 'n')).refused());
    // Two hundred short segments ("/d/d/...") are refused for depth, though each name is tiny.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "/d";
    EXPECT_TRUE(localFilePath(deep).refused());
}

TEST(LocalFileRule, JSONRoundTripAndOptionalKeys) {
    const auto rule = localRule("/static", "/home/me/build", "GET", "/api");
    // Encoding and decoding give back an equal rule, id included.
    EXPECT_EQ(json(rule).get<LocalFileRule>(), rule);
    // Without methods and excludeFilter the rule still decodes, and those fields come back empty.
    json lean = {{"id", rule.id}, {"urlContains", "/x"}, {"path", "/p"}, {"isEnabled", false}};
    const auto decoded = lean.get<LocalFileRule>();
    EXPECT_EQ(decoded.methods, "");
    EXPECT_EQ(decoded.excludeFilter, "");
    EXPECT_FALSE(decoded.isEnabled);
    // Without path, decoding throws, so path is a required key.
    lean.erase("path");
    EXPECT_THROW(lean.get<LocalFileRule>(), json::exception);
}

TEST(LocalFileRule, ValidationTrimsDropsDraftsAndRefusesRelativePathsOfEnabledRules) {
    // Fields are trimmed, and rules that could never match or answer are dropped: an empty draft,
    // enabled with blank text, or enabled with a blank path. A disabled rule is kept as typed,
    // even with a relative path.
    const auto kept = QuorvelConfigurationValidator::normalizedLocalFileRules({
        localRule(" /static ", " /home/me/build \n", " GET "),
        localRule("", "", "", ""),                      // an empty draft
        localRule("", "/some/where"),                   // enabled without text: never matches
        localRule("/no/path/yet", " "),                 // enabled without a path: never answers
        localRule("/later", "relative/path", "", "", false), // disabled: kept as typed
    });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].urlContains, "/static");
    EXPECT_EQ(kept[0].path, "/home/me/build");
    EXPECT_EQ(kept[0].methods, "GET");
    EXPECT_EQ(kept[1].path, "relative/path");
    // Only an enabled rule with a usable text has its path checked. A relative path or one
    // starting with "~" throws, with kind invalidLocalFile.
    for (const char* path : {"relative/path", "~/build"}) {
        SCOPED_TRACE(path);
        try {
            QuorvelConfigurationValidator::normalizedLocalFileRules({localRule("/x", path)});
            ADD_FAILURE() << "accepted";
        } catch (const QuorvelConfigurationValidationError& error) {
            EXPECT_EQ(error.kindName(), "invalidLocalFile");
        }
    }
}

TEST(LocalFileRule, SnapshotKeyIsOptionalAndWrittenOnlyWithRules) {
    // An older document has no key: no rules. A snapshot without rules writes none.
    const auto older = decodeSnapshot(test::snapshotJSON({}).dump());
    EXPECT_TRUE(older.localFileRules.empty());
    // An empty list is left out of the encoded snapshot.
    EXPECT_FALSE(json(older).contains("localFileRules"));

    auto withRules = older;
    withRules.localFileRules = {localRule("/static", "/srv/build")};
    const json document = withRules;
    ASSERT_TRUE(document.contains("localFileRules"));
    // With rules the key is written, and decoding gives back an equal snapshot.
    EXPECT_EQ(decodeSnapshot(document.dump()), withRules);
    // The rules pass unchanged from snapshot to configuration and back through fromConfiguration.
    EXPECT_EQ(withRules.configuration(0).localFileRules, withRules.localFileRules);
    EXPECT_EQ(QuorvelConfigurationSnapshot::fromConfiguration(withRules.configuration(0)).localFileRules,
              withRules.localFileRules);

    // A rule holding only an id makes the whole snapshot fail to decode instead of being skipped.
    auto broken = test::snapshotJSON({{"localFileRules", {{{"id", "x"}}}}});
    EXPECT_THROW(decodeSnapshot(broken.dump()), QuorvelSnapshotDecodingError);
}

TEST(LocalFileRule, ImportMergesByIdAndAnImportWithoutTheKeyKeepsTheRules) {
    QuorvelConfigurationSnapshot current;
    const auto kept = localRule("/kept", "/a");
    // replaced keeps its id while its path changes below, so the merge sees it as the same rule.
    auto replaced = localRule("/old", "/b");
    current.localFileRules = {kept, replaced};
    QuorvelConfigurationSnapshot imported;
    replaced.path = "/c";
    const auto added = localRule("/new", "/d");
    imported.localFileRules = {replaced, added};
    const auto merged = QuorvelConfigurationRepository::merge(current, imported);
    // The result keeps current's order, replaces a rule whose id matches in place, and appends
    // rules with new ids.
    EXPECT_EQ(merged.localFileRules, (std::vector<LocalFileRule>{kept, replaced, added}));
    // An import with no rules leaves the current rules as they are.
    EXPECT_EQ(QuorvelConfigurationRepository::merge(current, QuorvelConfigurationSnapshot{}).localFileRules,
              current.localFileRules);
}

TEST(LocalFileRule, StoredOnlyWhileThereAreRulesAndExportedAndImported) {
    // The defaults file and the notification bus path both sit inside the isolated home; the test
    // never creates that bus socket.
    test::IsolatedHome home;
    auto defaults = std::make_shared<QuorvelDefaults>(QuorvelDefaults::appIdentifier, home.root() / "domain.json");
    auto center = std::make_shared<QuorvelNotificationCenter>("unix:path=" + (home.root() / "no-bus").string());
    QuorvelConfigurationRepository repository(defaults, center);
    // Saving an empty snapshot writes no localFileRules key to the store or to the export.
    repository.saveSnapshot(QuorvelConfigurationSnapshot{}, false);
    EXPECT_FALSE(defaults->dictionary().contains("localFileRules"));
    EXPECT_EQ(repository.exportSnapshot().find("localFileRules"), std::string::npos);

    const auto rule = localRule("/static", "/srv/build", "GET", "/api");
    const auto data = test::snapshotJSON({{"localFileRules", {json(rule)}}}).dump();
    // The merge import stores the rule and puts the key into the defaults dictionary.
    repository.importSnapshotData(data, QuorvelConfigurationRepository::ImportMode::merge, false);
    EXPECT_TRUE(defaults->dictionary().contains("localFileRules"));
    EXPECT_EQ(repository.loadSnapshot().localFileRules, std::vector<LocalFileRule>{rule});
    EXPECT_NE(repository.exportSnapshot().find("\"localFileRules\""), std::string::npos);

    // Replacing with a document that has no key leaves none, and the key goes from the store.
    repository.importSnapshotData(test::snapshotJSON({}).dump(), QuorvelConfigurationRepository::ImportMode::replace,
                                  false);
    EXPECT_TRUE(repository.loadSnapshot().localFileRules.empty());
    EXPECT_FALSE(defaults->dictionary().contains("localFileRules"));
}

// Each side edits a different field of the same rule, and theirs also appends a rule.
TEST(LocalFileRule, ThreeWayMergeKeepsBothSidesEdits) {
    ProxyConfiguration base;
    base.localFileRules = {localRule("/static", "/srv/build")};
    ProxyConfiguration mine = base;
    mine.localFileRules[0].path = "/srv/build-2";
    ProxyConfiguration theirs = base;
    theirs.localFileRules[0].methods = "GET";
    theirs.localFileRules.push_back(localRule("/app.js", "/srv/app.js"));
    const auto merged = mergeConfigurationEdits(base, mine, theirs);
    ASSERT_EQ(merged.localFileRules.size(), 2u);
    // The rule merges field by field: mine's path and theirs' methods both survive, and the
    // appended rule follows.
    EXPECT_EQ(merged.localFileRules[0].path, "/srv/build-2");
    EXPECT_EQ(merged.localFileRules[0].methods, "GET");
    EXPECT_EQ(merged.localFileRules[1].urlContains, "/app.js");
}
