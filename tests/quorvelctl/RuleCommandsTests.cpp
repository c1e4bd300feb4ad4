/*
 * Runs the quorvelctl rule commands end to end through runCli, inside an IsolatedHome, so each
 * test starts from an empty store of its own. Successful runs are read through the JSON that
 * expectOk returns. Refused runs are checked by expectError against an error code and an exit
 * status. Tests about refused changes copy the store file's bytes before a batch of commands and
 * compare them afterwards. The tests about announcements point the CLI at a private session bus
 * and count configuration-changed notifications with NotificationCounter while the commands run.
 */
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "CliHarness.hpp"
#include "support/TestFiles.hpp"
#include "support/PrivateSessionBus.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Id that none of these tests ever creates, so passing it drives every command down its not_found
// path.
constexpr const char* unknownId = "00000000-0000-4000-8000-000000000000";

/// Counts configuration-changed notifications while alive (when a session bus exists).
class NotificationCounter {
public:
    // The observer is registered in the initializer, so counting starts at construction. The
    // callback takes mutex_ before it touches count_ because it may run on a thread other than the
    // one in waitFor or count. mutex_, cv_ and count_ are declared before observer_, so they
    // already exist when the first callback can fire.
    explicit NotificationCounter(const std::string& busAddress)
        : observer_(QuorvelNotificationCenter(busAddress).observe(
              QuorvelNotificationNames::configurationChanged, QuorvelDefaults::appIdentifier,
              [this](const QuorvelNotification&) {
                  std::lock_guard lock(mutex_);
                  ++count_;
                  cv_.notify_all();
              })) {}
    // False when observe gave no observer or the observer is not observing.
    // RejectedChangesWriteAndPostNothing asserts on this, because without observation its
    // zero-announcement check would pass without proving anything.
    bool available() const { return observer_ && observer_->isObserving(); }
    // Waits at most five seconds for count_ to reach n. The predicate form also counts
    // notifications that arrived before the call and ignores spurious wakeups. It returns false on
    // timeout, so a negative check always costs the full five seconds.
    bool waitFor(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    // Declared last, so it is destroyed first: callbacks stop before the mutex and condition
    // variable they lock are destroyed.
    std::unique_ptr<QuorvelNotificationObserver> observer_;
};

// Each test gets a fresh home through the IsolatedHome member. storeFile is the file behind the
// app defaults, whose bytes the tests compare to prove that nothing was written.
class RuleCommandsTest : public ::testing::Test {
protected:
    IsolatedHome home;
    fs::path storeFile() const { return QuorvelDefaults::appDefaults()->file(); }
};

} // namespace

// Follows one forward row from add to removal. Adding without --group creates a group, and show
// tells a row id apart from a group id by its kind field.
TEST_F(RuleCommandsTest, ForwardRowsAndGroupsLifeCycle) {
    auto added = expectOk(runCli({"forward", "add", "--match", "api.example.com/", "--target", "http://127.0.0.1:3000/"}));
    std::string groupId = added["groupId"], rowId = added["rule"]["id"];
    EXPECT_EQ(added["rule"]["targetURL"], "http://127.0.0.1:3000/");

    auto groups = expectOk(runCli({"forward", "list"}));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["name"], "转发规则 1");
    // rulesText mirrors each row as its match and target joined by a single space.
    EXPECT_EQ(groups[0]["rulesText"], "api.example.com/ http://127.0.0.1:3000/");

    EXPECT_EQ(expectOk(runCli({"forward", "show", rowId}))["kind"], "row");
    EXPECT_EQ(expectOk(runCli({"forward", "show", groupId}))["kind"], "group");

    // --methods takes lower-case names separated by spaces; they are stored upper-cased and joined
    // by comma and space, so "get post" becomes "GET, POST".
    auto updated = expectOk(runCli({"forward", "update", rowId, "--target", "http://127.0.0.1:5173/", "--methods", "get post"}));
    EXPECT_EQ(updated["rule"]["targetURL"], "http://127.0.0.1:5173/");
    EXPECT_EQ(updated["rule"]["methods"], "GET, POST");

    auto imported = expectOk(runCli({"forward", "import", "--group", groupId, "--text",
                                     "b.example.com http://127.0.0.1:4000 method://GET|post\nonly-one-token\n# comment\n"}));
    EXPECT_EQ(imported["added"].size(), 1u);
    EXPECT_EQ(imported["added"][0]["methods"], "GET, POST");
    EXPECT_EQ(imported["skippedLineNumbers"], json::array({2}));

    // disable, rename and enable each answer with the changed group.
    EXPECT_EQ(expectOk(runCli({"forward", "group", "disable", groupId}))["isEnabled"], false);
    EXPECT_EQ(expectOk(runCli({"forward", "group", "rename", groupId, "--name", "dev"}))["name"], "dev");
    EXPECT_EQ(expectOk(runCli({"forward", "group", "enable", groupId}))["isEnabled"], true);

    // Removing every row removes the group, and the removed rule does not live on in the text mirror.
    expectOk(runCli({"forward", "remove", rowId}));
    // This removes the group's last row, so the group goes too, and the response reports that
    // through groupRemoved.
    auto last = expectOk(runCli({"forward", "remove", imported["added"][0]["id"]}));
    EXPECT_EQ(last["groupRemoved"], true);
    EXPECT_TRUE(expectOk(runCli({"forward", "list"})).empty());
}

