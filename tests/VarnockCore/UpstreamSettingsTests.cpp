#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/UpstreamSettings.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quorvel;
using nlohmann::json;

namespace {

using Mode = UpstreamProxySetting::Mode;

TEST(UpstreamSettingsTests, ParsesProxyURLsAndRefusesTheRestNamingTheText) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        uint16_t port;
        const char* why;
    } cases[] = {
        {"http://proxy.corp:3128", "proxy.corp", 3128, nullptr},
        {" HTTP://Proxy.Corp:8080/ ", "proxy.corp", 8080, nullptr},
        {"http://10.0.0.1:1", "10.0.0.1", 1, nullptr},
        {"http://[::1]:65535", "::1", 65535, nullptr},
        {"", nullptr, 0, "地址为空"},
        {"proxy.corp:3128", nullptr, 0, "http://主机:端口"},
        {"https://proxy.corp:3128", nullptr, 0, "http://主机:端口"},
        {"http://proxy.corp", nullptr, 0, "缺少端口"},
        {"http://proxy.corp:0", nullptr, 0, "1-65535"},
        {"http://proxy.corp:65536", nullptr, 0, "1-65535"},
        {"http://proxy.corp:80/path", nullptr, 0, "路径"},
        {"http://bad host:80", nullptr, 0, "主机名无效"},
        {"http://[::g]:80", nullptr, 0, "IPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.host) {
            auto address = parseUpstreamProxyURL(c.url);
            EXPECT_EQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
            continue;
        }
        try {
            parseUpstreamProxyURL(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const UpstreamSettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
        }
    }
}

TEST(UpstreamSettingsTests, CredentialsAreRefusedAndNeverRepeated) {
    try {
        parseUpstreamProxyURL("http://alice:s3cret@proxy.corp:3128");
        ADD_FAILURE() << "accepted";
    } catch (const UpstreamSettingsError& error) {
        EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("http://***@proxy.corp:3128"), std::string::npos) << error.what();
    }
    EXPECT_EQ(maskedProxyURL("http://a:b@c:1/x@y"), "http://***@c:1/x@y");
    EXPECT_EQ(maskedProxyURL("http://c:1"), "http://c:1");
    // A stored URL of another mode is kept masked, and written masked.
    auto normalized = normalizedUpstreamProxy({Mode::none, "http://alice:s3cret@proxy:1", {}});
    EXPECT_EQ(normalized.url, "http://***@proxy:1");
    EXPECT_EQ(json(UpstreamProxySetting{Mode::none, "http://alice:s3cret@proxy:1", {}}).dump().find("s3cret"),
              std::string::npos);
}

TEST(UpstreamSettingsTests, LoopbackAndNoProxyEntriesBypassTheProxy) {
    const std::vector<std::string> noProxy = {"corp.example", ".internal", "10.0.0.5", "*.wild.test", "svc.test:8080",
                                              "[fd00::1]"};
    struct Case {
        const char* host;
        bool direct;
    } cases[] = {
        {"localhost", true},        {"LOCALHOST", true},         {"app.localhost", true}, {"127.0.0.1", true},
        {"127.9.8.7", true},        {"::1", true},               {"[::1]", true},         {"corp.example", true},
        {"api.Corp.Example", true}, {"notcorp.example", false},  {"internal", true},      {"a.internal", true},
        {"10.0.0.5", true},         {"10.0.0.50", false},        {"x.wild.test", true},   {"svc.test", true},
        {"fd00::1", true},          {"example.com", false},      {"localhost.evil", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(bypassesUpstreamProxy(c.host, noProxy), c.direct);
    }
    EXPECT_TRUE(bypassesUpstreamProxy("anything.test", {"*"}));
}

// Ranges used to be stored and never matched: 10.0.0.0/8 went to the corporate proxy.
TEST(UpstreamSettingsTests, AddressRangesMatchLiteralAddressesOfTheirFamily) {
    const std::vector<std::string> noProxy = {"10.0.0.0/8", "192.168.1.77/24", "fd00::/8", "[2001:db8::]/32", "0.0.0.0/0x"};
    struct Case {
        const char* host;
        bool direct;
    } cases[] = {
        {"10.0.0.1", true},       {"10.255.255.255", true},  {"11.0.0.1", false},      {"192.168.1.200", true},
        {"192.168.2.1", false},   {"fd12:3456::1", true},    {"[fd00::abcd]", true},   {"fe80::1", false},
        {"2001:db8:1::5", true},  {"2001:db9::5", false},    {"ten.example", false},   {"10.0.0.1.example", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(bypassesUpstreamProxy(c.host, noProxy), c.direct);
    }
    EXPECT_TRUE(bypassesUpstreamProxy("203.0.113.9", {"0.0.0.0/0"}));
    EXPECT_FALSE(bypassesUpstreamProxy("2001:db8::1", {"0.0.0.0/0"}));
    EXPECT_TRUE(bypassesUpstreamProxy("2001:db8::1", {"::/0"}));
}

TEST(UpstreamSettingsTests, MalformedRangesAreRefusedNamingTheEntry) {
    for (const char* entry : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "fd00::/129", "corp.example/8", "10.0.0.0/-1",
                              "10.0.0.0/8/8", "/8"}) {
        SCOPED_TRACE(entry);
        try {
            normalizedUpstreamProxy({Mode::none, "", {entry}});
            ADD_FAILURE() << "accepted";
        } catch (const UpstreamSettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(entry), std::string::npos) << error.what();
        }
    }
    EXPECT_NO_THROW(normalizedUpstreamProxy({Mode::none, "", {"10.0.0.0/8", "FD00::/8", "[::1]/128"}}));
}

