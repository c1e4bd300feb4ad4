/*
 * Checks how QuorvelAIManifest finds its resource folder and decodes its JSON. The first group of
 * tests feeds fixed search contexts to candidateResourceDirectories and compares the ordered
 * folder list, with and without an app bundle and through a symbolic link. Another group decodes
 * argument defaults and whole command manifests through nlohmann::json. ResourceFilesTest then
 * installs a search-context override in SetUp and clears it in TearDown, so the file-backed calls
 * find only the files each test writes. Those calls are the command schema lookup, the missing
 * examples file, the SKILL.md text and skill installation.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "VarnockCore/QuorvelAIManifest.hpp"
#include "VarnockCore/QuorvelAIManifestError.hpp"
#include "VarnockCore/QuorvelCommandManifest.hpp"
#include "VarnockCore/QuorvelCommandSchema.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so resource paths that do not exist yet can be written. Binary
// mode keeps the bytes exactly as given, which the invalid UTF-8 test relies on.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces form the default end iterator, so the whole file is read; a file that
    // cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The XDG data home is always home/"data", with two fixed XDG data dirs and /usr/local as the
// prefix, so expected paths can be written out in full.
QuorvelResourceSearchContext contextFor(const fs::path& executable, const fs::path& cwd, const fs::path& home) {
    QuorvelResourceSearchContext c;
    c.firstArgument = executable.string();
    c.homeDirectory = home;
    c.currentDirectory = cwd;
    c.xdgDataHome = (home / "data").string();
    c.xdgDataDirs = "/opt/a/share:/opt/b/share";
    c.installPrefix = "/usr/local";
    return c;
}

} // namespace

TEST(QuorvelAIManifestTest, LinuxLayoutComesFirstOutsideABundle) {
    // For "/opt/q/bin/quorvelctl" the order traced from the expected list is: the executable's
    // folder, then share/quorvel under its parent /opt/q, the prefix share, the XDG data home,
    // each XDG data dir in the given order, and only then the bundle-style places:
    // /opt/q/Resources, /Applications, the home Applications folder and cwd/Resources.
    auto dirs = QuorvelAIManifest::candidateResourceDirectories(contextFor("/opt/q/bin/quorvelctl", "/work", "/home/u"));
    std::vector<fs::path> expected = {
        "/opt/q/bin/QuorvelAI",
        "/opt/q/share/quorvel/QuorvelAI",
        "/usr/local/share/quorvel/QuorvelAI",
        "/home/u/data/quorvel/QuorvelAI",
        "/opt/a/share/quorvel/QuorvelAI",
        "/opt/b/share/quorvel/QuorvelAI",
        "/opt/q/Resources/QuorvelAI",
        "/Applications/quorvel.app/Contents/Resources/QuorvelAI",
        "/home/u/Applications/quorvel.app/Contents/Resources/QuorvelAI",
        "/work/Resources/QuorvelAI",
    };
    EXPECT_EQ(dirs, expected);
}

// Inside Contents/MacOS the bundle's own Contents/Resources ranks first, and both cwd/Resources
// (index 3) and the executable's own folder (index 4) come before any Linux-style entry.
TEST(QuorvelAIManifestTest, BundleLayoutComesFirstInsideABundle) {
    auto dirs = QuorvelAIManifest::candidateResourceDirectories(
        contextFor("/Apps/quorvel.app/Contents/MacOS/quorvelctl", "/work", "/home/u"));
    // Asserting the size first stops the test before indexing a list that is too short.
    ASSERT_GE(dirs.size(), 5u);
    EXPECT_EQ(dirs[0], fs::path("/Apps/quorvel.app/Contents/Resources/QuorvelAI"));
    EXPECT_EQ(dirs[1], fs::path("/Applications/quorvel.app/Contents/Resources/QuorvelAI"));
    EXPECT_EQ(dirs[3], fs::path("/work/Resources/QuorvelAI"));
    EXPECT_EQ(dirs[4], fs::path("/Apps/quorvel.app/Contents/MacOS/QuorvelAI"));
}

TEST(QuorvelAIManifestTest, SymbolicLinksToTheToolAreResolvedFirst) {
    test::TempDir tmp;
    fs::path real = tmp.path() / "quorvel.app" / "Contents" / "MacOS" / "quorvelctl";
    writeFile(real, "binary");
    fs::create_directories(tmp.path() / "bin");
    // Only the symlink in bin is passed as the executable, so a bundle path in the result can only
    // come from following the link to the real file.
    fs::create_symlink(real, tmp.path() / "bin" / "quorvelctl");
    auto dirs = QuorvelAIManifest::candidateResourceDirectories(
        contextFor(tmp.path() / "bin" / "quorvelctl", tmp.path(), tmp.path()));
    // The expectation is built from the canonical temp path so that it still matches if the temp
    // folder's own path runs through links.
    fs::path canonicalRoot = fs::canonical(tmp.path());
    EXPECT_EQ(dirs[0], canonicalRoot / "quorvel.app" / "Contents" / "Resources" / "QuorvelAI");
}

// Each case decodes an Argument whose "default" is the given JSON. Strings, integers and booleans
// keep their value, while fractions, arrays and objects turn into a JSONValue holding nullptr. A
// JSON null leaves defaultValue empty.
TEST(QuorvelAIManifestTest, JSONValueDecodesScalarsAndTurnsTheRestIntoNull) {
    struct Case {
        const char* json;
        std::optional<JSONValue> expected;
    };
    const Case cases[] = {
        {R"("text")", JSONValue{std::string("text")}},
        {"42", JSONValue{int64_t(42)}},
        {"-7", JSONValue{int64_t(-7)}},
        {"true", JSONValue{true}},
        {"1.5", JSONValue{nullptr}},
        {"[1]", JSONValue{nullptr}},
        {"{}", JSONValue{nullptr}},
        {"null", std::nullopt},  // a null default counts as absent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // For the case "42" the parsed text is {"name":"n","flag":"--n","type":"t","default":42}.
        auto arg = nlohmann::json::parse(std::string(R"({"name":"n","flag":"--n","type":"t","default":)") + c.json + "}")
                       .get<Argument>();
        EXPECT_EQ(arg.defaultValue, c.expected);
        auto written = nlohmann::json(arg);
        // Writing back emits "default" exactly when decoding produced a value, so a nullptr value
        // is written as null while an empty optional is left out.
        EXPECT_EQ(written.contains("default"), c.expected.has_value());
        EXPECT_FALSE(written.contains("min"));  // absent optional keys stay absent
    }
}

TEST(QuorvelAIManifestTest, ManifestDecodingRequiresEveryKey) {
    auto valid = nlohmann::json::parse(R"({"schemaVersion":1,"tool":"t","appBundleIdentifier":"a","defaultOutput":"json",
        "capabilities":[],"commands":[{"id":"x","argv":["x"],"description":"d","arguments":[],"examples":[]}]})");
    EXPECT_NO_THROW(valid.get<QuorvelCommandManifest>());
    // Each of the six top-level keys is required: dropping any one of them makes decoding throw.
    for (const char* key : {"schemaVersion", "tool", "appBundleIdentifier", "defaultOutput", "capabilities", "commands"}) {
        SCOPED_TRACE(key);
        // A fresh copy is taken on each pass, so exactly one key is missing at a time.
        auto broken = valid;
        broken.erase(key);
        EXPECT_THROW(broken.get<QuorvelCommandManifest>(), nlohmann::json::exception);
    }
}

// The resources are looked up as for a tool in an empty folder, so only the XDG data copy exists.
class ResourceFilesTest : public ::testing::Test {
protected:
    // Starting from current() keeps the other fields, then the executable, cwd, XDG data dirs and
    // prefix are pointed at empty or nonexistent places inside the isolated home.
    void SetUp() override {
        auto context = QuorvelResourceSearchContext::current();
        context.firstArgument = (home.root() / "bin" / "quorvelctl").string();
        context.executablePath = home.root() / "bin" / "quorvelctl";
        context.currentDirectory = home.root();
        context.xdgDataDirs = (home.root() / "none").string();
        context.installPrefix = home.root() / "prefix";
        QuorvelResourceSearchContext::overrideForTesting(context);
    }
    // Clearing the override here keeps later tests from inheriting this context.
    void TearDown() override { QuorvelResourceSearchContext::overrideForTesting(std::nullopt); }

    test::IsolatedHome home;
    // The data-home location: the only candidate folder these tests fill with files.
    fs::path resources = home.dataHome() / "quorvel" / "QuorvelAI";
};

// Two commands share the id "dup". The lookup must return the first, and its integer argument's
// 0.5 default must decode to null.
TEST_F(ResourceFilesTest, CommandSchemaReturnsTheFirstOfTwoEqualIds) {
    writeFile(resources / "command-manifest.json", R"({"schemaVersion":1,"tool":"t","appBundleIdentifier":"a",
        "defaultOutput":"json","capabilities":[],"commands":[
        {"id":"dup","argv":["one"],"description":"first","arguments":[{"name":"n","flag":"--n","type":"integer","default":0.5}],"examples":[]},
        {"id":"dup","argv":["two"],"description":"second","arguments":[],"examples":[]}]})");
    auto doc = nlohmann::json::parse(QuorvelCommandSchema::data("dup"));
    EXPECT_EQ(doc["description"], "first");
    EXPECT_TRUE(doc["arguments"][0]["default"].is_null());  // a fraction reads as null and is written as null
    // Only the matching command object is returned, not the surrounding manifest.
    EXPECT_FALSE(doc.contains("commands"));
    try {
        // An unknown id throws commandNotFound, and the message carries the id.
        QuorvelAIManifest::commandSchemaData("missing");
        FAIL() << "expected commandNotFound";
    } catch (const QuorvelAIManifestError& e) {
        EXPECT_EQ(e.kind(), QuorvelAIManifestError::Kind::commandNotFound);
        EXPECT_STREQ(e.what(), "未找到命令 schema：missing。");
    }
}

TEST_F(ResourceFilesTest, MissingResourceNamesTheFile) {
    try {
        // Nothing was written, so examples.json is absent and the error names that file.
        QuorvelAIManifest::examplesData();
        FAIL() << "expected resourceNotFound";
    } catch (const QuorvelAIManifestError& e) {
        EXPECT_EQ(e.kind(), QuorvelAIManifestError::Kind::resourceNotFound);
        EXPECT_STREQ(e.what(), "未找到 Agent 资源：examples.json。");
    }
}

TEST_F(ResourceFilesTest, SkillMarkdownReplacesInvalidUTF8) {
    // The byte 0xFF is never valid UTF-8 and is replaced by EF BF BD, the encoding of U+FFFD. The
    // valid three-byte sequence at the end passes through unchanged.
    writeFile(resources / "SKILL.md", "ok \xff end \xe4\xb8\xad");
    EXPECT_EQ(QuorvelAIManifest::skillMarkdown(), "ok \xEF\xBF\xBD end \xe4\xb8\xad");
}

TEST_F(ResourceFilesTest, InstallSkillCreatesFoldersRefusesASecondInstallAndOverwritesWithForce) {
    writeFile(resources / "SKILL.md", "skill v1");
    test::TempDir workspace;
    auto target = QuorvelAIManifest::installSkill(workspace.path().string(), false);
    EXPECT_EQ(target, workspace.path() / ".trae" / "skills" / "quorvel-cli" / "SKILL.md");
    EXPECT_EQ(readFile(target), "skill v1");

    // Changing the source to v2 makes any overwrite visible in the target's content.
    writeFile(resources / "SKILL.md", "skill v2");
    try {
        QuorvelAIManifest::installSkill(workspace.path().string(), false);
        FAIL() << "expected skillExists";
    } catch (const QuorvelAIManifestError& e) {
        EXPECT_EQ(e.kind(), QuorvelAIManifestError::Kind::skillExists);
        EXPECT_EQ(std::string(e.what()), "Skill 已存在：" + target.string() + "。使用 --force 覆盖。");
    }
    // The refused install left the first copy untouched.
    EXPECT_EQ(readFile(target), "skill v1");

    // With force set, the existing target is replaced by the current source.
    QuorvelAIManifest::installSkill(workspace.path().string(), true);
    EXPECT_EQ(readFile(target), "skill v2");
}

TEST_F(ResourceFilesTest, InstallSkillNeedsAnExistingFolder) {
    writeFile(resources / "SKILL.md", "skill");
    test::TempDir tmp;
    writeFile(tmp.path() / "file.txt", "x");
    // A regular file and a path that does not exist are both rejected, even with force set.
    for (const auto& path : {(tmp.path() / "file.txt").string(), (tmp.path() / "missing").string()}) {
        SCOPED_TRACE(path);
        try {
            QuorvelAIManifest::installSkill(path, true);
            FAIL() << "expected workspaceNotFound";
        } catch (const QuorvelAIManifestError& e) {
            EXPECT_EQ(e.kind(), QuorvelAIManifestError::Kind::workspaceNotFound);
            EXPECT_EQ(std::string(e.what()), "workspace 不存在或不是目录：" + path + "。");
        }
    }
}
