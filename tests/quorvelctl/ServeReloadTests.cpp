#include "Varnock/Host/ProcessRunner.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestOrigins.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorvel;
using nlohmann::json;

namespace {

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

/// `quorvelctl serve --port 0` on the environment of this process; stopped on destruction.
class Serve {
public:
    Serve() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            std::string program = (test::binDir() / "quorvelctl").string();
            ::execl(program.c_str(), program.c_str(), "serve", "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = ::fdopen(out[0], "r");
    }
    ~Serve() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(output_);
    }
    json nextEvent() {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t length = ::getline(&line, &capacity, output_);
        std::string text = length > 0 ? std::string(line, size_t(length)) : std::string();
        std::free(line);
        return json::parse(text, nullptr, false);
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

} // namespace

TEST(ServeReload, AnImportIsServedByARunningServeWithoutRestart) {
    test::IsolatedHome home;
    test::PrivateSessionBus bus;
    test::ScopedSessionBusAddress address(bus.address());
    auto import = [](const json& snapshot) {
        return ProcessRunner::run((test::binDir() / "quorvelctl").string(), {"config", "import", "-"}, snapshot.dump());
    };
    ASSERT_EQ(import(snapshotWithMock("first")).exitStatus, 0);

    Serve serve;
    json listening = serve.nextEvent();
    ASSERT_EQ(listening["event"], "listening") << listening;
    const auto port = listening["port"].get<uint16_t>();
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
    while ((answer = probe()).body != "second" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answer.status, 203);
    EXPECT_EQ(answer.body, "second");
}
