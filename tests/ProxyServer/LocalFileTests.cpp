// Local file rules: looking files up without leaving the rule's folder, the static-file answer
// (conditional requests, ranges, methods), and the answers through the proxy, plain and
// intercepted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ProxyTestSupport.hpp"
#include "Varnock/ProxyServer/LocalFiles.hpp"
#include "Varnock/ProxyServer/MimeTypes.hpp"
#include "support/TestFiles.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

/// A site folder with a few files, an index, a symbolic link inside and two leading out, and a
/// secret beside the folder.
struct SiteTree {
    // The links cover each way out: inside.js is relative and resolves from its own folder to
    // site/js/app.js; absolute-out.txt names the secret by full path; relative-out.txt climbs with
    // ".."; and up points at the site's parent, so up/secret.txt reaches the secret only through
    // the link.
    SiteTree() {
        site = dir.path() / "site";
        fs::create_directories(site / "js");
        fs::create_directories(site / "docs");
        fs::create_directories(site / "empty");
        writeFile(site / "index.html", "<h1>home</h1>");
        writeFile(site / "js" / "app.js", "console.log(1);");
        writeFile(site / "docs" / "index.html", "<p>docs</p>");
        writeFile(site / "data.bin", "0123456789");
        writeFile(dir.path() / "secret.txt", "secret");
        fs::create_symlink("js/app.js", site / "inside.js");
        fs::create_symlink(dir.path() / "secret.txt", site / "absolute-out.txt");
        fs::create_symlink("../secret.txt", site / "relative-out.txt");
        fs::create_symlink("..", site / "up");
        // The FIFO is not a regular file; every lookup and openBeneath case expects 403 for it, so
        // a lookup has to refuse it rather than serve it.
        mkfifo((site / "pipe").c_str(), 0600);
    }
    // site is assigned in the constructor body from dir's path, which works because dir is
    // declared first and so is constructed before that body runs.
    TempDir dir;
    fs::path site;
};

// An empty methods string is what most tests pass; the precedence test passes "GET, HEAD" to show
// that a method outside the rule's list goes on to forwarding.
LocalFileRule localRule(std::string url, std::string path, std::string methods = "") {
    LocalFileRule rule;
    rule.urlContains = std::move(url);
    rule.path = std::move(path);
    rule.methods = std::move(methods);
    return rule;
}

// info starts zeroed and the result of ::stat is not checked, so a failed call returns all-zero
// fields.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

} // namespace

