/*
 * Tests the bounded in-memory log of proxied exchanges. A record is started with begin, filled in
 * while it runs, then handed to finish, which gives it an id and stores it. Unfinished records
 * share an in-flight body budget that comes back when a record finishes or is dropped. Finished
 * records count instead against the log's count and byte caps, which drop the oldest first.
 * Further cases cover body capping, the since/find/clear queries, observers, concurrent finishing,
 * the JSON forms and the summary filter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {
namespace {

// Begins an HTTP record and appends a response body of bodyBytes bytes against the record's own
// bodyCap, so the in-flight budget and cap apply as they would to live traffic. Every caller here
// uses an enabled log, because begin returns nullptr when the log is off.
std::shared_ptr<ExchangeRecord> recordWithBody(ExchangeLog& log, size_t bodyBytes, std::string url = "http://a.test/") {
    auto record = log.begin(ExchangeKind::http);
    record->method = "GET";
    record->url = std::move(url);
    record->responseBody.append(std::string(bodyBytes, 'b'), record->bodyCap);
    return record;
}

// Reduces records to their ids so that order and membership can be compared as a single vector.
std::vector<uint64_t> ids(const std::vector<ExchangeRecordPtr>& records) {
    std::vector<uint64_t> result;
    for (const auto& record : records) result.push_back(record->id);
    return result;
}

TEST(ExchangeLogTests, DefaultLimitsAreTheDocumentedOnes) {
    ExchangeLog log;
    EXPECT_EQ(log.limits().maximumExchanges, 2000u);
    // 64 MiB for the stored total, 1 MiB per body and 64 MiB shared by running exchanges.
    EXPECT_EQ(log.limits().maximumBytes, 64u * 1024 * 1024);
    EXPECT_EQ(log.limits().bodyCap, 1024u * 1024);
    EXPECT_EQ(log.limits().maximumInFlightBytes, 64u * 1024 * 1024);
    EXPECT_TRUE(log.enabled());
}

TEST(ExchangeLogTests, RunningExchangesShareABodyBudgetGivenBackWhenTheyEnd) {
    ExchangeLog::Limits limits;
    limits.bodyCap = 800;
    limits.maximumInFlightBytes = 1000;
    ExchangeLog log(limits);
    // The first record takes 800 of the 1000-byte budget, leaving 200.
    auto first = recordWithBody(log, 800);
    auto second = log.begin(ExchangeKind::http);
    // The 300-byte request body gets only the remaining 200 bytes, and the 800-byte response then
    // gets none, since 800 + 200 already uses all 1000.
    second->requestBody.append(std::string(300, 'q'), second->bodyCap);
    second->responseBody.append(std::string(800, 'r'), second->bodyCap);
    // What is left of the budget, and no more: the sizes still count every byte.
    EXPECT_EQ(second->requestBody.data.size(), 200u);
    EXPECT_TRUE(second->requestBody.cut);
    EXPECT_EQ(second->requestBody.size, 300u);
    EXPECT_EQ(second->responseBody.data, "");
    EXPECT_TRUE(second->responseBody.cut);
    EXPECT_EQ(log.inFlightBytes(), 1000u);

    // A finished exchange counts against the log's cap instead; one dropped unfinished gives
    // its share back too.
    log.finish(first, ExchangeOutcome::completed);
    // Finishing the first record releases its 800 bytes, which leaves only the second record's
    // 200.
    EXPECT_EQ(log.inFlightBytes(), 200u);
    // Dropping the last reference to an unfinished record returns its 200 bytes.
    second.reset();
    EXPECT_EQ(log.inFlightBytes(), 0u);
    // With the budget back at 0, an 800-byte body fits within bodyCap 800 and is not cut.
    auto third = recordWithBody(log, 800);
    EXPECT_EQ(third->responseBody.data.size(), 800u);
    EXPECT_FALSE(third->responseBody.cut);
    // A copy of a record holds none of the budget.
    ExchangeRecord copy = *third;
    third.reset();
    EXPECT_EQ(log.inFlightBytes(), 0u);
    EXPECT_EQ(copy.responseBody.data.size(), 800u);
}

TEST(ExchangeLogTests, CountBoundDropsTheOldestFirst) {
    ExchangeLog log({.maximumExchanges = 5, .maximumBytes = 1u << 30, .bodyCap = 1024});
    // The byte cap is far out of reach, so only the count bound acts: ids 1 to 8 are given and 1
    // to 3 are evicted.
    for (int i = 0; i < 8; ++i) log.finish(recordWithBody(log, 10), ExchangeOutcome::completed);
    EXPECT_EQ(log.count(), 5u);
    EXPECT_EQ(ids(log.since(0)), (std::vector<uint64_t>{4, 5, 6, 7, 8}));
    EXPECT_EQ(log.find(3), nullptr);
    ASSERT_NE(log.find(4), nullptr);
    // lastId reports the highest id ever given, not the number kept.
    EXPECT_EQ(log.lastId(), 8u);
}

TEST(ExchangeLogTests, ByteBoundKeepsTheTotalUnderTheCapAndDropsTheOldest) {
    const size_t cap = 64 * 1024;
    ExchangeLog log({.maximumExchanges = 1000, .maximumBytes = cap, .bodyCap = 32 * 1024});
    size_t largest = 0;
    for (int i = 0; i < 40; ++i) {
        // Sizes vary so that a drop has to remove more than one record now and then.
        auto record = recordWithBody(log, size_t(1000 + (i % 7) * 4000));
        largest = std::max(largest, record->footprint());
        log.finish(std::move(record), ExchangeOutcome::completed);
        ASSERT_LE(log.bytes(), cap) << "after record " << i;
    }
    auto kept = log.since(0);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back()->id, 40u) << "the newest is always kept";
    // The kept total is close enough to the cap that a record as large as the largest seen would
    // not fit, which would fail if eviction removed far more than needed.
    EXPECT_GT(log.bytes() + largest, cap) << "only as many are dropped as needed";
    size_t sum = 0;
    for (const auto& record : kept) sum += record->footprint();
    EXPECT_EQ(sum, log.bytes());
    // Kept ids are the newest, contiguous run.
    for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i]->id, kept[i - 1]->id + 1);
}

TEST(ExchangeLogTests, FootprintCountsBodiesAndHeaders) {
    ExchangeLog log;
    auto small = recordWithBody(log, 0);
    // The 100000-byte body is under the default 1 MiB cap; with the 5000-byte header value it adds
    // at least 105000 bytes. GE leaves room for per-record overhead.
    auto large = recordWithBody(log, 100000);
    large->requestHeaders.add("X-Long", std::string(5000, 'h'));
    EXPECT_GE(large->footprint(), small->footprint() + 105000);
}

TEST(ExchangeLogTests, BodyCapKeepsTheFirstBytesAndSaysItWasCut) {
    struct Case {
        const char* name;
        std::vector<size_t> parts;
        size_t cap;
        size_t kept;
        bool cut;
    };
    // Each case gives the sizes of successive appends, the cap, how many leading bytes must be
    // kept and whether cut is expected. Filling exactly 10 bytes into a cap of 10 is not a cut;
    // only dropped bytes set it.
    const Case cases[] = {
        {"under the cap", {3, 4}, 10, 7, false},
        {"exactly the cap", {6, 4}, 10, 10, false},
        {"a part crossing the cap", {6, 6}, 10, 10, true},
        {"parts after the cap", {10, 1, 5}, 10, 10, true},
        {"empty parts", {0, 0}, 10, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeBody body;
        std::string all;
        for (size_t n : c.parts) {
            std::string part;
            // Letters continue the alphabet across parts, so a kept prefix taken from the wrong
            // part would differ from all.substr.
            for (size_t i = 0; i < n; ++i) part += char('a' + (all.size() + i) % 26);
            all += part;
            body.append(part, c.cap);
        }
        EXPECT_EQ(body.size, all.size());
        EXPECT_EQ(body.data, all.substr(0, c.kept));
        EXPECT_EQ(body.cut, c.cut);
    }
}

TEST(ExchangeLogTests, SinceLimitAndClear) {
    ExchangeLog log;
    for (int i = 0; i < 6; ++i) log.finish(recordWithBody(log, 1), ExchangeOutcome::completed);
    EXPECT_EQ(ids(log.since(4)), (std::vector<uint64_t>{5, 6}));
    // A limit of 2 returns the newest two after id 0, not the oldest two.
    EXPECT_EQ(ids(log.since(0, 2)), (std::vector<uint64_t>{5, 6})) << "a limit keeps the newest";
    EXPECT_TRUE(log.since(6).empty());
    log.clear();
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(log.bytes(), 0u);
    log.finish(recordWithBody(log, 1), ExchangeOutcome::completed);
    // Ids 1 to 6 were given before clear, so the next one is 7.
    EXPECT_EQ(ids(log.since(0)), (std::vector<uint64_t>{7})) << "ids go on increasing after a clear";
}

TEST(ExchangeLogTests, IdsFollowTheOrderExchangesFinishIn) {
    ExchangeLog log;
    auto first = recordWithBody(log, 1, "http://first.test/");
    auto second = recordWithBody(log, 1, "http://second.test/");
    // Ids are given at finish, not at begin, so the record that finishes first gets id 1.
    log.finish(second, ExchangeOutcome::completed);
    log.finish(first, ExchangeOutcome::completed);
    auto all = log.since(0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->url, "http://second.test/");
    EXPECT_EQ(all[0]->id, 1u);
    EXPECT_EQ(all[1]->id, 2u);
    EXPECT_EQ(ids(log.since(1)), (std::vector<uint64_t>{2}));
}

TEST(ExchangeLogTests, OffRecordsNothing) {
    ExchangeLog log;
    log.setEnabled(false);
    EXPECT_EQ(log.begin(ExchangeKind::http), nullptr);
    // finish accepts nullptr, which is what begin returns while the log is off.
    log.finish(nullptr, ExchangeOutcome::completed);
    EXPECT_EQ(log.count(), 0u);
}

TEST(ExchangeLogTests, FinishKeepsAKnownOutcomeAndSetsTheEnd) {
    ExchangeLog log;
    auto record = recordWithBody(log, 1);
    // The first fail sets outcome and error; the second is ignored, and the completed outcome
    // passed to finish does not replace a recorded failure.
    record->fail(ExchangeOutcome::upstreamError, "refused");
    record->fail(ExchangeOutcome::proxyError, "second failure is ignored");
    log.finish(record, ExchangeOutcome::completed);
    auto kept = log.find(1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->outcome, ExchangeOutcome::upstreamError);
    EXPECT_EQ(kept->error, "refused");
    EXPECT_GE(kept->timings.end, 0);
}

TEST(ExchangeLogTests, ObserversHearEachFinishedExchangeUntilUnsubscribed) {
    ExchangeLog log;
    std::vector<uint64_t> heard;
    // The callback gets each finished record; heard is captured by reference.
    auto token = log.subscribe([&](const ExchangeRecord& record) { heard.push_back(record.id); });
    log.finish(recordWithBody(log, 1), ExchangeOutcome::completed);
    log.finish(recordWithBody(log, 1), ExchangeOutcome::completed);
    log.unsubscribe(token);
    // Finished after unsubscribe, so id 3 is not heard.
    log.finish(recordWithBody(log, 1), ExchangeOutcome::completed);
    EXPECT_EQ(heard, (std::vector<uint64_t>{1, 2}));
}

TEST(ExchangeLogTests, ConcurrentFinishersKeepTheBounds) {
    // Four threads each finish 1000 records. The count cap of 500 keeps the last 500 ids, 3501 to
    // 4000, and every finish is observed.
    ExchangeLog log({.maximumExchanges = 500, .maximumBytes = 1u << 30, .bodyCap = 1024});
    std::atomic<size_t> observed{0};
    log.subscribe([&](const ExchangeRecord&) { observed++; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) log.finish(recordWithBody(log, 100), ExchangeOutcome::completed);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(observed.load(), 4000u);
    EXPECT_EQ(log.count(), 500u);
    auto kept = ids(log.since(0));
    EXPECT_EQ(kept.front(), 3501u);
    EXPECT_EQ(kept.back(), 4000u);
    size_t sum = 0;
    for (const auto& record : log.since(0)) sum += record->footprint();
    EXPECT_EQ(sum, log.bytes());
}

TEST(ExchangeLogTests, JSONFormsCarryBodiesAsTextOrBase64) {
    ExchangeLog log;
    auto record = log.begin(ExchangeKind::http);
    record->method = "POST";
    record->url = "http://api.test:8080/items?x=1";
    record->status = 201;
    record->app = "Firefox";
    record->requestBody.append("{\"a\":1}", record->bodyCap);
    // Six bytes that include a NUL and a byte that is not valid UTF-8, so the full JSON carries
    // this body base64-encoded. The request body stays plain text with no encoding key.
    record->responseBody.append(std::string("\x89PNG\0\xff", 6), record->bodyCap);
    record->clientResponseHeaders.add("Content-Encoding", "gzip");
    // Rules are type, text and group triples. The full JSON gives each as an object, while the
    // summary lists the types once each.
    record->rules = {{"forward", "api.test", "开发"}, {"header", "header=request:X-A", ""}, {"forward", "x", ""}};
    log.finish(record, ExchangeOutcome::completed);

    auto summary = exchangeSummaryJSON(*record);
    // The host is taken from the url without its port; requestSize is the request body's byte
    // count.
    EXPECT_EQ(summary["host"], "api.test");
    EXPECT_EQ(summary["status"], 201);
    EXPECT_EQ(summary["requestSize"], 7);
    EXPECT_EQ(summary["rules"], (nlohmann::json{"forward", "header"}));
    EXPECT_FALSE(summary.contains("request"));

    auto full = exchangeRecordJSON(*record, true);
    EXPECT_EQ(full["request"]["body"]["text"], "{\"a\":1}");
    EXPECT_FALSE(full["request"]["body"].contains("encoding"));
    EXPECT_EQ(full["response"]["body"]["encoding"], "base64");
    EXPECT_EQ(full["response"]["body"]["text"], "iVBORwD/");
    EXPECT_EQ(full["response"]["contentEncoding"], "gzip");
    EXPECT_EQ(full["rules"][0], (nlohmann::json{{"type", "forward"}, {"text", "api.test"}, {"group", "开发"}}));
    // upstreamConnected was never set, so it is null rather than a number.
    EXPECT_TRUE(full["timings"]["upstreamConnected"].is_null());

    // Without bodies, the body object keeps its size but drops its text.
    auto withoutBodies = exchangeRecordJSON(*record, false);
    EXPECT_FALSE(withoutBodies["response"]["body"].contains("text"));
    EXPECT_EQ(withoutBodies["response"]["body"]["size"], 6);
}

TEST(ExchangeLogTests, FilterMatchesTextStatusClassAndApp) {
    // The filter works on summary JSON. The unanswered exchange has status 0 and a null app.
    nlohmann::json summary = {{"url", "https://Api.Example.test/v1/users"}, {"status", 404}, {"app", "Google Chrome"}};
    nlohmann::json unanswered = {{"url", "http://down.test/"}, {"status", 0}, {"app", nullptr}};
    struct Case {
        const char* name;
        ExchangeFilter filter;
        bool matchesSummary, matchesUnanswered;
    };
    // Filter fields are text, an optional status class and app. Text and app match ignoring case,
    // class 0 matches only status 0, and an empty filter matches everything.
    const Case cases[] = {
        {"empty", {}, true, true},
        {"url text ignoring case", {"api.example", {}, ""}, true, false},
        {"status class", {"", 4, ""}, true, false},
        {"other status class", {"", 2, ""}, false, false},
        {"no answer", {"", 0, ""}, false, true},
        {"app", {"", {}, "chrome"}, true, false},
        {"all three", {"users", 4, "Chrome"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.filter.matches(summary), c.matchesSummary);
        EXPECT_EQ(c.filter.matches(unanswered), c.matchesUnanswered);
    }
    // One digit from 1 to 5, with an optional xx in either case; a full code or an unknown class
    // gives nullopt.
    EXPECT_EQ(ExchangeFilter::parseStatusClass("4xx"), 4);
    EXPECT_EQ(ExchangeFilter::parseStatusClass("5XX"), 5);
    EXPECT_EQ(ExchangeFilter::parseStatusClass("2"), 2);
    EXPECT_EQ(ExchangeFilter::parseStatusClass("404"), std::nullopt);
    EXPECT_EQ(ExchangeFilter::parseStatusClass("9xx"), std::nullopt);
}

} // namespace
} // namespace quorvel
