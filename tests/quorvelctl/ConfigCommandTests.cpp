/*
 * Drives the built command-line tool through its config and keep-alive subcommands inside a
 * fixture that gives each test an isolated home and a private session bus, and counts the
 * configuration-changed notifications that arrive on that bus. Every run must print exactly one
 * JSON envelope on one line. The tests then compare its data or error code, the bytes of the
 * stored domain file, and the notification count. settledAt posts a marker of the test's own, so a
 * count can be checked as final rather than merely reached. One test has no fixture: it points the
 * bus address at a path where no bus listens and checks that saving still succeeds.
 */
#include "Varnock/Host/ProcessRunner.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"
#include "support/TestFiles.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace quorvel;
using quorvel::test::snapshotJSON;
using nlohmann::json;

namespace {

std::string fileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

/// quorvelctl run against an isolated home and a private bus, counting the change notifications.
class ConfigCommand : public ::testing::Test {
protected:
    // raw keeps the printed text so failed expectations can show it; document is the parsed
    // envelope.
    struct Result {
        int exitStatus;
        json document;
        std::string raw;
    };

    // Only the bus address is passed, so the tool talks to this fixture's private bus and the
    // observer sees what it posts.
    Result run(const std::vector<std::string>& arguments, const std::string& input = {}) {
        auto result = ProcessRunner::run((test::binDir() / "quorvelctl").string(), arguments, input,
                                         {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        EXPECT_TRUE(result.launchError.empty()) << result.launchError;
        // With exceptions off, output that is not JSON becomes a discarded value instead of
        // throwing, so the expectation below reports it with the text.
        json document = json::parse(result.standardOutput, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << "not one JSON document: " << result.standardOutput;
        // A single line feed in all of stdout means the envelope was printed on one line with
        // nothing else around it.
        EXPECT_EQ(std::count(result.standardOutput.begin(), result.standardOutput.end(), '\n'), 1)
            << result.standardOutput;
        return {result.exitStatus, document, result.standardOutput};
    }

    // Files go under the isolated home root; the returned path is what tests pass as the import
    // argument.
    std::filesystem::path writeInput(const std::string& name, const std::string& content) {
        auto path = home.root() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    /// Waits until `expected` notifications from the tool (plus our own markers) arrived.
    bool awaitNotifications(int expected) {
        // The lock is the one the observer callback takes, so the count and the wait agree.
        std::unique_lock guard(lock);
        // Markers from settledAt are counted by the same observer, so they are added. For example,
        // three tool notifications plus one marker gives 4.
        int total = expected + markers;
        // The wait stops once the count reaches the total, or after 10 seconds. Equality is then
        // required, so an extra notification fails just as a missing one does.
        return arrived.wait_for(guard, std::chrono::seconds(10), [&] { return notifications >= total; }) &&
               notifications == total;
    }

    /// Like awaitNotifications, but first posts a marker of our own: the daemon routes it after
    /// everything the finished tool posted, so once it is in, nothing earlier is still on its way.
    bool settledAt(int expected) {
        // Counted before posting, so the total awaited already includes this marker whenever its
        // callback fires.
        ++markers;
        // Same notification name and identifier as the observer, so the marker is counted exactly
        // like the tool's own posts.
        EXPECT_TRUE(QuorvelNotificationCenter(bus.address())
                        .post(QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier));
        return awaitNotifications(expected);
    }

    // Observing starts before any test body runs the tool, so no announcement can be missed.
    // ASSERT stops the test with the observer's problem text if registration failed.
    void SetUp() override {
        observer = QuorvelNotificationCenter(bus.address())
                       .observe(QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier,
                                [this](const QuorvelNotification&) {
                                    // Runs on the notification thread; the count is shared with
                                    // the waiting test thread under this lock.
                                    std::lock_guard guard(lock);
                                    ++notifications;
                                    // Wakes awaitNotifications so it re-checks its predicate.
                                    arrived.notify_all();
                                });
        ASSERT_TRUE(observer->isObserving()) << observer->problem();
    }

    // home and bus are declared before observer and domainFile, so they exist when SetUp and the
    // domainFile initializer use them.
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    std::unique_ptr<QuorvelNotificationObserver> observer;
    std::mutex lock;
    std::condition_variable arrived;
    // Guarded by lock; markers is touched only on the test thread.
    int notifications = 0;
    int markers = 0;
    // Where the tool stores the configuration under the isolated config home; tests compare its
    // bytes or check that it exists.
    std::filesystem::path domainFile = home.configHome() / "quorvel" / "com.ostrevane.quorvel.json";
};

// Two distinct fixed ids, so a merge keeps both CORS rules instead of treating one as a
// replacement.
const char* const idA = "0000000A-0000-0000-0000-000000000000";
const char* const idB = "0000000B-0000-0000-0000-000000000000";

// A minimal enabled CORS rule; the url text may carry spaces to exercise trimming.
json corsRule(const char* id, const std::string& url) { return {{"id", id}, {"urlContains", url}, {"isEnabled", true}}; }

} // namespace

// Import normalises the input: " api " is trimmed to "api" and "b,a" becomes "b\na". With a bus
// present, no message field is added.
TEST_F(ConfigCommand, ImportExportResetRoundTripAndAnnounceEachChange) {
    auto input = writeInput("in.json", snapshotJSON({{"corsRules", {corsRule(idA, " api ")}}, {"sourceApps", "b,a"}}).dump());
    auto imported = run({"config", "import", input.string()});
    EXPECT_EQ(imported.exitStatus, 0);
    EXPECT_EQ(imported.document["ok"], true);
    EXPECT_EQ(imported.document["data"]["corsRules"][0]["urlContains"], "api");
    EXPECT_EQ(imported.document["data"]["sourceApps"], "b\na");
    EXPECT_FALSE(imported.document.contains("message")) << imported.raw;
    EXPECT_TRUE(awaitNotifications(1));

    // Export reads back exactly the data the import printed.
    auto exported = run({"config", "export"});
    EXPECT_EQ(exported.exitStatus, 0);
    EXPECT_EQ(exported.document["data"], imported.document["data"]);

    // With --output, the data field holds the path and the file holds the same data.
    auto output = home.root() / "out.json";
    auto written = run({"config", "export", "--output", output.string()});
    EXPECT_EQ(written.exitStatus, 0);
    EXPECT_EQ(written.document["data"]["path"], output.string());
    const std::string bytes = fileContent(output);
    // dump(2) of an nlohmann object is indented by two with keys in order, which is the file
    // format expected here.
    EXPECT_EQ(bytes, exported.document["data"].dump(2)) << "pretty, keys sorted";

    // Merge the export back with one more rule: both stay.
    json more = json::parse(bytes);
    // The exported snapshot plus idB: merging keeps the stored idA and adds idB, giving two rules
    // and the second notification.
    more["corsRules"].push_back(corsRule(idB, "other"));
    auto merged = run({"config", "import", "-", "--mode=merge"}, more.dump());
    EXPECT_EQ(merged.exitStatus, 0);
    EXPECT_EQ(merged.document["data"]["corsRules"].size(), 2u);
    EXPECT_TRUE(awaitNotifications(2));

    // Reset clears the CORS rules and leaves a default header rule whose text carries the platform
    // name; that is the third notification.
    auto reset = run({"config", "reset"});
    EXPECT_EQ(reset.exitStatus, 0);
    EXPECT_EQ(reset.document["data"]["corsRules"], json::array());
    EXPECT_EQ(reset.document["data"]["headerRules"][0]["headersText"], "X-Quorvel: " + ProxyConfiguration::platformName());
    EXPECT_TRUE(awaitNotifications(3));
    // The marker makes 4 in total; exact equality shows that the two exports posted nothing.
    EXPECT_TRUE(settledAt(3)) << "exports announce nothing";
}

// A successful import seeds the stored file first, so the failure cases have bytes to leave
// unchanged.
TEST_F(ConfigCommand, FailuresPrintAnErrorEnvelopeStoreNothingAndAnnounceNothing) {
    run({"config", "import", writeInput("ok.json", snapshotJSON({{"sourceApps", "Safari"}}).dump()).string()});
    ASSERT_TRUE(awaitNotifications(1));
    const std::string before = fileContent(domainFile);

    // Usage errors end with status 2, and content or file errors with status 1.
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string code;
        int exitStatus;
        std::string message; // empty: not checked
    };
    // A mock whose status code text is 700, which validation rejects both in import and in
    // validate.
    const std::string badMock =
        snapshotJSON({{"mockRules", {{{"id", idA}, {"urlContains", "/x"}, {"methods", ""}, {"statusCodeText", "700"},
                                      {"responseBody", ""}, {"isEnabled", true}}}}})
            .dump();
    // The second case has a schemaVersion but no other fields, and is reported as invalid_json
    // rather than validation_failed. The missing file reports read_failed.
    const Case cases[] = {
        {{"config", "import", "-"}, "{ not json", "invalid_json", 1, ""},
        {{"config", "import", "-"}, R"({"schemaVersion":1})", "invalid_json", 1, ""},
        {{"config", "import", "-"}, snapshotJSON({{"schemaVersion", 2}}).dump(), "validation_failed", 1,
         "不支持的配置 schemaVersion：2。"},
        {{"config", "import", "-", "--mode", "merge"}, badMock, "validation_failed", 1, "MOCK 响应状态码需要是 100-599。"},
        {{"config", "validate", "-"}, badMock, "validation_failed", 1, "MOCK 响应状态码需要是 100-599。"},
        {{"config", "import", (home.root() / "missing.json").string()}, "", "read_failed", 1, ""},
        {{"config"}, "", "usage", 2, ""},
        {{"config", "frobnicate"}, "", "usage", 2, ""},
        {{"config", "import"}, "", "usage", 2, ""},
        {{"config", "import", "-", "--mode", "sideways"}, "{}", "usage", 2, ""},
        {{"config", "export", "--bogus"}, "", "usage", 2, ""},
        {{"config", "reset", "extra"}, "", "usage", 2, ""},
        {{"config", "export", "--output", (home.root() / "no-such-dir" / "x.json").string()}, "", "write_failed", 1, ""},
    };
    for (const auto& c : cases) {
        // The label is the subcommand and code, or just the code when only "config" was given.
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] + " " + c.code : c.code);
        auto result = run(c.arguments, c.input);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.document["ok"], false);
        EXPECT_EQ(result.document["error"]["code"], c.code);
        // Every error envelope carries a details object and a non-empty message, even where the
        // message text is not checked.
        EXPECT_TRUE(result.document["error"]["details"].is_object());
        EXPECT_FALSE(result.document["error"]["message"].get<std::string>().empty());
        if (!c.message.empty()) {
            EXPECT_EQ(result.document["error"]["message"], c.message);
        }
    }
    // None of the failing runs changed the stored bytes.
    EXPECT_EQ(fileContent(domainFile), before);
    // A final successful change: its notification is the second one, so none came in between.
    run({"config", "reset"});
    EXPECT_TRUE(awaitNotifications(2));
}

