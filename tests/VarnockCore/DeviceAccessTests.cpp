/*
 * Tests for device access: the networks a device may connect from, the listening port, and how
 * device clients are named in the source-app selection. The helper address parses text to 16
 * bytes, keeping IPv4 as an IPv4-mapped IPv6 address, which the network ranges compare against.
 * The tests go from parsing and canonical text of one network, through list normalisation and its
 * limits, to the selection policy for device names. The last tests store, export and import the
 * setting through a repository in an isolated home, and merge two edits key by key.
 */
#include "VarnockCore/DeviceAccess.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"
#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/SourceAppPolicy.hpp"
#include "support/TestPaths.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using namespace quorvel;
using nlohmann::json;

namespace {

std::array<uint8_t, 16> address(const std::string& text) {
    std::array<uint8_t, 4> v4{};
    // IPv4 is tried first and mapped into 16 bytes; text that is neither IPv4 nor IPv6 fails the
    // test and yields all zeros.
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return mappedIPv4(v4);
    std::array<uint8_t, 16> v6{};
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
    return v6;
}

TEST(DeviceAccessTests, NetworksParseToTheirCanonicalFormAndContainTheirAddresses) {
    // In each case the text parses to the canonical form, contains the inside address, does not
    // contain the outside one, and parses again from its own text to an equal range.
    const struct {
        const char* text;
        const char* canonical;
        const char* inside;
        const char* outside;
    } cases[] = {
        {"192.168.1.77/24", "192.168.1.0/24", "192.168.1.200", "192.168.2.1"},
        {"10.0.0.1", "10.0.0.1/32", "10.0.0.1", "10.0.0.2"},
        {"0.0.0.0/0", "0.0.0.0/0", "8.8.8.8", "fd00::1"},
        {"172.16.0.0/12", "172.16.0.0/12", "172.31.255.255", "172.32.0.0"},
        {"fd00::1/8", "fd00::/8", "fdff::1", "fe00::1"},
        {"2001:db8::/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::"},
        // IPv4 is kept as ::ffff:a.b.c.d, so a network around that covers IPv4 clients too.
        {"::/1", "::/1", "10.0.0.1", "8000::1"},
        {"::ffff:10.1.2.3/120", "10.1.2.0/24", "10.1.2.99", "10.1.3.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = NetworkRange::parse(c.text);
        EXPECT_EQ(range.text(), c.canonical);
        EXPECT_TRUE(range.contains(address(c.inside)));
        EXPECT_FALSE(range.contains(address(c.outside)));
        EXPECT_EQ(NetworkRange::parse(range.text()), range);
    }
}

TEST(DeviceAccessTests, ParsingRefusesWhatIsNotANetwork) {
    // Refused: empty parts, prefixes past 32 or 128, signed, hex or zero-padded prefixes, leading
    // zeros in an octet, a second slash, surrounding whitespace, a zone suffix, a host name and an
    // overlong string.
    for (const std::string& text : std::vector<std::string>{"", "/24", "10.0.0.0/", "10.0.0.0/33", "fd00::/129", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/0x8", "10.0.0.0/0008",
          "10.0.0", "10.0.0.256/8", "010.0.0.0/8", "10.0.0.0/8/8", " 10.0.0.0/8", "fe80::1%eth0/64", "example.com/24",
          "1.2.3.4/24\n", std::string(100, '1')}) {
        // tryParse answers with an empty result where parse throws DeviceAccessError, for every
        // one of these texts.
        EXPECT_FALSE(NetworkRange::tryParse(text)) << text;
        EXPECT_THROW(NetworkRange::parse(text), DeviceAccessError) << text;
    }
}

TEST(DeviceAccessTests, NormalisationWritesListsCanonicallyWithinTheirLimits) {
    // Normalisation trims, drops empty entries, clears host bits and lowers IPv6 case; the first
    // two entries then give the same network and are kept once.
    DeviceAccess typed{true, 8888, {" 192.168.1.5/24 ", "", "192.168.1.0/24", "FD00::/8"}};
    EXPECT_EQ(normalizedDeviceAccess(typed).allowedNetworks, (std::vector<std::string>{"192.168.1.0/24", "fd00::/8"}));
    // Lists split on commas, the full-width comma and newlines, and a bare address becomes a /32.
    EXPECT_EQ(parseNetworkList("10.0.0.0/8, 192.168.0.0/16，fd00::/8\n1.2.3.4"),
              (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "fd00::/8", "1.2.3.4/32"}));
    // One bad entry refuses the whole list.
    EXPECT_THROW(parseNetworkList("10.0.0.0/8, nonsense"), DeviceAccessError);
    // Port 0 is refused.
    EXPECT_THROW(normalizedDeviceAccess(DeviceAccess{true, 0, {}}), DeviceAccessError);
    DeviceAccess many;
    // The loop runs from 0 to the maximum inclusive, which gives one distinct network past the
    // limit.
    for (int i = 0; i <= int(DeviceAccess::maximumNetworks); ++i) many.allowedNetworks.push_back("10.0." + std::to_string(i) + ".0/24");
    EXPECT_THROW(normalizedDeviceAccess(many), DeviceAccessError);
    // Decoding refuses a port of 0 or 70000, a port given as text, a bare string, and a single
    // network given as a string rather than a list.
    for (const json& invalid : {json{{"port", 0}}, json{{"port", 70000}}, json{{"port", "8888"}}, json("on"),
                                json{{"allowedNetworks", "10.0.0.0/8"}}})
        EXPECT_THROW(invalid.get<DeviceAccess>(), std::exception) << invalid.dump();
}

TEST(DeviceAccessTests, TheSelectionCoversDevicesOnlyThroughTheDevicesTokenOrTheirOwnName) {
    const std::string device = deviceAppName("192.168.1.20");
    EXPECT_EQ(device, "device 192.168.1.20");
    const struct {
        const char* selection;
        bool allowsDevice;
        bool allowsFirefox;
    } cases[] = {
        {"", true, true},
        {"devices", true, false},
        {"firefox\nDevices", true, true},
        {"firefox", false, true},
        {"device", false, false},          // a part of the name is not enough for a device
        {"192.168", false, false},
        {"device 192.168.1.20", true, false},
        {"device 192.168.1.21", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        EXPECT_EQ(SourceAppPolicy::allows(device, c.selection), c.allowsDevice);
        EXPECT_EQ(SourceAppPolicy::allows(std::string("firefox-esr"), c.selection), c.allowsFirefox);
    }
}

json snapshotJSON() {
    return {{"schemaVersion", 1},    {"appIdentifier", "com.ostrevane.quorvel"},
            {"forwardRuleGroups", json::array()}, {"headerRules", json::array()},
            {"corsRules", json::array()},         {"mockRules", json::array()},
            {"sourceApps", ""}};
}

// Stored only when changed; export, replace and merge import, and an invalid import that writes nothing.
TEST(DeviceAccessTests, TheSettingRoundTripsThroughStoreExportAndImport) {
    test::IsolatedHome home;
    auto defaults = QuorvelDefaults::appDefaults();
    QuorvelConfigurationRepository repository{
        defaults, std::make_shared<QuorvelNotificationCenter>("unix:path=" + (home.root() / "no-bus").string())};
    // The default setting is never written, to the store or to the export.
    repository.saveConfiguration(repository.loadConfiguration(), false);
    EXPECT_FALSE(defaults->dictionary().contains("devices"));
    EXPECT_FALSE(json::parse(repository.exportSnapshot()).contains("devices"));
    EXPECT_EQ(repository.loadConfiguration().devices, DeviceAccess{});

    json document = snapshotJSON();
    document["devices"] = {{"enabled", true}, {"port", 9999}, {"allowedNetworks", {"192.168.1.9/24"}}};
    repository.importSnapshotData(document.dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    const DeviceAccess expected{true, 9999, {"192.168.1.0/24"}};
    EXPECT_EQ(repository.loadConfiguration().devices, expected);
    EXPECT_EQ(json::parse(repository.exportSnapshot())["devices"], json(expected));

    // A merge import without "devices" leaves the stored setting as it was.
    repository.importSnapshotData(snapshotJSON().dump(), QuorvelConfigurationRepository::ImportMode::merge, false);
    EXPECT_EQ(repository.loadConfiguration().devices, expected);

    const std::string before = repository.exportSnapshot();
    // Each invalid import throws, and the export stays exactly as before it.
    for (const json& invalid : {json{{"port", 0}}, json{{"allowedNetworks", {"10.0.0.0/33"}}}, json("on")}) {
        json bad = snapshotJSON();
        bad["devices"] = invalid;
        EXPECT_THROW(repository.importSnapshotData(bad.dump(), QuorvelConfigurationRepository::ImportMode::replace, false),
                     std::runtime_error)
            << invalid.dump();
        EXPECT_EQ(repository.exportSnapshot(), before);
    }
    // A replace import without "devices" puts the default back, and the default is not stored.
    repository.importSnapshotData(snapshotJSON().dump(), QuorvelConfigurationRepository::ImportMode::replace, false);
    EXPECT_FALSE(defaults->dictionary().contains("devices"));
}

TEST(DeviceAccessTests, EditsFromTwoSidesMergeKeyByKey) {
    ProxyConfiguration base;
    ProxyConfiguration mine = base;
    mine.devices.enabled = true;
    ProxyConfiguration theirs = base;
    theirs.keepClientConnectionsAlive = true;
    // Each side changed a different key, so the merge keeps both changes.
    auto merged = mergeConfigurationEdits(base, mine, theirs);
    EXPECT_TRUE(merged.devices.enabled);
    EXPECT_TRUE(merged.keepClientConnectionsAlive);
}

} // namespace