// Each case gives the URL rest after the rule's match, the expected status and, for 200 and 404,
// the path relative to the site. The whole table runs once per BeneathOpening mode, so both ways
// of opening must agree on every case.
TEST(LocalFileLookupTests, FindsFilesUnderTheFolderAndNeverLeavesIt) {
    SiteTree tree;
    const std::string site = tree.site.string();
    struct Case {
        const char* rest;
        int status;
        const char* served; // relative to the site, for 200 and 404
    };
    // "/" and "" both give index.html. "/docs" without a slash is a 404 rather than a listing. The
    // encoded "%2e%2e" and "%2f" and a backslash are refused with 403, not treated as missing.
    const Case cases[] = {
        {"/js/app.js", 200, "js/app.js"},
        {"/", 200, "index.html"},
        {"", 200, "index.html"},
        {"/docs/", 200, "docs/index.html"},
        {"/inside.js", 200, "inside.js"},
        {"/missing.js", 404, "missing.js"},
        {"/js/missing/", 404, "js/missing/index.html"},
        {"/empty/", 404, "empty/index.html"}, // no index, and no listing
        {"/docs", 404, "docs"},              // a folder is never listed
        {"/absolute-out.txt", 403, nullptr},
        {"/relative-out.txt", 403, nullptr},
        {"/up/secret.txt", 403, nullptr},
        {"/../secret.txt", 403, nullptr},
        {"/%2e%2e/secret.txt", 403, nullptr},
        {"/js%2fapp.js", 403, nullptr},
        {"/js\\app.js", 403, nullptr},
        {"/pipe", 403, nullptr},
    };
    for (const auto opening : {BeneathOpening::automatic, BeneathOpening::fallback}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.rest) + (opening == BeneathOpening::fallback ? " (fallback)" : ""));
            // localFilePath turns the URL rest into a relative path, and the lookup reports the
            // joined path site + "/" + relative. For "/js/missing/" that path is
            // ".../site/js/missing/index.html".
            const auto lookup = lookUpLocalFile(site, localFilePath(c.rest), opening);
            EXPECT_EQ(lookup.status, c.status) << lookup.message;
            // The path is compared only when the case names one; for 403 cases the reported path
            // is not checked.
            if (c.served) { EXPECT_EQ(lookup.path, site + "/" + c.served); }
            // A 404 message must contain the path it looked for, so a user can see which file on
            // disk was missing.
            if (c.status == 404) { EXPECT_NE(lookup.message.find(lookup.path), std::string::npos) << "names the path"; }
            // A file handle comes back exactly when the status is 200.
            EXPECT_EQ(bool(lookup.file), c.status == 200);
        }
    }
    // A rule naming a file answers with it whatever the URL.
    const auto file = lookUpLocalFile(site + "/js/app.js", localFilePath("/anything/../else"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.path, site + "/js/app.js");
    // A file rule pointing at a missing file gives 404, and one pointing at the FIFO gives 403,
    // the same as for folder rules.
    EXPECT_EQ(lookUpLocalFile(site + "/nothing", localFilePath("/")).status, 404);
    EXPECT_EQ(lookUpLocalFile(site + "/pipe", localFilePath("/")).status, 403);
    // A trailing slash on the rule's folder changes nothing.
    EXPECT_EQ(lookUpLocalFile(site + "/", localFilePath("/js/app.js")).path, site + "/js/app.js");
}

// data.bin gets mode 0 while both folders stay traversable at 0755, so the only failure is reading
// the file itself. The readable app.js beside it must still give 200.
TEST(LocalFileLookupTests, AnUnreadableFileIsForbidden) {
    SiteTree tree;
    ::chmod(tree.dir.path().c_str(), 0755);
    ::chmod(tree.site.c_str(), 0755);
    ::chmod((tree.site / "data.bin").c_str(), 0);
    // Root reads every file: the lookup runs in a child that gave up root first.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because once setuid succeeds a non-root process
        // can no longer change its group. Exit code 2 marks a failed drop, which fails the
        // parent's final check.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        // The child reports through its exit code rather than through gtest checks, because
        // assertions made in a forked child never reach the parent's results. Exit 0 means both
        // expectations held.
        const auto lookup = lookUpLocalFile(tree.site.string(), localFilePath("/data.bin"));
        const auto readable = lookUpLocalFile(tree.site.string(), localFilePath("/js/app.js"));
        ::_exit(lookup.status == 403 && readable.status == 200 ? 0 : 1);
    }
    int status = 0;
    // The parent requires a normal exit with status 0; a 1 means a wrong status and a 2 means root
    // could not be given up.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not a 403 for the unreadable file (or the readable one failed)";
}