TEST_F(RuleCommandsTest, ForwardImportFromFileAndGroupAdd) {
    fs::path file = home.root() / "rules.txt";
    std::ofstream(file) << "a.example.com/x http://127.0.0.1:1/y excludeFilter:///x/auth\r\nb.example.com ftp://nope\n";
    auto imported = expectOk(runCli({"forward", "import", "--file", file.string(), "--name", "from file"}));
    EXPECT_EQ(imported["added"][0]["excludeFilter"], "/x/auth");
    EXPECT_EQ(imported["skippedLineNumbers"], json::array({3}));  // CR and LF each end a line

    // "--file -" reads the rule text from standard input, which runCli's third argument supplies.
    auto viaStdin = expectOk(runCli({"forward", "import", "--file", "-"}, {}, "c.example.com http://127.0.0.1:2\n"));
    EXPECT_EQ(viaStdin["added"].size(), 1u);

    // --disabled creates the group already switched off, together with the rules given in --rules.
    auto group = expectOk(runCli({"forward", "group", "add", "--name", "staging", "--disabled", "--rules",
                                  "staging.example.com http://127.0.0.1:3000"}));
    EXPECT_EQ(group["group"]["isEnabled"], false);
    EXPECT_EQ(group["group"]["rules"].size(), 1u);
    expectOk(runCli({"forward", "group", "remove", group["group"]["id"]}));
    // The file import made one group (named by --name) and the stdin import made another, so two
    // remain once the added group is removed.
    EXPECT_EQ(expectOk(runCli({"forward", "list"})).size(), 2u);
}

// One table drives the header, cors, mock and local families through the same verbs. Each entry
// gives the add argv (its first word is the family noun), the flags for update, and the key and
// value that update must change.
TEST_F(RuleCommandsTest, FlatRuleFamiliesShareTheirVerbs) {
    struct Family {
        std::vector<std::string> add;
        std::vector<std::string> update;
        const char* updatedKey;
        json updatedValue;
    };
    const Family families[] = {
        {{"header", "add", "--name", "X-Debug", "--value", "1"}, {"--stage", "response"}, "stage", "response"},
        {{"cors", "add", "--url-contains", "localhost:3000"}, {"--url-contains", "localhost:4000"}, "urlContains", "localhost:4000"},
        {{"mock", "add", "--url-contains", "/api/user", "--body", "{\"id\":1}"}, {"--status", "404"}, "statusCodeText", "404"},
        {{"local", "add", "--url-contains", "app.test/static", "--path", home.root().string()}, {"--methods", "get"}, "methods", "GET"},
    };
    for (const auto& f : families) {
        const std::string noun = f.add.front();
        SCOPED_TRACE(noun);
        auto created = expectOk(runCli(f.add));
        std::string id = created["id"];
        EXPECT_EQ(created["isEnabled"], true);
        // show must return exactly the object that add returned.
        EXPECT_EQ(expectOk(runCli({noun, "show", id})), created);
        // Ids are accepted in either letter case.
        std::string lower = id;
        // Lower-cases the id, to show that lookups ignore letter case.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(expectOk(runCli({noun, "show", lower}))["id"], id);

        auto update = std::vector<std::string>{noun, "update", id};
        update.insert(update.end(), f.update.begin(), f.update.end());
        EXPECT_EQ(expectOk(runCli(update))[f.updatedKey], f.updatedValue);
        EXPECT_EQ(expectOk(runCli({noun, "disable", id}))["isEnabled"], false);
        EXPECT_EQ(expectOk(runCli({noun, "enable", id}))["isEnabled"], true);
        // Each pass removes its rule at the end, so list holds only the rule just added. The one
        // exception is header, where a fresh store already holds a default header rule.
        EXPECT_EQ(expectOk(runCli({noun, "list"})).size(), noun == "header" ? 2u : 1u);  // the default header rule stays
        EXPECT_EQ(expectOk(runCli({noun, "remove", id}))["id"], id);
        expectError(runCli({noun, "show", id}), "not_found");
    }
    // Several "Name: value" lines in --headers make one rule that takes its name from the first
    // header. Per the assertion, the methods end up under rules rather than at the top level.
    auto header = expectOk(runCli({"header", "add", "--headers", "A: 1\nB: 2", "--methods", "GET", "--stage", "response"}));
    EXPECT_EQ(header["name"], "A");
    EXPECT_EQ(header["rules"]["methods"], "GET");
    // mock add with neither --status nor --body defaults to status "200" and an empty body.
    auto mock = expectOk(runCli({"mock", "add", "--url-contains", "/x"}));
    EXPECT_EQ(mock["statusCodeText"], "200");
    EXPECT_EQ(mock["responseBody"], "");
}

