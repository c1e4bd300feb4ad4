/*
 * Checks that a running serve applies a config import without a restart. A snapshot with one mock
 * rule answering 203 "first" is imported before serve starts. A second snapshot, differing only in
 * the body, is imported while serve runs. The proxy is then polled until it answers "second".
 * Imports pass the snapshot to "quorvelctl config import -" on standard input, and the private
 * session bus carries the change notice to serve.
 */
#include "Varnock/Host/ProcessRunner.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ServeProcess.hpp"
#include "support/TestOrigins.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

using namespace quorvel;
using nlohmann::json;

namespace {

// Builds a whole store in which every list is empty except one enabled mock rule. The rule matches
// URLs containing /reload-probe for any method (methods is empty) and answers 203 with the given
// body.
json snapshotWithMock(const std::string& body) {
    return {{"schemaVersion", 1},
            {"appIdentifier", "com.ostrevane.quorvel"},
            {"forwardRuleGroups", json::array()},
            {"headerRules", json::array()},
            {"corsRules", json::array()},
            {"mockRules",
             {{{"id", "0000000A-0000-0000-0000-000000000000"}, {"urlContains", "/reload-probe"}, {"methods", ""},
               {"statusCodeText", "203"}, {"responseBody", body}, {"isEnabled", true}}}},
            {"sourceApps", ""}};
}

} // namespace

TEST(ServeReload, AnImportIsServedByARunningServeWithoutRestart) {
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address(bus.address());
    auto import = [](const json& snapshot) {
        return ProcessRunner::run((test::binDir() / "quorvelctl").string(), {"config", "import", "-"}, snapshot.dump());
    };
    // Imported before serve starts, so serve begins with the "first" body.
    ASSERT_EQ(import(snapshotWithMock("first")).exitStatus, 0);

    test::ServeProcess serve;
    const auto listening = serve.awaitListening();
    ASSERT_TRUE(listening) << "serve did not start";
    const uint16_t port = *listening;
    auto probe = [&] {
        return test::parseResponse(
            test::roundTrip(port, "GET http://reload.invalid/reload-probe HTTP/1.1\r\nHost: reload.invalid\r\n\r\n"));
    };
    auto answer = probe();
    EXPECT_EQ(answer.status, 203);
    EXPECT_EQ(answer.body, "first");

    ASSERT_EQ(import(snapshotWithMock("second")).exitStatus, 0);
    // The reload runs when the notification arrives; poll the proxy until it answers anew.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // answer is reassigned on each pass, so after the deadline the assertions see the last reply.
    while ((answer = probe()).body != "second" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answer.status, 203);
    EXPECT_EQ(answer.body, "second");
}
