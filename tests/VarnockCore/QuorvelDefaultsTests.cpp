/*
 * Tests the per-domain defaults store: a JSON file of typed values under the config home that
 * other instances and other processes read back. The helpers read and write raw file bytes, list a
 * folder, and reap a forked child. Tests cover typed get and set, base64 storage of byte data,
 * batch edits and no-op removal, unreadable files, write failure, a crash between writing a temp
 * file and renaming it, and concurrent writers in separate processes. The last test covers the
 * base64 codec itself.
 */
#include "VarnockCore/QuorvelDefaults.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

// Retries waitpid when a signal interrupts it, so the returned status always comes from the
// child's real end.
int waitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

} // namespace

TEST(QuorvelDefaults, StoresEachTypeAndReadsItBackFromAnotherInstance) {
    test::IsolatedHome home;
    auto defaults = QuorvelDefaults::appDefaults();
    // appDefaults names its file after the app identifier, inside a "quorvel" folder under the
    // isolated config home.
    EXPECT_EQ(defaults->file(), home.configHome() / "quorvel" / "com.ostrevane.quorvel.json");
    EXPECT_FALSE(defaults->contains("flag"));

    // The bytes include 0x00 and 0xff, which cannot be kept as plain JSON string text, so this
    // checks that byte data survives the file.
    DefaultsData bytes{0x00, 0xff, '[', ']', 0x7f};
    defaults->set("flag", true);
    defaults->set("count", 42);
    // 2^40 checks that integers wider than 32 bits round-trip.
    defaults->set("big", std::int64_t(1) << 40);
    defaults->set("name", "firefox\nchromium");
    defaults->set("blob", bytes);

    // This second instance is created after all the writes and sees every value, so each set
    // reaches the file.
    auto other = QuorvelDefaults::appDefaults();
    EXPECT_EQ(other->boolean("flag"), true);
    EXPECT_EQ(other->integer("count"), 42);
    EXPECT_EQ(other->integer("big"), std::int64_t(1) << 40);
    EXPECT_EQ(other->string("name"), "firefox\nchromium");
    EXPECT_EQ(other->data("blob"), bytes);
    // Typed lookups do not convert between types.
    EXPECT_EQ(other->string("flag"), std::nullopt);
    EXPECT_EQ(other->boolean("count"), std::nullopt);
    EXPECT_EQ(other->data("name"), std::nullopt);
    EXPECT_TRUE(other->contains("blob"));

    // Data is kept base64-encoded inside the JSON file.
    auto document = nlohmann::json::parse(readFile(defaults->file()));
    // Byte data is written as an object with a single "data" key, which keeps it apart from plain
    // strings on reading.
    EXPECT_EQ(document["blob"], nlohmann::json({{"data", "AP9bXX8="}}));

    // A removal through one instance is visible to the other; five keys minus one leaves four.
    other->remove("flag");
    EXPECT_FALSE(defaults->contains("flag"));
    EXPECT_EQ(defaults->dictionary().size(), 4u);
}

TEST(QuorvelDefaults, EditWritesSeveralKeysAtOnceAndSkipsNoOps) {
    test::IsolatedHome home;
    QuorvelDefaults defaults("test.domain");
    // Removing a key that is not there creates no file.
    defaults.remove("missing");
    EXPECT_FALSE(fs::exists(defaults.file())) << "removing an absent key writes nothing";
    // edit hands the whole dictionary to the callback and writes both changes together.
    defaults.edit([](DefaultsDictionary& values) {
        values["a"] = true;
        values["b"] = std::string("x");
    });
    EXPECT_EQ(defaults.dictionary(), (DefaultsDictionary{{"a", true}, {"b", std::string("x")}}));
}

TEST(QuorvelDefaults, UnreadableFileReadsEmptyAndIsMovedAsideBeforeTheFirstWrite) {
    // Each text is unreadable in a different way: bad syntax, a top-level array, a fractional
    // number, and invalid base64 in a data value. Any of them makes the whole dictionary read as
    // empty, not just the bad key.
    const std::vector<std::string> unreadable = {
        "{not json",
        "[1,2,3]",
        R"({"ok": true, "odd": 1.5})",
        R"({"blob": {"data": "not base64!"}})",
    };
    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        test::IsolatedHome home;
        QuorvelDefaults defaults("test.domain");
        writeFile(defaults.file(), text);

        EXPECT_TRUE(defaults.dictionary().empty());
        EXPECT_FALSE(defaults.contains("ok"));
        EXPECT_EQ(readFile(defaults.file()), text) << "reading never touches the file";

        // The first write moves the unreadable file aside under a name containing ".corrupt-",
        // then writes a fresh file with only the new key; the 1 reads back as std::int64_t.
        defaults.set("fresh", 1);
        fs::path aside;
        for (const auto& file : filesIn(defaults.file().parent_path()))
            if (file.filename().string().find(".corrupt-") != std::string::npos) aside = file;
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(readFile(aside), text);
        EXPECT_EQ(defaults.dictionary(), (DefaultsDictionary{{"fresh", std::int64_t(1)}}));
    }
}