// Validate normalises the snapshot: the app identifier is forced back to the tool's own, the
// blank-only url rule is dropped and " x " is trimmed. It creates no domain file.
TEST_F(ConfigCommand, ValidatePrintsTheNormalisedSnapshotAndStoresNothing) {
    auto result = run({"config", "validate", "-"},
                      snapshotJSON({{"appIdentifier", "other"}, {"corsRules", {corsRule(idA, "  "), corsRule(idB, " x ")}}})
                          .dump());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.document["data"]["appIdentifier"], "com.ostrevane.quorvel");
    ASSERT_EQ(result.document["data"]["corsRules"].size(), 1u);
    EXPECT_EQ(result.document["data"]["corsRules"][0]["urlContains"], "x");
    EXPECT_FALSE(std::filesystem::exists(domainFile));
    // settledAt(0) means only the marker arrived: validate announced nothing.
    EXPECT_TRUE(settledAt(0));
}

// No fixture: the bus address names a socket path inside the home where nothing listens.
TEST(ConfigCommandWithoutBus, SavesAndSaysTheChangeWasNotAnnounced) {
    test::IsolatedHome home;
    auto result = ProcessRunner::run((test::binDir() / "quorvelctl").string(), {"config", "reset"}, {},
                                     {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "none").string()}});
    // Saving does not depend on the bus; the failed announcement is reported only as the
    // envelope's message.
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput;
    json document = json::parse(result.standardOutput);
    EXPECT_EQ(document["ok"], true);
    EXPECT_TRUE(document["message"].is_string());
    EXPECT_TRUE(std::filesystem::exists(home.configHome() / "quorvel" / "com.ostrevane.quorvel.json"));
}