// Each refused change leaves the stored file byte for byte as it was and announces nothing.
TEST_F(RuleCommandsTest, RejectedChangesWriteAndPostNothing) {
    // These rules exist before the byte snapshot, so the update cases below have real ids to
    // refuse changes to.
    auto group = expectOk(runCli({"forward", "add", "--match", "a.example.com", "--target", "http://127.0.0.1:1"}));
    auto header = expectOk(runCli({"header", "add", "--name", "X-A", "--value", "1"}));
    std::string headerId = header["id"];
    // Taken before the private bus is set up, so announcements from the setup commands went
    // elsewhere and are not counted.
    const std::string before = fileBytes(storeFile());
    // A bus of this test's own: other tests announce changes on the shared one at the same time.
    PrivateSessionBus bus;
    ScopedSessionBusAddress busAddress(bus.address());
    NotificationCounter notifications(bus.address());
    // Stops the test if notifications cannot be observed at all.
    ASSERT_TRUE(notifications.available()) << "cannot observe the private session bus";

    struct Case {
        std::vector<std::string> argv;
        const char* code;
        int exit;
    };
    // Each case gives the argv, the expected error code and the exit status: usage errors exit 2
    // and the other errors exit 1. Usage cases include an update with no change flags, --headers
    // together with --name, status 700, and --body together with --body-file.
    const Case cases[] = {
        {{"forward", "add", "--match", "x", "--target", "ftp://example.com"}, "invalid_argument", 1},
        {{"forward", "add", "--match", "x", "--target", "http://h", "--group", unknownId}, "not_found", 1},
        {{"forward", "update", unknownId, "--match", "y"}, "not_found", 1},
        {{"forward", "update", group["rule"]["id"]}, "usage", 2},
        {{"forward", "import", "--text", "just-one-token"}, "invalid_argument", 1},
        {{"forward", "import"}, "usage", 2},
        {{"forward", "group", "enable", unknownId}, "not_found", 1},
        {{"header", "add", "--headers", "bad name: 1"}, "validation_failed", 1},
        {{"header", "add", "--headers", "no colon"}, "validation_failed", 1},
        {{"header", "add"}, "usage", 2},
        {{"header", "update", headerId, "--headers", "X: 1", "--name", "Y"}, "usage", 2},
        {{"header", "remove", unknownId}, "not_found", 1},
        {{"cors", "add", "--url-contains", "   "}, "invalid_argument", 1},
        {{"cors", "disable", unknownId}, "not_found", 1},
        {{"mock", "add", "--url-contains", "/x", "--status", "700"}, "usage", 2},
        {{"mock", "add", "--url-contains", "/x", "--body-file", (home.root() / "missing.json").string()}, "io_error", 1},
        {{"mock", "add", "--url-contains", "/x", "--body", "a", "--body-file", "-"}, "usage", 2},
        {{"apps", "remove", "not-selected"}, "not_found", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        expectError(runCli(c.argv), c.code, c.exit);
    }
    // Every case above left the stored file unchanged.
    EXPECT_EQ(fileBytes(storeFile()), before);
    // One accepted change proves the counter works. Seeing exactly one notification after it shows
    // that none of the refused cases posted one.
    expectOk(runCli({"cors", "add", "--url-contains", "ok"}));
    EXPECT_TRUE(notifications.waitFor(1));
    EXPECT_EQ(notifications.count(), 1);  // only the accepted change was announced
}

TEST_F(RuleCommandsTest, AStoreThatCannotBeWrittenGivesOneErrorAndKeepsTheFile) {
    expectOk(runCli({"cors", "add", "--url-contains", "first"}));
    const std::string before = fileBytes(storeFile());
    // Names of the files in the store's directory; comparing them before and after catches a
    // temporary file left behind by a failed write.
    auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(storeFile().parent_path())) names.insert(entry.path().filename());
        return names;
    };
    const auto filesBefore = listing();
    PrivateSessionBus bus;
    ScopedSessionBusAddress busAddress(bus.address());
    NotificationCounter notifications(bus.address());

    // No file may grow past zero bytes (as a full disk would have it; this works for root too,
    // where permissions would not): reading and locking work, writing the new store fails.
    const std::string noWrites = "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"";
    // runCli runs /bin/sh here. The binary's path follows the -c script and so becomes $0, and the
    // cors arguments become "$@".
    auto run = runCli({"-c", noWrites, (binDir() / "quorvelctl").string(), "cors", "add", "--url-contains", "second"}, {},
                      {}, "/bin/sh");
    expectError(run, "storage_failed", 1);
    EXPECT_EQ(fileBytes(storeFile()), before);
    EXPECT_EQ(listing(), filesBefore) << "a temporary file was left behind";
    // Waits the full five seconds; any notification would mean an unsaved change was announced.
    EXPECT_FALSE(notifications.waitFor(1)) << "a change that was not saved was announced";
    // Only the rule from before the failed write is listed.
    EXPECT_EQ(expectOk(runCli({"cors", "list"})).size(), 1u);
}

