#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VarnockCore/ForwardRules.hpp"
#include "VarnockCore/Text.hpp"

using namespace quorvel;

namespace {

ForwardRuleEntry row(std::string match, std::string target, std::string methods = {}, std::string exclude = {}) {
    return ForwardRuleEntry(Uuid::random(), std::move(match), std::move(target), std::move(methods), std::move(exclude));
}

ForwardRuleGroup group(std::vector<ForwardRuleEntry> rows, bool enabled = true) {
    return ForwardRuleGroup(Uuid::random(), "g", "", std::move(rows), enabled);
}

RequestForwardRule rule(std::string match, std::vector<std::string> methods = {}, std::vector<std::string> excludes = {}) {
    return RequestForwardRule{std::move(match), RequestForwardTarget("http", "t", 3000, "/p"), std::move(methods),
                              std::move(excludes), 1};
}

// The selection exactly as written: parse every enabled group, match every rule, keep the first
// of the longest. The cached implementation must always agree with it.
std::optional<RequestForwardMatch> referenceMatch(const std::vector<ForwardRuleGroup>& groups, std::string_view url,
                                                  std::string_view method) {
    std::optional<RequestForwardMatch> best;
    for (const auto& g : groups) {
        if (!g.isEnabled) continue;
        for (const auto& r : g.parsedRules()) {
            auto m = r.match(url, method);
            if (m && (!best || m->matchLength > best->matchLength)) best = std::move(m);
        }
    }
    return best;
}

} // namespace