TEST(UpstreamSettingsTests, ChoosesTheProxyByMode) {
    const UpstreamProxyAddress previous{"10.1.1.1", 8080};
    const UpstreamProxySetting explicitProxy{Mode::explicitProxy, "http://proxy.corp:3128", {"direct.test"}};
    EXPECT_EQ(upstreamProxyFor("example.com", explicitProxy, previous), (UpstreamProxyAddress{"proxy.corp", 3128}));
    EXPECT_EQ(upstreamProxyFor("direct.test", explicitProxy, previous), std::nullopt);
    EXPECT_EQ(upstreamProxyFor("localhost", explicitProxy, previous), std::nullopt);
    EXPECT_EQ(upstreamProxyFor("example.com", {Mode::systemPrevious, "", {}}, previous), previous);
    EXPECT_EQ(upstreamProxyFor("example.com", {Mode::systemPrevious, "", {}}, std::nullopt), std::nullopt);
    EXPECT_EQ(upstreamProxyFor("example.com", {Mode::none, "http://proxy.corp:3128", {}}, previous), std::nullopt);
    EXPECT_EQ(UpstreamProxyAddress({"::1", 80}).hostPort(), "[::1]:80");
}

TEST(UpstreamSettingsTests, NormalisationTrimsDeduplicatesAndRefusesWhatCannotWork) {
    auto trust = normalizedUpstreamTrust({{" /a.pem ", "", "/a.pem", "/b.pem"}, true});
    EXPECT_EQ(trust.caFiles, (std::vector<std::string>{"/a.pem", "/b.pem"}));
    EXPECT_TRUE(trust.acceptLoopbackCertificates);
    EXPECT_THROW(normalizedUpstreamTrust({{"relative.pem"}, false}), UpstreamSettingsError);
    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i) many.push_back("/ca" + std::to_string(i) + ".pem");
    EXPECT_THROW(normalizedUpstreamTrust({many, false}), UpstreamSettingsError);

    auto proxy = normalizedUpstreamProxy({Mode::explicitProxy, " http://Proxy:1/ ", {" A.test ", "", "a.test"}});
    EXPECT_EQ(proxy.url, "http://proxy:1");
    EXPECT_EQ(proxy.noProxy, (std::vector<std::string>{"a.test"}));
    EXPECT_THROW(normalizedUpstreamProxy({Mode::explicitProxy, "", {}}), UpstreamSettingsError);
    EXPECT_NO_THROW(normalizedUpstreamProxy({Mode::systemPrevious, "", {}}));
}