// Eight background shells each add one cors rule at the same moment. If one write overwrote
// another, fewer than eight rules would be listed.
TEST_F(RuleCommandsTest, ConcurrentAddsFromSeveralProcessesAllSurvive) {
    const int processes = 8;
    std::string script = "for i in $(seq 1 " + std::to_string(processes) +
                         "); do \"$0\" cors add --url-contains \"host$i\" >/dev/null & done; wait";
    // ProcessRunner does not go through runCli, so the isolated home's HOME, XDG_CONFIG_HOME and
    // XDG_DATA_HOME are passed explicitly.
    auto result = ProcessRunner::run("/bin/sh", {"-c", script, (binDir() / "quorvelctl").string()}, {},
                                     {{"HOME", home.root().string()},
                                      {"XDG_CONFIG_HOME", home.configHome().string()},
                                      {"XDG_DATA_HOME", home.dataHome().string()}});
    // A wait without operands returns zero whatever the children returned, so this only checks the
    // shell; failed adds show up only in the count below.
    ASSERT_EQ(result.exitStatus, 0) << result.combinedOutput();
    EXPECT_EQ(expectOk(runCli({"cors", "list"})).size(), size_t(processes));
}

TEST_F(RuleCommandsTest, AppSelection) {
    // --apps splits on commas and trims surrounding whitespace, tab included.
    EXPECT_EQ(expectOk(runCli({"apps", "set", "--apps", "firefox,\tGoogle Chrome"}))["apps"],
              json::array({"firefox", "Google Chrome"}));
    // Matching ignores case, so "FIREFOX" finds firefox and nothing is added.
    EXPECT_EQ(expectOk(runCli({"apps", "add", "FIREFOX"}))["apps"].size(), 2u);  // already selected
    // sourceApps joins the selection with newlines, in the order the names were selected.
    EXPECT_EQ(expectOk(runCli({"apps", "add", "chromium"}))["sourceApps"], "firefox\nGoogle Chrome\nchromium");
    EXPECT_EQ(expectOk(runCli({"apps", "remove", "firefox"}))["apps"], json::array({"Google Chrome", "chromium"}));
    EXPECT_EQ(expectOk(runCli({"apps", "selected"}))["apps"].size(), 2u);
    EXPECT_EQ(expectOk(runCli({"apps", "set", "--apps", ""}))["sourceApps"], "");
}