TEST(ForwardRuleMatch, OneRule) {
    struct Case {
        std::string name;
        RequestForwardRule rule;
        std::string url, method;
        std::optional<std::string> relative;  // nothing: no match
    };
    const Case cases[] = {
        {"prefix", rule("http://example.com/api"), "http://example.com/api/users?id=1", "GET", "/users?id=1"},
        {"middle", rule("/api"), "http://example.com/v1/api/x", "GET", "/x"},
        {"first of two occurrences", rule("/api"), "http://h/api/api/z", "GET", "/api/z"},
        {"case ignored", rule("EXAMPLE.com/API"), "http://example.COM/api?q", "GET", "?q"},
        {"whole URL", rule("http://h/x"), "http://h/x", "GET", ""},
        {"before the port", rule("http://localhost"), "http://localhost:8080/x", "GET", ":8080/x"},
        {"absent", rule("/other"), "http://h/api", "GET", std::nullopt},
        {"empty match text", rule(""), "http://h/api", "GET", std::nullopt},
        {"method listed", rule("/api", {"GET", "POST"}), "http://h/api", " post\n", ""},
        {"method not listed", rule("/api", {"GET"}), "http://h/api", "PUT", std::nullopt},
        {"excluded, case ignored", rule("/api", {}, {"Health"}), "http://h/api/HEALTH", "GET", std::nullopt},
        {"exclude not present", rule("/api", {}, {"health"}), "http://h/api/users", "GET", "/users"},
        {"non-ASCII match text", rule("/ÜBER"), "http://h/über/x", "GET", "/x"},
        {"non-ASCII URL", rule("/api"), "http://h/Straße/API/é", "GET", "/é"},
        {"full case folding", rule("STRASSE"), "http://h/straße/x", "GET", "/x"},
        {"kelvin sign folds to k", rule("/k"), "http://h/\u212A/x", "GET", "/x"},
        {"invalid UTF-8 in URL", rule("/api"), "http://h/\xff/api/\xc3", "GET", "/\xc3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = c.rule.match(c.url, c.method);
        EXPECT_EQ(c.rule.matches(c.url, c.method), c.relative.has_value());
        ASSERT_EQ(match.has_value(), c.relative.has_value());
        if (!match) continue;
        EXPECT_EQ(match->relativePathAndQuery, *c.relative);
        EXPECT_EQ(match->matchText, c.rule.matchText);
        EXPECT_EQ(match->target, c.rule.target);
        // Through the cached selection as well.
        const auto viaGroups = firstForwardMatch(
            {group({row(c.rule.matchText, "http://t:3000/p", text::join(c.rule.methods, ", "), text::join(c.rule.excludeFilters, ", "))})},
            c.url, c.method);
        EXPECT_EQ(viaGroups, match);
    }
}

TEST(ForwardRuleMatch, MatchLengthCountsCharacters) {
    EXPECT_EQ(rule("/api").match("http://h/api", "GET")->matchLength, 4u);
    EXPECT_EQ(rule("/中文").match("http://h/中文", "GET")->matchLength, 3u);
    EXPECT_EQ(rule("/e\u0301").match("http://h/e\u0301", "GET")->matchLength, 2u);  // e + combining accent
}

TEST(ForwardRuleSelection, LongestMatchTextWinsAndTiesGoToTheFirst) {
    const std::string url = "http://example.com/api/v1/users?id=1";
    struct Case { std::string name; std::vector<ForwardRuleGroup> groups; std::optional<std::string> target; };
    const Case cases[] = {
        {"longer in a later group",
         {group({row("example.com", "http://short:1")}), group({row("example.com/api/v1", "http://long:2")})},
         "long"},
        {"equal length: earlier group",
         {group({row("/api", "http://first:1")}), group({row("/API", "http://second:2")})}, "first"},
        {"equal length: earlier row",
         {group({row("/v1/", "http://first:1"), row("/api", "http://second:2")})}, "first"},
        {"longer row after shorter in one group",
         {group({row("/api", "http://short:1"), row("/api/v1/users", "http://long:2")})}, "long"},
        {"longest rule vetoed by method",
         {group({row("/api", "http://short:1"), row("/api/v1/users", "http://long:2", "POST")})}, "short"},
        {"longest rule vetoed by exclude",
         {group({row("/api", "http://short:1")}), group({row("/api/v1/users", "http://long:2", "", "ID=")})}, "short"},
        {"disabled group ignored",
         {group({row("/api/v1/users", "http://off:1")}, false), group({row("/api", "http://on:2")})}, "on"},
        {"broken disabled group ignored",
         {group({row("/api/v1/users", "ftp://off"), row("", "x")}, false), group({row("/api", "http://on:2")})}, "on"},
        {"no match", {group({row("/other", "http://x:1")})}, std::nullopt},
        {"no groups", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = firstForwardMatch(c.groups, url, "GET");
        EXPECT_EQ(match, referenceMatch(c.groups, url, "GET"));
        ASSERT_EQ(match.has_value(), c.target.has_value());
        if (match) {
            EXPECT_EQ(match->target.host, *c.target);
            EXPECT_EQ(firstForwardTarget(c.groups, url, "GET"), match->target);
        }
    }
}

TEST(ForwardRuleSelection, FirstBrokenEnabledGroupFailsTheSearch) {
    // The error comes even though an earlier group matches: every enabled group is parsed.
    const std::vector<ForwardRuleGroup> groups = {
        group({row("/api", "http://ok:1")}),
        group({row("a", "http://x"), row("", "http://no-match-text")}),
        group({row("b", "ftp://x")}),
    };
    try {
        firstForwardMatch(groups, "http://h/api", "GET");
        FAIL() << "no error";
    } catch (const RequestForwardRuleError& error) {
        EXPECT_EQ(error, RequestForwardRuleError::invalidLine(2));
        EXPECT_EQ(error.errorDescription(), "请求转发规则第 2 行格式无效，应为：匹配文本 目标URL。");
    }
    // Answered the same on every call, not only the first.
    EXPECT_THROW(firstForwardMatch(groups, "http://h/api", "GET"), RequestForwardRuleError);
    EXPECT_THROW(firstForwardTarget(groups, "http://h/api", "GET"), RequestForwardRuleError);
}

TEST(ForwardRuleSelection, SeesEveryChangeOfAGroupWithTheSameId) {
    std::vector<ForwardRuleGroup> groups = {group({row("/api", "http://one:1")})};
    const std::string url = "http://h/api/x";
    EXPECT_EQ(firstForwardTarget(groups, url, "GET")->host, "one");

    groups[0].rules[0].targetURL = "http://two:2";
    EXPECT_EQ(firstForwardTarget(groups, url, "GET")->host, "two");
    groups[0].rules[0].methods = "POST";
    EXPECT_FALSE(firstForwardMatch(groups, url, "GET").has_value());
    groups[0].rules[0].targetURL = "ftp://x";
    EXPECT_THROW(firstForwardMatch(groups, url, "GET"), RequestForwardRuleError);

    // Rows emptied: the text takes over, and its edits count too.
    groups[0].rules = {row("", "")};
    groups[0].rulesText = "/api http://three:3 method://post";
    EXPECT_EQ(firstForwardTarget(groups, url, "GET")->host, "three");
    groups[0].rulesText = "/api http://four:4";
    EXPECT_EQ(firstForwardTarget(groups, url, "GET")->host, "four");
    groups[0].isEnabled = false;
    EXPECT_FALSE(firstForwardMatch(groups, url, "GET").has_value());

    // Two groups sharing an id with different rules are both honoured.
    groups = {group({row("/api", "http://a:1")}), group({row("/api/x", "http://b:2")})};
    groups[1].id = groups[0].id;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(firstForwardTarget(groups, url, "GET")->host, "b");
}

TEST(ForwardRuleSelection, AgreesWithTheReferenceOnRandomRules) {
    std::mt19937 random(20261212);
    const std::vector<std::string> pieces = {"/api", "/API/v1", "h", "example", ".com", "/v1", "x", "/", "?", "ß", "SS", "é", ":80"};
    const std::vector<std::string> methods = {"", "GET", "post", "GET, PUT"};
    const std::vector<std::string> excludes = {"", "", "v1", "X", "ss"};
    auto pick = [&](const std::vector<std::string>& v) { return v[random() % v.size()]; };
    auto text = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += pick(pieces);
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<ForwardRuleGroup> groups;
        for (int g = 0, groupCount = 1 + random() % 4; g < groupCount; ++g) {
            std::vector<ForwardRuleEntry> rows;
            for (int r = 0, rowCount = random() % 5; r < rowCount; ++r) {
                rows.push_back(row(text(1 + random() % 3), "http://t" + std::to_string(g) + "-" + std::to_string(r) + "/p",
                                   pick(methods), pick(excludes)));
            }
            groups.push_back(group(std::move(rows), random() % 5 != 0));
        }
        const std::string url = "http://" + text(2 + random() % 6);
        const std::string method = random() % 2 ? "GET" : "post";
        SCOPED_TRACE(url);
        EXPECT_EQ(firstForwardMatch(groups, url, method), referenceMatch(groups, url, method));
    }
}

TEST(ForwardRuleSelection, ConcurrentCallersAgree) {
    const std::vector<ForwardRuleGroup> groups = {group({row("/api", "http://short:1"), row("/api/v1", "http://long:2")}),
                                                  group({row("/static", "http://s:3")})};
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const auto target = firstForwardTarget(groups, "http://h/api/v1/x", "GET");
                if (!target || target->host != "long") ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}
