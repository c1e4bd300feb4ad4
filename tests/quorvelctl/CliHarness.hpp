#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Varnock/Host/ProcessRunner.hpp"
#include "support/TestPaths.hpp"

namespace quorvel::test {

/// One run of the built quorvelctl: its exit status and the single JSON document it printed.
struct CliRun {
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
    nlohmann::json envelope;
    bool singleDocument = false;
};

/// Runs quorvelctl with the isolated home's variables (and extra ones) and parses its output.
inline CliRun runCli(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env = {},
                     const std::string& input = {}, const std::string& program = {}) {
    std::map<std::string, std::string> environment = env;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
        if (!environment.count(name))
            if (const char* v = std::getenv(name)) environment[name] = v;
    auto result = ProcessRunner::run(program.empty() ? (binDir() / "quorvelctl").string() : program, arguments,
                                     input, environment);
    CliRun run;
    run.exitStatus = result.exitStatus;
    run.standardOutput = result.standardOutput;
    run.standardError = result.standardError;
    // Exactly one document: the whole output parses as one JSON value followed by one line feed.
    auto text = result.standardOutput;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.envelope = nlohmann::json::parse(text, nullptr, false);
    run.singleDocument = !run.envelope.is_discarded() && run.envelope.is_object();
    return run;
}

/// Asserts a successful single-envelope run and returns its data.
inline nlohmann::json expectOk(const CliRun& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
    EXPECT_TRUE(run.singleDocument) << run.standardOutput;
    if (!run.singleDocument) return {};
    EXPECT_EQ(run.envelope.value("ok", false), true) << run.standardOutput;
    return run.envelope.value("data", nlohmann::json());
}

/// Asserts a failed single-envelope run with the given code and exit status.
inline void expectError(const CliRun& run, const std::string& code, int exitStatus = 1) {
    EXPECT_EQ(run.exitStatus, exitStatus) << run.standardOutput << run.standardError;
    ASSERT_TRUE(run.singleDocument) << run.standardOutput;
    EXPECT_EQ(run.envelope.value("ok", true), false);
    EXPECT_EQ(run.envelope["error"].value("code", ""), code) << run.standardOutput;
    EXPECT_TRUE(run.envelope["error"]["details"].is_object());
    EXPECT_TRUE(run.envelope["error"]["message"].is_string());
}

} // namespace quorvel::test