TEST_F(RuleCommandsTest, SelectingANameNoInstalledProgramMatchesWarnsAndKeepsIt) {
    // Installed: the fixture's desktop entries (firefox among them) and one program on PATH.
    TempDir bin;
    const fs::path tool = bin.path() / "mytool";
    std::ofstream(tool) << "#!/bin/sh\n";
    // owner_all makes the script executable, which PATH lookup needs.
    fs::permissions(tool, fs::perms::owner_all);
    const auto entries = fixturesDir() / "desktop-entries";
    // Desktop entries come only from the fixture directory, and PATH holds only the temporary bin,
    // so the set of installed programs is fixed.
    const std::map<std::string, std::string> env = {{"XDG_DATA_DIRS", (entries / "system").string()},
                                                    {"PATH", bin.path().string()}};
    // Fire and mytool match something installed; only nosuchapp matches nothing. It still draws a
    // warning, both in warnings and in the envelope message.
    auto set = runCli({"apps", "set", "--apps", "Fire,mytool,nosuchapp"}, env);
    auto data = expectOk(set);
    EXPECT_EQ(data["apps"], json::array({"Fire", "mytool", "nosuchapp"})) << "kept: it may be installed later";
    ASSERT_EQ(data["warnings"].size(), 1u) << data;
    EXPECT_EQ(data["warnings"][0]["name"], "nosuchapp");
    EXPECT_EQ(data["warnings"][0]["kind"], "noInstalledApplication");
    EXPECT_NE(set.envelope.value("message", "").find("nosuchapp"), std::string::npos);

    data = expectOk(runCli({"apps", "add", "ghost"}, env));
    ASSERT_EQ(data["warnings"].size(), 1u);
    EXPECT_EQ(data["warnings"][0]["name"], "ghost");
    // ghost is kept despite its warning, so three names become four.
    EXPECT_EQ(data["apps"].size(), 4u);
    // MYTOOL matches mytool on PATH regardless of case. An empty selection has nothing to warn
    // about.
    EXPECT_EQ(expectOk(runCli({"apps", "set", "--apps", "MYTOOL"}, env))["warnings"], json::array());
    EXPECT_EQ(expectOk(runCli({"apps", "set", "--apps", ""}, env))["warnings"], json::array());
}

TEST_F(RuleCommandsTest, LocalFilePathsAreCheckedUnlessAMissingOneIsAllowed) {
    const fs::path folder = home.root() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "app.js") << "1";
    const fs::path fifo = home.root() / "pipe";
    // A FIFO exists on disk but is neither a regular file nor a directory; the add case below
    // refuses it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (home.root() / "not-yet").string();

    auto file = expectOk(runCli({"local", "add", "--url-contains", "/app.js", "--path", (folder / "app.js").string(),
                                 "--exclude", "/app.js.map"}));
    EXPECT_EQ(file["path"], (folder / "app.js").string());
    EXPECT_EQ(file["excludeFilter"], "/app.js.map");
    const std::string id = file["id"];
    const std::string before = fileBytes(storeFile());
    struct Case {
        std::vector<std::string> argv;
        const char* code;
        int exit;
    };
    // Relative paths are refused even with --allow-missing, and a missing absolute path is refused
    // without it. Both --url-contains and --path are required.
    const Case cases[] = {
        {{"local", "add", "--url-contains", "/x", "--path", "relative/site"}, "invalid_argument", 1},
        {{"local", "add", "--url-contains", "/x", "--path", "relative/site", "--allow-missing"}, "invalid_argument", 1},
        {{"local", "add", "--url-contains", "/x", "--path", missing}, "invalid_argument", 1},
        {{"local", "add", "--url-contains", "/x", "--path", fifo.string()}, "invalid_argument", 1},
        {{"local", "add", "--url-contains", "/x"}, "usage", 2},
        {{"local", "add", "--path", folder.string()}, "usage", 2},
        {{"local", "update", id, "--path", missing}, "invalid_argument", 1},
        {{"local", "update", unknownId, "--path", folder.string()}, "not_found", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        expectError(runCli(c.argv), c.code, c.exit);
    }
    EXPECT_EQ(fileBytes(storeFile()), before);

    // --allow-missing lets add and update store an absolute path that does not exist yet.
    auto later = expectOk(runCli({"local", "add", "--url-contains", "/x", "--path", missing, "--allow-missing"}));
    EXPECT_EQ(later["path"], missing);
    EXPECT_EQ(expectOk(runCli({"local", "update", id, "--path", missing, "--allow-missing"}))["path"], missing);
    // The original rule, now pointing at the missing path, and the one just added.
    EXPECT_EQ(expectOk(runCli({"local", "list"})).size(), 2u);
}