// The default is false. Enabling stores true and posts once, and both export and show then report
// true.
TEST_F(ConfigCommand, KeepAliveShowsEnablesAndDisablesTheSetting) {
    auto shown = run({"keep-alive", "show"});
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.document["data"], json({{"keepClientConnectionsAlive", false}}));

    auto enabled = run({"keep-alive", "enable"});
    EXPECT_EQ(enabled.exitStatus, 0);
    EXPECT_EQ(enabled.document["data"]["keepClientConnectionsAlive"], true);
    EXPECT_TRUE(awaitNotifications(1));
    EXPECT_EQ(run({"config", "export"}).document["data"]["keepClientConnectionsAlive"], true);
    EXPECT_EQ(run({"keep-alive", "show"}).document["data"]["keepClientConnectionsAlive"], true);

    // Disabling posts again, and export then omits the key entirely instead of storing false.
    auto disabled = run({"keep-alive", "disable"});
    EXPECT_EQ(disabled.document["data"]["keepClientConnectionsAlive"], false);
    EXPECT_TRUE(awaitNotifications(2));
    EXPECT_FALSE(run({"config", "export"}).document["data"].contains("keepClientConnectionsAlive"));

    // An extra argument is a usage error with exit status 2.
    auto wrong = run({"keep-alive", "enable", "--now"});
    EXPECT_EQ(wrong.exitStatus, 2);
    EXPECT_EQ(wrong.document["error"]["code"], "usage");
}