TEST(UpstreamSettingsTests, CAFilesMustHoldPEMCertificates) {
    test::TempDir dir;
    auto write = [&](const std::string& name, const std::string& content) {
        const auto path = (dir.path() / name).string();
        std::ofstream(path) << content;
        return path;
    };
    const std::string pem = write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_NO_THROW(checkCAFile(pem));
    const std::string fifo = (dir.path() / "fifo.pem").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The deadline: a reader that blocks on the FIFO is let go after 5 s (and the case fails).
    std::atomic<bool> checked{false};
    std::thread unblock([&] {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             !checked && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    });
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {
        {(dir.path() / "missing.pem").string(), "无法读取"},
        {write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n"), "没有 PEM 证书"},
        {write("big.pem", std::string(UpstreamTrust::maximumFileSize + 1, 'x')), "过大"},
        // Read under the edit lock: a FIFO used to block every editor, a folder is not a file.
        {fifo, "不是普通文件"},
        {dir.path().string(), "不是普通文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            checkCAFile(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const UpstreamSettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
        }
    }
    checked = true;
    unblock.join();
}

json snapshotJSON() {
    return {{"schemaVersion", 1},    {"appIdentifier", "com.ostrevane.quorvel"},
            {"forwardRuleGroups", json::array()}, {"headerRules", json::array()},
            {"corsRules", json::array()},         {"mockRules", json::array()},
            {"sourceApps", ""}};
}

struct Fixture {
    test::IsolatedHome home;
    std::shared_ptr<QuorvelDefaults> defaults = QuorvelDefaults::appDefaults();
    QuorvelConfigurationRepository repository{
        defaults, std::make_shared<QuorvelNotificationCenter>("unix:path=" + (home.root() / "no-bus").string())};
    std::string pem = [this] {
        const auto path = (home.root() / "dev-ca.pem").string();
        std::ofstream(path) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
        return path;
    }();
};

TEST(UpstreamSettingsTests, SettingsRoundTripThroughExportAndImport) {
    Fixture f;
    json document = snapshotJSON();
    document["upstreamTrust"] = {{"caFiles", {f.pem}}, {"acceptLoopbackCertificates", true}};
    document["upstreamProxy"] = {{"mode", "explicit"}, {"url", "http://proxy.corp:3128"}, {"noProxy", {".corp"}}};
    f.repository.importSnapshotData(document.dump(), QuorvelConfigurationRepository::ImportMode::replace, false);

    auto configuration = f.repository.loadConfiguration();
    EXPECT_EQ(configuration.upstreamTrust, (UpstreamTrust{{f.pem}, true}));
    EXPECT_EQ(configuration.upstreamProxy, (UpstreamProxySetting{Mode::explicitProxy, "http://proxy.corp:3128", {".corp"}}));
    auto exported = json::parse(f.repository.exportSnapshot());
    EXPECT_EQ(exported["upstreamTrust"], document["upstreamTrust"]);
    EXPECT_EQ(exported["upstreamProxy"], document["upstreamProxy"]);

    // A merge import without the keys keeps them; one with them replaces them.
    f.repository.importSnapshotData(snapshotJSON().dump(), QuorvelConfigurationRepository::ImportMode::merge, false);
    EXPECT_EQ(f.repository.loadConfiguration().upstreamProxy.mode, Mode::explicitProxy);
    json merged = snapshotJSON();
    merged["upstreamProxy"] = {{"mode", "none"}};
    f.repository.importSnapshotData(merged.dump(), QuorvelConfigurationRepository::ImportMode::merge, false);
    EXPECT_EQ(f.repository.loadConfiguration().upstreamProxy.mode, Mode::none);
    EXPECT_EQ(f.repository.loadConfiguration().upstreamTrust.caFiles, std::vector<std::string>{f.pem});

    // A replace import without them is the defaults, as for every other part.
    f.repository.importSnapshotData(snapshotJSON().dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    EXPECT_EQ(f.repository.loadConfiguration().upstreamTrust, UpstreamTrust{});
    EXPECT_EQ(f.repository.loadConfiguration().upstreamProxy, UpstreamProxySetting{});
}

TEST(UpstreamSettingsTests, AnImportNamingUnusableCAFilesOrProxiesWritesNothing) {
    Fixture f;
    const std::string before = f.repository.exportSnapshot();
    struct Case {
        const char* name;
        json trust;
        json proxy;
    } cases[] = {
        {"missing CA file", {{"caFiles", {(f.home.root() / "gone.pem").string()}}}, json()},
        {"relative CA file", {{"caFiles", {"dev-ca.pem"}}}, json()},
        {"proxy with credentials", json(), {{"mode", "explicit"}, {"url", "http://u:p@proxy:1"}}},
        {"unknown mode", json(), {{"mode", "pac"}}},
        {"wrong type", {{"acceptLoopbackCertificates", "yes"}}, json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json document = snapshotJSON();
        if (!c.trust.is_null()) document["upstreamTrust"] = c.trust;
        if (!c.proxy.is_null()) document["upstreamProxy"] = c.proxy;
        EXPECT_THROW(f.repository.importSnapshotData(document.dump(), QuorvelConfigurationRepository::ImportMode::replace,
                                                     false),
                     std::runtime_error);
        EXPECT_EQ(f.repository.exportSnapshot(), before);
    }
}

TEST(UpstreamSettingsTests, OlderSnapshotsAndUnreadableStoredValuesFallBackToDefaults) {
    Fixture f;
    // An older document has no upstream keys: it decodes, and its settings are the defaults.
    auto snapshot = decodeSnapshot(snapshotJSON().dump());
    EXPECT_FALSE(snapshot.upstreamTrust.has_value());
    EXPECT_EQ(snapshot.configuration(0).upstreamProxy.mode, Mode::systemPrevious);

    f.defaults->edit([](DefaultsDictionary& values) {
        const std::string broken = "{not json";
        values["upstreamProxy"] = DefaultsData(broken.begin(), broken.end());
    });
    EXPECT_EQ(f.repository.loadConfiguration().upstreamProxy, UpstreamProxySetting{});
    // Saving over it keeps the unreadable value aside, as for the rule lists.
    f.repository.saveConfiguration(f.repository.loadConfiguration(), false);
    EXPECT_EQ(f.repository.unreadableCopies().size(), 1u);
}

TEST(UpstreamSettingsTests, EditsFromTwoSidesMergeKeyByKey) {
    ProxyConfiguration base;
    ProxyConfiguration mine = base;
    mine.upstreamTrust.acceptLoopbackCertificates = true;
    ProxyConfiguration theirs = base;
    theirs.upstreamProxy = {Mode::explicitProxy, "http://proxy:1", {}};
    auto merged = mergeConfigurationEdits(base, mine, theirs);
    EXPECT_TRUE(merged.upstreamTrust.acceptLoopbackCertificates);
    EXPECT_EQ(merged.upstreamProxy.mode, Mode::explicitProxy);
}

} // namespace