TEST(QuorvelDefaults, WriteFailureThrowsAndChangesNothing) {
    test::TempDir dir;
    writeFile(dir.path() / "plain-file", "x");
    // The file's parent path is a regular file, so no folder can be created there. set must throw,
    // and the key must not appear afterwards.
    QuorvelDefaults defaults("test.domain", dir.path() / "plain-file" / "domain.json");
    EXPECT_THROW(defaults.set("a", true), QuorvelDefaultsError);
    EXPECT_FALSE(defaults.contains("a"));
}

TEST(QuorvelDefaults, KillBetweenWriteAndRenameLeavesThePreviousContent) {
    test::IsolatedHome home;
    // A forked writer stops in the before-rename hook after its temp file is written. The parent
    // sees the ".tmp-" file, kills the child with SIGKILL, and checks that the real file still
    // holds the earlier content.
    QuorvelDefaults defaults("test.domain");
    defaults.set("value", "before");
    std::string before = readFile(defaults.file());

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The hook tells the parent through the pipe, then blocks forever, so the kill lands
        // exactly between write and rename. The _exit(3) is reached only if the hook ever returns.
        QuorvelDefaults::setBeforeRenameHookForTesting([&](const fs::path&) {
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        });
        QuorvelDefaults writer("test.domain");
        writer.set("value", "after");
        ::_exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child writes its byte; a read of 0 means the child closed the pipe without
    // reaching the hook.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never reached the rename";
    ::close(ready[0]);
    // The child now has its temporary file written and synced, and is parked before rename.
    bool sawTemp = false;
    for (const auto& file : filesIn(defaults.file().parent_path()))
        sawTemp |= file.filename().string().find(".tmp-") != std::string::npos;
    EXPECT_TRUE(sawTemp);
    ::kill(child, SIGKILL);
    int status = waitForChild(child);
    EXPECT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(readFile(defaults.file()), before);
    EXPECT_EQ(defaults.string("value"), "before");
    // The lock died with the writer; the next write goes through and sweeps the leftover.
    defaults.set("value", "later");
    EXPECT_EQ(defaults.string("value"), "later");
    // After the next write, no ".tmp-" file is left in the folder.
    for (const auto& file : filesIn(defaults.file().parent_path()))
        EXPECT_EQ(file.filename().string().find(".tmp-"), std::string::npos) << file;
}

TEST(QuorvelDefaults, ConcurrentWritersInSeveralProcessesKeepEveryKey) {
    test::IsolatedHome home;
    // Four processes each write 15 keys of their own plus one "shared" key. Keeping every key
    // needs each read-modify-write to be exclusive across processes, giving 4*15+1 = 61 keys, with
    // "shared" holding whichever process wrote last.
    constexpr int processes = 4;
    constexpr int keysEach = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Any exception in the child becomes exit code 1, which the parent reports. _exit
            // skips the destructors and exit handlers the child inherited from the test process.
            int code = 0;
            try {
                QuorvelDefaults writer("test.domain");
                for (int k = 0; k < keysEach; ++k) writer.set("p" + std::to_string(p) + "-" + std::to_string(k), k);
                writer.set("shared", p);
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = waitForChild(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    QuorvelDefaults defaults("test.domain");
    auto values = defaults.dictionary();
    EXPECT_EQ(values.size(), size_t(processes * keysEach + 1));
    for (int p = 0; p < processes; ++p)
        for (int k = 0; k < keysEach; ++k)
            EXPECT_EQ(defaults.integer("p" + std::to_string(p) + "-" + std::to_string(k)), k);
    auto shared = defaults.integer("shared");
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(*shared >= 0 && *shared < processes);
}

TEST(Base64, EncodesAndDecodesAndRejectsMalformedText) {
    struct Case { std::string plain, encoded; };
    // Inputs of 1, 2, 3 and 6 bytes end with two, one, none and none '=' signs.
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        DefaultsData bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(base64Encode(bytes), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), bytes);
    }
    // The bad inputs are short padding, too much padding, padding in the middle, a character
    // outside the alphabet, and leading padding; each gives nullopt, not partial bytes.
    for (std::string bad : {"Zg=", "Z===", "Zg==Zm8=", "Zm9*", "=Zm9"}) EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}