// These paths bypass URL handling and go straight to the opener: a parent step, an absolute path,
// a climb out through js, a link to an absolute path, and "up/site", which only re-enters the site
// by way of its parent. Each must fail with a nonzero error.
TEST(LocalFileLookupTests, OpenBeneathRefusesEscapesGivenDirectly) {
    SiteTree tree;
    // O_DIRECTORY makes the open fail unless the site is a folder, so root really is a directory
    // descriptor for openBeneath.
    FileDescriptor root(::open(tree.site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    for (const auto opening : {BeneathOpening::automatic, BeneathOpening::fallback}) {
        for (const char* path : {"../secret.txt", "/etc/passwd", "js/../../secret.txt", "absolute-out.txt", "up/site"}) {
            SCOPED_TRACE(path);
            const auto result = openBeneath(root.get(), path, opening);
            EXPECT_FALSE(result.file);
            EXPECT_NE(result.error, 0);
        }
        EXPECT_TRUE(openBeneath(root.get(), "js/app.js", opening).file);
    }
}

// The file is 10 bytes long. A suffix "bytes=-4" gives 6..9; "5-100" clamps the end to 9; "-100"
// covers 0..9. A start at 10 or a zero suffix is unsatisfiable. Anything malformed is ignored and
// gives "whole": spaces, several ranges, a reversed pair, another unit or an overflowing number.
// The unit matches without regard to case.
TEST(LocalFileAnswerTests, RangesFromTheHeader) {
    using Kind = ByteRangeRequest::Kind;
    struct Case {
        const char* value;
        Kind kind;
        uint64_t first, last;
    };
    const Case cases[] = {
        {"bytes=0-3", Kind::range, 0, 3},     {"bytes=2-", Kind::range, 2, 9},   {"bytes=-4", Kind::range, 6, 9},
        {"bytes=5-100", Kind::range, 5, 9},   {"bytes=-100", Kind::range, 0, 9}, {"BYTES = 1-1", Kind::whole, 0, 0},
        {"Bytes=1-1", Kind::range, 1, 1},     {"bytes=10-", Kind::unsatisfiable, 0, 0},
        {"bytes=-0", Kind::unsatisfiable, 0, 0}, {"bytes=4-2", Kind::whole, 0, 0}, {"bytes=0-1,3-4", Kind::whole, 0, 0},
        {"items=0-1", Kind::whole, 0, 0},     {"bytes=x-1", Kind::whole, 0, 0},  {"bytes=", Kind::whole, 0, 0},
        {"bytes=99999999999999999999-", Kind::whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto range = parseByteRange(c.value, 10);
        EXPECT_EQ(range.kind, c.kind);
        // first and last mean something only for a range, so other kinds check only the kind.
        if (c.kind == Kind::range) {
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.last, c.last);
        }
    }
    // On an empty file no byte exists, so even "bytes=0-" is unsatisfiable.
    EXPECT_EQ(parseByteRange("bytes=0-", 0).kind, Kind::unsatisfiable);
}

TEST(LocalFileAnswerTests, ConditionalRangedAndRefusedRequests) {
    SiteTree tree;
    // The tag and both dates come from one stat; earlier lies 60 seconds before the file's
    // modification time, so it counts as modified since.
    const auto info = statOf(tree.site / "data.bin");
    const std::string tag = entityTag(info);
    const std::string modified = httpDate(info.st_mtim.tv_sec);
    const std::string earlier = httpDate(info.st_mtim.tv_sec - 60);
    struct Case {
        const char* name;
        const char* method;
        HTTPHeaders headers;
        int status;
        uint64_t offset, length;
        bool sendsFile;
    };
    // If-None-Match takes precedence over the date, and when it fails to match, If-Modified-Since
    // is not consulted. A weak tag in a list still matches. HEAD ignores Range. An If-Range that
    // does not match turns the request into a whole 200. "bytes=-2" on 10 bytes gives offset 8 and
    // length 2.
    const Case cases[] = {
        {"plain GET", "GET", {}, 200, 0, 10, true},
        {"HEAD: the head alone", "HEAD", {}, 200, 0, 10, false},
        {"tag matches", "GET", {{"If-None-Match", tag}}, 304, 0, 0, false},
        {"weak tag in a list", "GET", {{"If-None-Match", "\"other\", W/" + tag}}, 304, 0, 0, false},
        {"any tag", "HEAD", {{"If-None-Match", "*"}}, 304, 0, 0, false},
        {"other tag: the date is not asked", "GET",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200, 0, 10, true},
        {"not modified since", "GET", {{"If-Modified-Since", modified}}, 304, 0, 0, false},
        {"modified since", "GET", {{"If-Modified-Since", earlier}}, 200, 0, 10, true},
        {"unreadable date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, 0, 10, true},
        {"range", "GET", {{"Range", "bytes=2-5"}}, 206, 2, 4, true},
        {"range on HEAD is ignored", "HEAD", {{"Range", "bytes=2-5"}}, 200, 0, 10, false},
        {"unsatisfiable range", "GET", {{"Range", "bytes=20-"}}, 416, 0, 0, false},
        {"If-Range with the tag", "GET", {{"Range", "bytes=-2"}, {"If-Range", tag}}, 206, 8, 2, true},
        {"If-Range with an old tag", "GET", {{"Range", "bytes=-2"}, {"If-Range", "\"old\""}}, 200, 0, 10, true},
        {"If-Range with the date", "GET", {{"Range", "bytes=0-0"}, {"If-Range", modified}}, 206, 0, 1, true},
        {"If-Range with another date", "GET", {{"Range", "bytes=0-0"}, {"If-Range", earlier}}, 200, 0, 10, true},
        {"POST", "POST", {}, 405, 0, 0, false},
        {"OPTIONS", "OPTIONS", {}, 405, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = planFileAnswer(c.method, c.headers, info, "application/octet-stream");
        EXPECT_EQ(plan.head.status, c.status);
        EXPECT_EQ(plan.sendsFile, c.sendsFile);
        // Content-Length must equal the planned length, for example 4 for "bytes=2-5".
        if (c.sendsFile) {
            EXPECT_EQ(plan.offset, c.offset);
            EXPECT_EQ(plan.length, c.length);
            ASSERT_TRUE(plan.head.headers.first("Content-Length"));
            EXPECT_EQ(*plan.head.headers.first("Content-Length"), std::to_string(c.length));
        }
        // Success and 304 answers both carry the validators, so a client can revalidate from
        // either.
        if (c.status == 200 || c.status == 206 || c.status == 304) {
            EXPECT_EQ(*plan.head.headers.first("ETag"), tag);
            EXPECT_EQ(*plan.head.headers.first("Last-Modified"), modified);
        }
        // The last byte is offset + length - 1, so offset 2 with length 4 gives "bytes 2-5/10".
        if (c.status == 206) {
            EXPECT_EQ(*plan.head.headers.first("Content-Range"), "bytes " + std::to_string(c.offset) + "-" +
                                                                     std::to_string(c.offset + c.length - 1) + "/10");
        }
        if (c.status == 416) { EXPECT_EQ(*plan.head.headers.first("Content-Range"), "bytes */10"); }
        // A 405 names the allowed methods and carries a text body explaining the refusal.
        if (c.status == 405) {
            EXPECT_EQ(*plan.head.headers.first("Allow"), "GET, HEAD");
            EXPECT_FALSE(plan.text.empty());
        }
    }
    // A date round trip, and a tag that changes with the content.
    EXPECT_EQ(parseHTTPDate(modified), info.st_mtim.tv_sec);
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // The older weekday-name form with a two-digit year is not accepted.
    EXPECT_FALSE(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"));
    // The rewrite grows data.bin from 10 to 12 bytes, and the new stat must give a different tag.
    writeFile(tree.site / "data.bin", "0123456789ab");
    EXPECT_NE(entityTag(statOf(tree.site / "data.bin")), tag);
}

// The system table has to hold more than 100 entries. Text types, JSON and SVG get ";
// charset=utf-8", and the extension match ignores case. A dot in a folder name ("/b.d/noext") is
// not taken as an extension.
TEST(LocalFileAnswerTests, MediaTypesFromTheSystemTable) {
    const auto& system = MimeTypes::system();
    ASSERT_GT(system.size(), 100u) << "the media-types package provides /etc/mime.types";
    EXPECT_EQ(system.contentType("/b/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(system.contentType("/b/INDEX.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(system.contentType("/b/data.json"), "application/json; charset=utf-8");
    EXPECT_EQ(system.contentType("/b/logo.svg"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(system.contentType("/b/logo.png"), "image/png");
    EXPECT_EQ(system.contentType("/b/blob.unknown-ext"), "application/octet-stream");
    EXPECT_EQ(system.contentType("/b.d/noext"), "application/octet-stream");

    // The lines cover a comment, a blank line, a line without a slash that is dropped, a second
    // claim on "one", an over-long type and an over-long extension. That leaves 4 entries: one,
    // uno, two and three.
    const auto table = MimeTypes::parse("# comment\ntext/x-one  one uno # trailing\n\nbad-line x\n"
                                        "text/x-two one two\n" +
                                        std::string(200, 'a') + "/b long\ntext/x-three " + std::string(200, 'e') +
                                        " three\n");
    EXPECT_EQ(table.typeOf("f.one"), "text/x-one") << "the first type of an extension stays";
    EXPECT_EQ(table.typeOf("f.UNO"), "text/x-one");
    EXPECT_EQ(table.typeOf("f.two"), "text/x-two");
    EXPECT_EQ(table.typeOf("f.x"), "");
    EXPECT_EQ(table.typeOf("f.long"), "") << "a type past the bound drops its line";
    EXPECT_EQ(table.typeOf("f.three"), "text/x-three") << "a name past the bound is skipped";
    EXPECT_EQ(table.size(), 4u);
}

// MARK: Through the proxy

namespace {

// The target is absolute-form, as a client sends it to a proxy. Each extra header must end in CRLF
// of its own, and the final CRLF ends the head.
std::string request(const std::string& method, const std::string& target, const std::string& extra = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: app.test\r\n" + extra + "\r\n";
}

// The rules are placed into a copy of the base configuration inside an immediately called lambda,
// so the proxy starts with them. log is declared before proxy, so it already exists when the
// constructor body hands it to the server.
struct LocalFileProxy {
    explicit LocalFileProxy(std::vector<LocalFileRule> rules, ProxyConfiguration base = RunningProxy::emptyConfiguration())
        : proxy([&] {
              base.localFileRules = std::move(rules);
              return base;
          }()) {
        proxy.server->setExchangeLog(log);
    }
    ParsedResponse get(const std::string& method, const std::string& url, const std::string& extra = {}) {
        return parseResponse(proxy.get(request(method, url, extra)));
    }
    std::shared_ptr<ExchangeLog> log = std::make_shared<ExchangeLog>();
    RunningProxy proxy;
};

} // namespace

// "?v=3" shows that the query is not part of the lookup. For HEAD, Content-Length is 15, the
// length of "console.log(1);", and the body is empty. Every answer, errors included, names the
// local rule and carries no forwarding header.
TEST(LocalFileProxyTests, AnswersFromTheFolderAsAStaticFileServer) {
    SiteTree tree;
    const std::string site = tree.site.string();
    LocalFileProxy proxy({localRule("app.test/static", site)});
    struct Case {
        const char* method;
        const char* path;
        const char* extra;
        int status;
        const char* body;
        const char* contentType;
    };
    const Case cases[] = {
        {"GET", "/static/js/app.js?v=3", "", 200, "console.log(1);", "text/javascript; charset=utf-8"},
        {"GET", "/static/", "", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
        {"GET", "/static/docs/", "", 200, "<p>docs</p>", "text/html; charset=utf-8"},
        {"GET", "/static/data.bin", "Range: bytes=3-5\r\n", 206, "345", "application/octet-stream"},
        {"GET", "/static/data.bin", "Range: bytes=30-\r\n", 416, "", nullptr},
        {"HEAD", "/static/js/app.js", "", 200, "", "text/javascript; charset=utf-8"},
        {"DELETE", "/static/js/app.js", "", 405, nullptr, "text/plain; charset=utf-8"},
        {"GET", "/static/missing.js", "", 404, nullptr, "text/plain; charset=utf-8"},
        {"GET", "/static/docs", "", 404, nullptr, "text/plain; charset=utf-8"},
        {"GET", "/static/empty/", "", 404, nullptr, "text/plain; charset=utf-8"},
        {"GET", "/static/../secret.txt", "", 403, nullptr, "text/plain; charset=utf-8"},
        {"GET", "/static/%2e%2e/secret.txt", "", 403, nullptr, "text/plain; charset=utf-8"},
        {"GET", "/static/relative-out.txt", "", 403, nullptr, "text/plain; charset=utf-8"},
        {"GET", "/static/absolute-out.txt", "", 403, nullptr, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto response = proxy.get(c.method, std::string("http://app.test") + c.path, c.extra);
        EXPECT_EQ(response.status, c.status);
        if (c.body) { EXPECT_EQ(response.body, c.body); }
        if (c.contentType) { EXPECT_EQ(response.header("Content-Type"), c.contentType); }
        EXPECT_EQ(response.header("x-quorvel-rule"), "proxy=active; local=app.test/static; app=all");
        EXPECT_FALSE(response.header("X-Quorvel-Forwarding"));
        if (c.status == 404) { EXPECT_NE(response.body.find(site), std::string::npos) << "names the path looked up"; }
        if (c.status == 405) { EXPECT_EQ(response.header("Allow"), "GET, HEAD"); }
        if (c.status == 416) { EXPECT_EQ(response.header("Content-Range"), "bytes */10"); }
        if (std::string(c.method) == "HEAD") { EXPECT_EQ(response.header("Content-Length"), "15"); }
    }
    // The secret was never sent.
    const auto logged = finishedExchanges(*proxy.log, std::size(cases));
    ASSERT_EQ(logged.size(), std::size(cases));
    for (const auto& record : logged) EXPECT_EQ(record->responseBody.data.find("secret"), std::string::npos);
}

// Cache-Control is no-cache, so a client revalidates each time. Both the tag and the date give 304
// until the file changes.
TEST(LocalFileProxyTests, RevalidationEditsOnDiskAndTheTrafficLog) {
    SiteTree tree;
    LocalFileProxy proxy({localRule("app.test/static", tree.site.string())});
    const auto first = proxy.get("GET", "http://app.test/static/js/app.js");
    ASSERT_EQ(first.status, 200);
    const auto tag = first.header("ETag");
    ASSERT_TRUE(tag);
    EXPECT_EQ(first.header("Cache-Control"), "no-cache");
    const auto again = proxy.get("GET", "http://app.test/static/js/app.js", "If-None-Match: " + *tag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    const auto since =
        proxy.get("GET", "http://app.test/static/js/app.js", "If-Modified-Since: " + *first.header("Last-Modified") + "\r\n");
    EXPECT_EQ(since.status, 304);

    // An edit shows at once, and the old tag no longer matches.
    writeFile(tree.site / "js" / "app.js", "console.log(2); // edited");
    const auto edited = proxy.get("GET", "http://app.test/static/js/app.js", "If-None-Match: " + *tag + "\r\n");
    EXPECT_EQ(edited.status, 200);
    EXPECT_EQ(edited.body, "console.log(2); // edited");

    // The fourth record is the edited answer: it is marked local, its target is the file's path on
    // disk, and it lists one rule, of type local.
    const auto records = finishedExchanges(*proxy.log, 4);
    ASSERT_EQ(records.size(), 4u);
    const auto& record = *records.back();
    EXPECT_TRUE(record.localAnswer);
    EXPECT_EQ(record.target, (tree.site / "js" / "app.js").string());
    EXPECT_EQ(record.status, 200);
    EXPECT_EQ(record.responseBody.data, "console.log(2); // edited");
    ASSERT_EQ(record.rules.size(), 1u);
    EXPECT_EQ(record.rules[0].type, "local");
    EXPECT_EQ(record.rules[0].text, "app.test/static");
}

// Order shown here: a mock rule wins over the local rule (201), and the local rule wins over
// forwarding. A POST outside "GET, HEAD" is forwarded to the origin. A CORS preflight is still
// answered with 204, and the response-stage header and CORS headers are added to file answers.
TEST(LocalFileProxyTests, PrecedenceAndTheRulesThatActOnTheAnswer) {
    SiteTree tree;
    TestOrigin origin(TestOrigin::fixed("from the origin"));
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.forwardRuleGroups = {ForwardRuleGroup(
        Uuid::random(), "g", "app.test http://127.0.0.1:" + std::to_string(origin.port()), std::nullopt, true)};
    configuration.mockRules = {MockRule{Uuid::random(), "app.test/static/mocked", "", "201", "{}", true}};
    configuration.cors.rules = {CORSRule{Uuid::random(), "app.test", true}};
    configuration.additionalHeaders = {
        HTTPHeader(Uuid::random(), "", "", "X-Served: yes", HeaderInjectionStage::response, true, {})};
    LocalFileProxy proxy({localRule("app.test/static", tree.site.string(), "GET, HEAD")}, configuration);

    // The local file beats forwarding and takes response-stage rules and CORS headers.
    const auto file = proxy.get("GET", "http://app.test/static/js/app.js", "Origin: http://ui.test\r\n");
    EXPECT_EQ(file.body, "console.log(1);");
    EXPECT_EQ(file.header("X-Served"), "yes");
    EXPECT_EQ(file.header("Access-Control-Allow-Origin"), "http://ui.test");
    // The rule header lists header, cors and local in that order for this answer.
    EXPECT_EQ(file.header("x-quorvel-rule"),
              "proxy=active; header=response:X-Served; cors=app.test; local=app.test/static; app=all");
    // A mock goes first; a method outside the rule's goes on to forwarding.
    EXPECT_EQ(proxy.get("GET", "http://app.test/static/mocked").status, 201);
    EXPECT_EQ(proxy.get("POST", "http://app.test/static/js/app.js", "Content-Length: 0\r\n").body, "from the origin");
    // A preflight is still answered by the CORS rule.
    EXPECT_EQ(proxy.get("OPTIONS", "http://app.test/static/js/app.js").status, 204);
}

// Every request uses one kept-alive connection. Reading exactly the 15 body bytes leaves the next
// response at the start of the stream. A file rule answers for a query string or extra path after
// the match too.
TEST(LocalFileProxyTests, AFileRuleAnswersEveryMatchingRequestAndKeptConnectionsCarryOn) {
    SiteTree tree;
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.keepClientConnectionsAlive = true;
    LocalFileProxy proxy({localRule("app.test/bundle.js", (tree.site / "js" / "app.js").string())}, configuration);
    RawClient client(proxy.proxy.port);
    for (const char* path : {"/bundle.js", "/bundle.js?x=1", "/bundle.js/anything"}) {
        SCOPED_TRACE(path);
        client.send(request("GET", std::string("http://app.test") + path));
        const auto head = client.readUntil("\r\n\r\n");
        ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos);
        EXPECT_NE(head.find("Connection: keep-alive"), std::string::npos);
        EXPECT_EQ(client.readExactly(15), "console.log(1);");
    }
    // An error answer is an answer too: the connection stays.
    client.send(request("GET", "http://app.test/bundle.js", "Range: bytes=99-\r\n"));
    EXPECT_NE(client.readUntil("\r\n\r\n").find("416"), std::string::npos);
    client.send(request("HEAD", "http://app.test/bundle.js"));
    EXPECT_NE(client.readUntil("\r\n\r\n").find("200"), std::string::npos);
}

namespace {

/// A file of the counter pattern, large enough to need many writes and to pass the relay's bound.
fs::path patternFile(const fs::path& folder, size_t size) {
    const fs::path path = folder / "large.bin";
    std::ofstream out(path, std::ios::binary);
    // The file is written in 1 MiB blocks, with a shorter last block when size is not a multiple.
    // pattern(at, n) depends on the absolute offset, so any slice can be checked against its
    // position.
    constexpr size_t block = 1 << 20;
    for (size_t at = 0; at < size; at += block) {
        const auto bytes = pattern(at, std::min(block, size - at));
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    return path;
}

} // namespace

// The file is 24 MiB. The first reader takes all of it; firstPatternMismatch returning size means
// no byte differed.
TEST(LocalFileProxyTests, ALargeFileArrivesWholeWithAFastAndAPausingReader) {
    TempDir folder;
    constexpr size_t size = 24u << 20;
    patternFile(folder.path(), size);
    LocalFileProxy proxy({localRule("app.test/files", folder.path().string())});
    {
        RawClient client(proxy.proxy.port);
        client.send(request("GET", "http://app.test/files/large.bin"));
        const auto head = client.readUntil("\r\n\r\n");
        ASSERT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head;
        const auto body = client.readExactly(size);
        EXPECT_EQ(body.size(), size);
        EXPECT_EQ(firstPatternMismatch(body), size);
    }
    {
        // A reader that stops for a while, then reads on: everything arrives, in order.
        RawClient client(proxy.proxy.port);
        // The second reader asks for everything from byte 1000 and pauses 300 ms before reading.
        // The body is checked from offset 1000 and must run cleanly for size - 1000 bytes.
        client.send(request("GET", "http://app.test/files/large.bin", "Range: bytes=1000-\r\n"));
        const auto head = client.readUntil("\r\n\r\n");
        ASSERT_NE(head.find("206"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto body = client.readExactly(size - 1000);
        EXPECT_EQ(firstPatternMismatch(body, 1000), size - 1000);
    }
}

class LocalFileInterceptedTests : public InterceptingProxyTest {};

// Over an intercepted TLS connection, a 6 MiB file arrives whole after a 200 ms pause. An encoded
// climb gets 403 on a fresh connection, and a suffix range of 3 on "0123456789" returns "789".
TEST_F(LocalFileInterceptedTests, InterceptedRequestsAreAnsweredFromDiskLargeFilesIncluded) {
    SiteTree tree;
    constexpr size_t size = 6u << 20;
    patternFile(tree.site, size);
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.localFileRules = {localRule("shop.example.com/static", tree.site.string())};
    startProxy(configuration);

    InterceptedClient client(port, "shop.example.com", root());
    ASSERT_TRUE(client.accepted);
    ASSERT_TRUE(client.secured);
    client.send("GET /static/large.bin HTTP/1.1\r\nHost: shop.example.com\r\n\r\n");
    const auto head = client.readHead();
    ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("local=shop.example.com/static"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the proxy waits on the reader meanwhile
    const auto body = client.read(size);
    EXPECT_EQ(firstPatternMismatch(body), size);

    InterceptedClient second(port, "shop.example.com", root());
    ASSERT_TRUE(second.secured);
    second.send("GET /static/%2e%2e/secret.txt HTTP/1.1\r\nHost: shop.example.com\r\n\r\n");
    EXPECT_NE(second.readHead().find("HTTP/1.1 403"), std::string::npos);

    InterceptedClient third(port, "shop.example.com", root());
    ASSERT_TRUE(third.secured);
    third.send("GET /static/data.bin HTTP/1.1\r\nHost: shop.example.com\r\nRange: bytes=-3\r\n\r\n");
    const auto ranged = third.readHead();
    EXPECT_NE(ranged.find("HTTP/1.1 206"), std::string::npos);
    EXPECT_EQ(third.read(3), "789");
}

} // namespace quorvel::test

namespace quorvel::test {
namespace {

/// This process's resident set in bytes (the proxy runs in it).
size_t residentBytes() {
    // The VmRSS line gives kilobytes after the label; stoull skips the leading spaces and stops at
    // " kB", so the value is multiplied by 1024. Without the line the result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
    return 0;
}

} // namespace

// The file is 128 MiB. Resident memory is sampled 15 times, 100 ms apart, while the client reads
// nothing; the largest growth over the starting value must stay under 48 MiB. After that, the
// whole file must still arrive intact.
TEST_F(LocalFileInterceptedTests, AStalledClientHoldsTheFileBackThenGetsAllOfIt) {
    TempDir folder;
    constexpr size_t size = 128u << 20;
    patternFile(folder.path(), size);
    auto configuration = RunningProxy::emptyConfiguration();
    configuration.localFileRules = {localRule("big.example.com/", folder.path().string())};
    startProxy(configuration);

    InterceptedClient client(port, "big.example.com", root());
    ASSERT_TRUE(client.secured);
    const size_t before = residentBytes();
    client.send("GET /large.bin HTTP/1.1\r\nHost: big.example.com\r\n\r\n");
    ASSERT_NE(client.readHead().find("HTTP/1.1 200"), std::string::npos);
    // While the client reads nothing, the proxy reads no further than the relay's bound: watch
    // its memory for a while (a sender without back-pressure would take the whole file in).
    size_t grown = 0;
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = residentBytes();
        // The comparison guards the unsigned subtraction, so a sample below the starting value
        // counts as no growth rather than wrapping around.
        grown = std::max(grown, now > before ? now - before : 0);
    }
    EXPECT_LT(grown, size_t(48) << 20);
    const auto body = client.read(size);
    EXPECT_EQ(body.size(), size);
    EXPECT_EQ(firstPatternMismatch(body), size);
}

} // namespace quorvel::test
